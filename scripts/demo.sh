#!/usr/bin/env bash
# The main job: the ferrosim demonstration. Installs and builds what is missing first, checks
# the options, then sweeps the 2-D Ising model around its critical temperature on one MPI
# process per core (Wolff updates, L = 8 to 64, replica sets of three run lengths) and
# leaves the tables, the results and the figures in demo_output/ at the top of the repository.
#
#   bash scripts/demo.sh                        # the demonstration, a few minutes on 4 cores
#   bash scripts/demo.sh --precise              # the long campaign, up to 128 (15 cores, 13-15 min)
#   bash scripts/demo.sh --quick -o /tmp/quick  # options go to examples/demo.py (--help)
#   DEMO_PROCESSES=4 OMP_NUM_THREADS=2 bash scripts/demo.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
PY="$ROOT/.venv/bin/python"

# A bad option gives one message and status 2 here, before mpirun starts any process;
# --help is answered here as well.
status=0
"$PY" "$ROOT/examples/demo.py" --check-options --output "$ROOT/demo_output" "$@" || status=$?
case "$status" in
    0) ;;
    10) exit 0 ;;  # help was shown
    *) exit "$status" ;;
esac

# A re-analysis simulates nothing: one plain process, no mpirun.
for arg in "$@"; do
    if [ "$arg" = "--reanalyse" ]; then
        exec "$PY" "$ROOT/examples/demo.py" --output "$ROOT/demo_output" "$@"
    fi
done

# mpirun refuses to start as root unless told that this is intended.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export MPLBACKEND=Agg
# One process per core this script may use (taskset and cgroups included), one OpenMP
# thread each, unless asked otherwise.
PROCESSES="${DEMO_PROCESSES:-$(nproc)}"
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-1}"
# Open MPI gives each process a pseudo-terminal, so a redirected log would get the progress
# line's colour codes; NO_COLOR asks for the plain line.
[ -t 1 ] || export NO_COLOR=1

# mpirun ends with a status of its own after a signal (1), and prints an abort banner for
# any process that ends with a status other than 0. So process 0 leaves the program's
# status in this file, its processes end with 0 after a clean stop, and the script ends
# with the status of the file, or 128 + the number of a signal it was sent itself.
DEMO_STATUS_FILE="$(mktemp "${TMPDIR:-/tmp}/ferrosim-demo-status.XXXXXX")"
export DEMO_STATUS_FILE
trap 'rm -f "$DEMO_STATUS_FILE"' EXIT
# mpirun runs in a session of its own, so that a Ctrl-C at the terminal reaches it once,
# through the trap below, and not a second time from the terminal (which mpirun takes as
# "abort at once"). It reads no input: its process group has no terminal to read from.
# --bind-to none lets the OpenMP threads of a process spread over several cores.
setsid mpirun --oversubscribe --bind-to none -n "$PROCESSES" \
    "$PY" "$ROOT/examples/demo.py" --output "$ROOT/demo_output" "$@" </dev/null &
job=$!
signalled=0
forward() {
    signalled=$((128 + $2))
    kill -"$1" "$job" 2>/dev/null || true
}
trap 'forward INT 2' INT
trap 'forward TERM 15' TERM
status=0
while :; do
    wait "$job" && status=0 || status=$?
    # A trapped signal ends the wait early; the job is still running then.
    kill -0 "$job" 2>/dev/null || break
done
if [ "$signalled" -ne 0 ]; then
    exit "$signalled"
fi
if [ -s "$DEMO_STATUS_FILE" ]; then
    exit "$(cat "$DEMO_STATUS_FILE")"
fi
exit "$status"

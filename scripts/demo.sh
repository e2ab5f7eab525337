#!/usr/bin/env bash
# The main job: the ferrosim demonstration. Installs and builds what is missing first, checks
# the options, then sweeps the 2-D Ising model around its critical temperature on one MPI
# process per core (Wolff updates, L = 8 to 64, replica sets of three run lengths) and
# leaves the tables, the results and the figures in demo_output/ at the top of the repository.
#
#   bash scripts/demo.sh                        # the demonstration, a few minutes on 4 cores
#   bash scripts/demo.sh --precise              # the long campaign, up to 128 (16 cores, <1 h)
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
# --bind-to none lets the OpenMP threads of a process spread over several cores.
exec mpirun --oversubscribe --bind-to none -n "$PROCESSES" \
    "$PY" "$ROOT/examples/demo.py" --output "$ROOT/demo_output" "$@"

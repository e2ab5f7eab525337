#!/usr/bin/env bash
# Checks the source distribution as a user would get it: makes it with `python -m build
# --sdist`, installs it with pip into a fresh virtual environment (together with mpi4py, built
# against the system's MPI library), and runs tests/sdist/smoke.py there under mpirun -n 2,
# then the installed command ferrosim-campaign on the quick profile. Their output and records
# must equal those of the same runs with the development build in .venv.
#
#   bash scripts/check_sdist.sh        # after bash scripts/setup.sh --test
#
# pip installs the versions of constraints.txt, the build tools included, and takes them and
# mpi4py from its cache when they are there; the module itself is compiled anew from the
# unpacked source distribution. Everything goes to build/sdist-check/, the tools' output to
# its log files, shown only when a step fails.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="$ROOT/.venv/bin/python"
WORK="$ROOT/build/sdist-check"
LOCK="$ROOT/constraints.txt"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 NO_COLOR=1

# Runs a command with its output in WORK/NAME.log, shown (without the warnings of this
# machine's pip configuration about missing index folders) when the command fails.
logged() {  # name command...
    local log="$WORK/$1.log" status=0
    shift
    "$@" >"$log" 2>&1 || status=$?
    [ "$status" -eq 0 ] && return 0
    echo "sdist check failed (exit $status): $*" >&2
    grep -v '^WARNING: Location' "$log" | tail -n 40 >&2
    return "$status"
}

# The smoke run's own lines, without the progress line that process 0 draws among them.
smoke_run() {  # python name
    (cd "$WORK" && logged "$2" timeout 300 mpirun --oversubscribe --bind-to none -n 2 \
        -x OMP_NUM_THREADS=1 "$1" -m mpi4py "$ROOT/tests/sdist/smoke.py")
    tr '\r' '\n' <"$WORK/$2.log" | grep -E '^(lattice|record) ' >"$WORK/$2.lines"
}

rm -rf "$WORK"
mkdir -p "$WORK"
# Without isolation: the build tools of the sdist are those of .venv, and nothing is fetched.
logged sdist "$PY" -m build --sdist --no-isolation --outdir "$WORK/dist" "$ROOT"
sdist=("$WORK"/dist/ferrosim-*.tar.gz)
echo "made ${sdist[0]#"$ROOT/"} ($(du -k "${sdist[0]}" | cut -f1) KiB)"

"$PY" -m venv "$WORK/venv"
# The pinned versions of everything pip installs there and builds with, as the set-up has.
logged install-pip "$WORK/venv/bin/python" -m pip install -c "$LOCK" pip
logged install "$WORK/venv/bin/python" -m pip install -c "$LOCK" --build-constraint "$LOCK" \
    --no-binary=mpi4py "${sdist[0]}" mpi4py numpy
echo "installed it into a fresh virtual environment"

smoke_run "$WORK/venv/bin/python" smoke-sdist
smoke_run "$PY" smoke-develop
if ! diff "$WORK/smoke-develop.lines" "$WORK/smoke-sdist.lines" >"$WORK/smoke.diff"; then
    echo "the install from the sdist gives other results than .venv's (< .venv, > sdist):" >&2
    cat "$WORK/smoke.diff" >&2
    exit 1
fi
[ -s "$WORK/smoke-sdist.lines" ] || { echo "the smoke run printed no results" >&2; exit 1; }
echo "smoke run under mpirun -n 2: $(wc -l <"$WORK/smoke-sdist.lines") lines, as with .venv"

# The installed campaign command, on the quick profile under mpirun -n 2: the same records.
for venv in "$WORK/venv" "$ROOT/.venv"; do
    name="campaign-$([ "$venv" = "$ROOT/.venv" ] && echo develop || echo sdist)"
    (cd "$WORK" && logged "$name" timeout 600 mpirun --oversubscribe --bind-to none -n 2 \
        -x OMP_NUM_THREADS=1 "$venv/bin/ferrosim-campaign" --quick --no-figures -o "$WORK/$name")
done
"$PY" -c 'import json, sys; r = [json.load(open(f))["records"] for f in sys.argv[1:]]; sys.exit(r[0] != r[1])' \
    "$WORK"/campaign-{develop,sdist}/records.json \
    || { echo "the installed ferrosim-campaign gives other records than .venv's" >&2; exit 1; }
echo "ferrosim-campaign --quick under mpirun -n 2: the same records as with .venv"

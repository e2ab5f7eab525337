#!/usr/bin/env bash
# Runs the whole test suite: the C++ unit tests (CTest), the Python tests, the Python tests
# that need several MPI processes, and the check of the source distribution. Installs and
# builds what is missing first.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh" --test
export PATH="$ROOT/.venv/bin:$PATH"
PY="$ROOT/.venv/bin/python"
# mpirun refuses to start as root unless told that this is intended.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1

echo "== C++ unit tests"
cmake -S "$ROOT" -B "$ROOT/build/cpp-tests" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DFERROSIM_BUILD_MODULE=OFF -DFERROSIM_BUILD_TESTS=ON >/dev/null
cmake --build "$ROOT/build/cpp-tests" -- -k 0 >/dev/null \
    || cmake --build "$ROOT/build/cpp-tests"
# A line per test only when one fails; otherwise the count and the time.
ctest_log="$ROOT/build/cpp-tests/ctest.log"
if ! ctest --test-dir "$ROOT/build/cpp-tests" --output-on-failure -j "$(nproc)" >"$ctest_log"; then
    cat "$ctest_log"
    exit 1
fi
grep -E 'tests passed|Total Test time' "$ctest_log"

# pytest's colours only on a terminal: mpirun gives its processes one even when the log
# goes to a file.
[ -t 1 ] && color=yes || color=no

# The batch-system tests spend minutes waiting for the scheduler's time-limit checks, so
# they run beside the stages below; their output is shown once those are done.
# shellcheck source=scripts/stages_beside.sh
source "$ROOT/scripts/stages_beside.sh"
trap stop_beside EXIT
# It prints why when it cannot bring the cluster up (not root, no Slurm) and skips.
start_beside slurm "$ROOT/build/slurm-tests.log" \
    timeout 900 bash "$ROOT/tests/batch/one_node_slurm.sh" \
    "$PY" -m pytest -q -rs -p no:cacheprovider --color="$color" \
    "$ROOT/tests/batch/test_slurm_jobs.py"

echo "== Python tests (one process)"
# From outside the source tree, so that the installed module is the one tested.
cd "$ROOT/tests"
# Many tests wait for child processes, so more pytest processes than cores keep the cores
# busy; the tests of one file stay in one process, which makes their shared fixtures once.
# The slow files are handed out first, in the order tests/conftest.py gives them.
"$PY" -m pytest -q -p no:cacheprovider --color="$color" -n "$(bash "$ROOT/scripts/pytest_workers.sh")" \
    --dist loadfile --no-loadscope-reorder "$ROOT/tests/python" "$ROOT/tests/campaign"

if [ -d "$ROOT/tests/mpi" ] && ls "$ROOT"/tests/mpi/test_*.py >/dev/null 2>&1; then
    for nprocs in 2 3 4; do
        echo "== Python tests under mpirun -n $nprocs"
        # Each process runs the same tests; a failure on any of them fails mpirun. Only
        # process 0 reports, the others only when they fail (tests/mpi/conftest.py).
        # Unbound, the processes share the CPUs this command was given (Open MPI would bind
        # a small job's processes to cores 0, 1, ... whatever taskset allowed), each with
        # its share of them as threads unless OMP_NUM_THREADS says otherwise.
        threads="${OMP_NUM_THREADS:-$(( $(nproc) / nprocs > 1 ? $(nproc) / nprocs : 1 ))}"
        timeout 600 mpirun --oversubscribe --bind-to none -n "$nprocs" \
            -x OMP_NUM_THREADS="$threads" \
            "$PY" -m pytest -q -p no:cacheprovider --color="$color" -x "$ROOT/tests/mpi"
    done
fi

echo "== Python tests of jobs over two hosts (network namespaces joined by TCP)"
# It prints why when it cannot make the hosts (not root, no network namespaces) and skips.
timeout 600 bash "$ROOT/tests/multihost/two_hosts.sh" \
    "$PY" -m pytest -q -rs -p no:cacheprovider --color="$color" \
    "$ROOT/tests/multihost/test_two_hosts.py"

echo "== Source distribution: built, installed into a fresh virtual environment, run"
timeout 900 bash "$ROOT/scripts/check_sdist.sh"

echo "== batch system: jobs on a one-node Slurm on localhost (run beside the stages above)"
finish_beside slurm
trap - EXIT
echo "== all tests passed"

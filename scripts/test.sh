#!/usr/bin/env bash
# Runs the whole test suite: the C++ unit tests (CTest), the Python tests, and the
# Python tests that need several MPI processes. Installs and builds what is missing first.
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
ctest --test-dir "$ROOT/build/cpp-tests" --output-on-failure -j "$(nproc)"

echo "== Python tests (one process)"
# From outside the source tree, so that the installed module is the one tested.
cd "$ROOT/tests"
"$PY" -m pytest -q -p no:cacheprovider "$ROOT/tests/python"

if [ -d "$ROOT/tests/mpi" ] && ls "$ROOT"/tests/mpi/test_*.py >/dev/null 2>&1; then
    for nprocs in 2 3 4; do
        echo "== Python tests under mpirun -n $nprocs"
        # Each process runs the same tests; a failure on any of them fails mpirun.
        timeout 600 mpirun --oversubscribe -n "$nprocs" \
            "$PY" -m pytest -q -p no:cacheprovider -x "$ROOT/tests/mpi"
    done
fi

echo "== Python tests of jobs over two hosts (network namespaces joined by TCP)"
# It prints why when it cannot make the hosts (not root, no network namespaces) and skips.
timeout 600 bash "$ROOT/tests/multihost/two_hosts.sh" \
    "$PY" -m pytest -q -rs -p no:cacheprovider "$ROOT/tests/multihost/test_two_hosts.py"
echo "== all tests passed"

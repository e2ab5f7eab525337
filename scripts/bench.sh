#!/usr/bin/env bash
# Builds and runs the run benchmark: nanoseconds per Metropolis attempt and per
# Wolff-flipped spin beside the step-by-step reference implementation of the same stream,
# for L = 16, 64, 256, 1024 and 4096; and, up to L = 1024, the parts of a measurement step
# and whole measured steps beside the previous measurement, with the targets as ratios.
# Takes a few minutes; not part of the test suite. On a busy machine, pin it to a core:
#   taskset -c 15 bash scripts/bench.sh
# With "overlap" first it runs bench/bench_overlap.cpp instead: measured steps with the
# measurement on a second thread beside the next update, against one thread, against the
# update and the measurement alone, and against both at once with no hand-over, for
# L = 64, 256, 1024 and 2048. It needs two cores: taskset -c 6,7 bash scripts/bench.sh overlap
#
#   bash scripts/bench.sh            # all sides
#   bash scripts/bench.sh 64 256     # chosen sides
#   bash scripts/bench.sh overlap [sides...]
#   bash scripts/bench.sh checkpoint [sides...]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh" >/dev/null
export PATH="$ROOT/.venv/bin:$PATH"

cmake -S "$ROOT" -B "$ROOT/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DFERROSIM_BUILD_MODULE=OFF -DFERROSIM_BUILD_BENCH=ON >/dev/null
PROGRAM=bench_runs
if [ "${1:-}" = overlap ]; then
    PROGRAM=bench_overlap
    shift
fi
# With "checkpoint" first: the time a sweep's checkpoint takes for L = 64 .. 2048 and its
# share of a run at the default 60 s interval, into a folder on the disk of build/.
if [ "${1:-}" = checkpoint ]; then
    shift
    cmake --build "$ROOT/build/bench" --target checkpoint_cost >/dev/null
    mkdir -p "$ROOT/build/bench/checkpoints"
    exec "$ROOT/build/bench/checkpoint_cost" "$ROOT/build/bench/checkpoints" "$@"
fi
cmake --build "$ROOT/build/bench" --target "$PROGRAM" >/dev/null
exec "$ROOT/build/bench/$PROGRAM" "$@"

"""A sweep whose process has more threads than temperatures measures the first of them on
the idle threads, beside their updates; the records are those of a process with one thread,
to the bit, for both algorithms."""

import json
import os
import subprocess
import sys

# Prints the records of a small sweep, every float as its exact hexadecimal text.
SWEEP_CHILD = r"""
import json, sys
from mpi4py import MPI
import _ferrosim

out, use_wolff = sys.argv[1], sys.argv[2] == "wolff"
records = _ferrosim.run_parallel_metropolis(
    [2.0, 2.4], 128, 40, 3 * 128 * 128, 1, 77, out, use_wolff, False)
def exact(value):
    if isinstance(value, float):
        return value.hex()
    if isinstance(value, list):
        return [exact(v) for v in value]
    return value
print(json.dumps([{key: exact(value) for key, value in r.items()} for r in records]))
"""


def records(tmp_path, threads, algorithm):
    out = tmp_path / f"{algorithm}-{threads}"
    result = subprocess.run(
        [sys.executable, "-c", SWEEP_CHILD, str(out), algorithm],
        env=dict(os.environ, OMP_NUM_THREADS=str(threads)),
        capture_output=True,
        text=True,
        timeout=300,
        check=True,
    )
    return json.loads(result.stdout.splitlines()[-1])


def test_records_with_idle_threads_equal_those_of_one_thread(tmp_path):
    for algorithm in ("metropolis", "wolff"):
        one = records(tmp_path, 1, algorithm)
        # Two temperatures on five threads: both measure on an idle thread.
        spare = records(tmp_path, 5, algorithm)
        assert len(one) == 2
        assert spare == one, algorithm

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
        # Two temperatures on five threads: both measure on a thread beyond the team.
        spare = records(tmp_path, 5, algorithm)
        assert len(one) == 2
        assert spare == one, algorithm


# Prints how many more threads the process had at most during a one-temperature sweep than
# before it (the watching thread included).
THREADS_CHILD = r"""
import os, sys, threading, time
from mpi4py import MPI
import _ferrosim

def threads():
    return len(os.listdir("/proc/self/task"))
before = threads()
most = before
done = threading.Event()
def watch():
    global most
    while not done.is_set():
        most = max(most, threads())
        time.sleep(0.001)
watcher = threading.Thread(target=watch)
watcher.start()
_ferrosim.run_parallel_metropolis([2.269], 128, 400, 0, 1, 1, sys.argv[1], False, False)
done.set()
watcher.join()
print(most - before)
"""


def test_a_sweep_with_fewer_temperatures_than_threads_measures_on_a_spare_thread(tmp_path):
    def extra_threads(threads):
        result = subprocess.run(
            [sys.executable, "-c", THREADS_CHILD, str(tmp_path / f"out-{threads}")],
            env=dict(os.environ, OMP_NUM_THREADS=str(threads)),
            capture_output=True,
            text=True,
            timeout=300,
            check=True,
        )
        return int(result.stdout.splitlines()[-1])

    # One temperature runs on the calling thread alone; a second thread the process may
    # use is its measurement thread, for the run's whole length.
    assert extra_threads(2) == extra_threads(1) + 1

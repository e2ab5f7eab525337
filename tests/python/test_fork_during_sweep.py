"""A child forked while a sweep runs: its threads are gone, and a lock one of them held (the
FFT planner's) would stay taken for ever. Making a lattice there raises at once, as a sweep
there does, instead of hanging."""

import ast
import os
import subprocess
import sys

import pytest

from ferrosim_testing.sanitizers import UNDER_SANITIZER

# A sweep of many small lattices on several threads, which make and destroy FFT plans all
# the time; meanwhile a Python thread forks children that each try to make a lattice, as
# long as the sweep runs. Every child reports within the parent's patience or counts as hung.
FORKING_PARENT = r"""
import os, sys, threading, time
from mpi4py import MPI
import _ferrosim

out = sys.argv[1]
outcomes = []

def child():
    try:
        _ferrosim.Ising2D(8, 1)
        os._exit(0)
    except RuntimeError as error:
        ok = "fork()" in str(error) and "'spawn' start method" in str(error)
        os._exit(3 if ok else 4)
    except BaseException:
        os._exit(5)

def sweep_still_running():
    # A second sweep is refused at once while the first runs; once the first has ended it
    # is an empty sweep of its own.
    try:
        _ferrosim.run_parallel_metropolis([], 4, 1, 0, 1, 1, out + "-probe", False, False)
    except RuntimeError as error:
        return "already running" in str(error)
    return False

def fork_during_the_sweep():
    while not os.path.isdir(os.path.join(out, "L_8")):
        time.sleep(0.001)
    for _ in range(20):
        pid = os.fork()
        if pid == 0:
            child()
        # Running after the fork means running at the fork: it had started before.
        running = sweep_still_running()
        deadline = time.monotonic() + 30
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                outcome = os.waitstatus_to_exitcode(status)
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                outcome = "hung"
                break
            time.sleep(0.01)
        if not running:
            break
        outcomes.append(outcome)

forker = threading.Thread(target=fork_during_the_sweep)
forker.start()
records = _ferrosim.run_parallel_metropolis([2.0] * 20000, 8, 1, 0, 1, 1, out, False, False)
forker.join()
# After the sweep a child may make lattices again.
pid = os.fork()
if pid == 0:
    _ferrosim.Ising2D(8, 1)
    os._exit(0)
after = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
with open(sys.argv[2], "w") as report:
    print(len(records), outcomes, after, file=report)
"""


@pytest.mark.skipif(
    UNDER_SANITIZER,
    reason="the sanitizer runtimes do not support fork() in a multi-threaded process: a child "
    "hung there now and then (ThreadSanitizer: 1 of 20 on two busy cores; AddressSanitizer: "
    "1 of 6 in one run of several pytest processes)",
)
def test_a_lattice_in_a_child_forked_during_a_sweep_raises(tmp_path):
    script = tmp_path / "parent.py"
    script.write_text(FORKING_PARENT)
    done = subprocess.run(
        [sys.executable, str(script), str(tmp_path / "out"), str(tmp_path / "report")],
        env=dict(os.environ, OMP_NUM_THREADS="4"),
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert done.returncode == 0, done.stderr
    report = (tmp_path / "report").read_text()
    records, _, rest = report.partition(" ")
    assert records == "20000"
    # Every child forked during the sweep raised the fork RuntimeError (exit status 3).
    outcomes, _, after = rest.strip().rpartition(" ")
    outcomes = ast.literal_eval(outcomes)
    assert outcomes and outcomes == [3] * len(outcomes), report
    assert after == "0", report

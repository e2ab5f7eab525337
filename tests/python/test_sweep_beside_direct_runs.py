"""A sweep while other Python threads run direct runs, which hold the interpreter lock for
their whole length: the sweep's work goes on without waiting for the lock."""

import os
import subprocess
import sys

# Descriptor 1 is a file. Once the sweep has started, a second thread starts a direct run
# ten or more times longer than the whole sweep, holding the interpreter lock all that time.
# When the run ends the thread reads the file: the sweep's finished line, drawn after all its
# work and before it takes the lock back to build its records, must be there already. An
# ordering argument, whatever the machine's speed; the sweep alone lasts several of the
# calling thread's former 100 ms lock-taking periods.
BESIDE_A_DIRECT_RUN = r"""
import os, sys, threading, time
from mpi4py import MPI
import _ferrosim

out, log = sys.argv[1], sys.argv[2]
os.dup2(os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 1)
seen = {}

def direct_run():
    model = _ferrosim.Ising2D(64, 1)
    model.initialize_spins()
    while not os.path.isdir(os.path.join(out, "L_16")):
        time.sleep(0.001)
    model.do_step_metropolis(2.0, 100000, 0, 1)
    with open(log, "rb") as f:
        seen["sweep finished first"] = f.read().endswith(b"\n")

helper = threading.Thread(target=direct_run)
helper.start()
records = _ferrosim.run_parallel_metropolis([2.0] * 8, 16, 20000, 0, 1, 1, out, False, False)
helper.join()
os.write(2, f"{len(records)} {seen}".encode())
"""


def test_a_sweep_does_not_wait_for_the_lock_behind_a_direct_run(tmp_path):
    script = tmp_path / "child.py"
    script.write_text(BESIDE_A_DIRECT_RUN)
    done = subprocess.run(
        [sys.executable, str(script), str(tmp_path / "out"), str(tmp_path / "log")],
        env=dict(os.environ, OMP_NUM_THREADS="2"),
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == "8 {'sweep finished first': True}", done.stderr

"""A sweep while other Python threads run direct runs: neither the sweep's work nor its
return waits for a direct run to end."""

import os
import subprocess
import sys

# A second thread starts a direct run that would last for hours, and the sweep starts once it
# is about to begin. The sweep must return its records while the run still goes on; the
# process then ends, run and all. A sweep that waited for the run, for its work or to take
# the interpreter lock back at its return, would never return.
BESIDE_A_DIRECT_RUN = r"""
import os, sys, threading
from mpi4py import MPI
import _ferrosim

out = sys.argv[1]
model = _ferrosim.Ising2D(64, 1)
model.initialize_spins()
starting = threading.Event()

def endless_direct_run():
    starting.set()
    model.do_step_metropolis(2.0, 2**31 - 1, 2**31 - 1, 1)

threading.Thread(target=endless_direct_run, daemon=True).start()
starting.wait()
records = _ferrosim.run_parallel_metropolis([2.0] * 8, 16, 20000, 0, 1, 1, out, False, False)
os.write(2, f"{len(records)} records".encode())
os._exit(0)
"""


def test_a_sweep_does_not_wait_for_the_lock_behind_a_direct_run(tmp_path):
    script = tmp_path / "child.py"
    script.write_text(BESIDE_A_DIRECT_RUN)
    done = subprocess.run(
        [sys.executable, str(script), str(tmp_path / "out")],
        stdout=subprocess.DEVNULL,
        env=dict(os.environ, OMP_NUM_THREADS="2"),
        stderr=subprocess.PIPE,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == "8 records", done.stderr

"""One process of a checkpointed sweep job started by the tests:

    mpirun -n P python checkpoint_job.py job.json

Writes its pid to pid<rank> at the start (so that a test can kill it), runs the one sweep of
job["sweep"] (keyword arguments of run_parallel_metropolis), and writes its records, floats
as hex text, or the exception it raised, to rank<r>.json in job["out"]. Descriptor 1 goes
to stdout<r>.txt, as the progress line is written there directly.
"""

import json
import os
import sys
from pathlib import Path

from mpi4py import MPI

import _ferrosim

# Started by mpirun, not pytest: the shared test helpers are found beside tests/python.
sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from ferrosim_testing.record_bits import bits  # noqa: E402

job = json.load(open(sys.argv[1]))
rank = MPI.COMM_WORLD.Get_rank()
out = job["out"]
with open(os.path.join(out, f"pid{rank}"), "w") as f:
    f.write(str(os.getpid()))
os.dup2(os.open(os.path.join(out, f"stdout{rank}.txt"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 1)


try:
    outcome = {"records": bits(_ferrosim.run_parallel_metropolis(**job["sweep"]))}
except BaseException as error:  # SystemExit from SIGTERM too
    outcome = {"error": [type(error).__name__, str(error)]}
with open(os.path.join(out, f"rank{rank}.json"), "w") as f:
    json.dump(outcome, f)
sys.stdout.flush()
if "error" in outcome and outcome["error"][0] == "SystemExit":
    sys.exit(143)

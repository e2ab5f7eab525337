"""One process of a job whose sweeps are interrupted by a signal to one process, as the
signal tests start it:

    mpirun -n P python signal_job.py job.json

Job keys: "out" (directory of the per-rank files), "sweep" (keyword dict for
run_parallel_metropolis; round k writes under output_dir + "/round<k>"), "rounds",
"interrupt_rank", "signal" ("SIGINT", or "SIGTERM" turned into KeyboardInterrupt as a
program may arrange for mpirun's SIGTERM) and "trigger" (a path below the round's output
directory: the signal is sent once it exists; the lattice directory by default).

Writes rank<r>.json: per round the number of records or [type, message] of the exception,
and on the interrupted process the seconds from the signal to the exception.
"""

import json
import os
import signal
import sys
import threading
import time

from mpi4py import MPI

import _ferrosim

job = json.load(open(sys.argv[1]))
rank = MPI.COMM_WORLD.Get_rank()
os.dup2(os.open(os.path.join(job["out"], f"stdout{rank}.txt"), os.O_WRONLY | os.O_CREAT), 1)
signum = getattr(signal, job["signal"])
# A job launched from a background shell may inherit SIGINT ignored.
signal.signal(signum, signal.default_int_handler)
base = job["sweep"]["output_dir"]
trigger = job.get("trigger", f"L_{job['sweep']['L']}")


def interrupt_when(path, sent):
    while not os.path.exists(path):
        time.sleep(0.001)
    sent.append(time.monotonic())
    signal.pthread_kill(threading.main_thread().ident, signum)


outcomes, latencies = [], []
for number in range(job["rounds"]):
    kwargs = dict(job["sweep"], output_dir=os.path.join(base, f"round{number}"))
    sent = []
    if rank == job["interrupt_rank"]:
        helper = threading.Thread(
            target=interrupt_when, args=(os.path.join(kwargs["output_dir"], trigger), sent)
        )
        helper.start()
    try:
        try:
            outcomes.append(len(_ferrosim.run_parallel_metropolis(**kwargs)))
        except BaseException as error:  # compared per process by the tests
            if sent:
                latencies.append(time.monotonic() - sent[0])
            outcomes.append([type(error).__name__, str(error)])
        if rank == job["interrupt_rank"]:
            helper.join()
        MPI.COMM_WORLD.Barrier()
    except KeyboardInterrupt:
        # The signal was seen only after the sweep had returned.
        outcomes.append(["KeyboardInterrupt", "after the sweep"])
        break
with open(os.path.join(job["out"], f"rank{rank}.json"), "w") as f:
    json.dump({"outcomes": outcomes, "latencies": latencies}, f)

"""One process of a sweep job started by the tests: runs the sweeps named in a JSON file and
writes what this process saw (its records, or the exception it raised) to rank<r>.json.

    mpirun -n P python sweep_job.py job.json

Job keys: "sweeps" (list of keyword dicts for run_parallel_metropolis), "out" (directory of
the per-rank files) and optionally "mpi" ("mpi4py", "none" or "finalized"), "thread_level"
(mpi4py.rc.thread_level), "errors" ("fatal": MPI_ERRORS_ARE_FATAL on MPI_COMM_WORLD instead of
mpi4py's returning handler), "interrupt_rank" (that process sends itself SIGINT once the
first sweep has made its lattice directory, or with "interrupt_after_snapshot" once a
snapshot file is there), "sigterm_interrupts" (SIGTERM raises
KeyboardInterrupt, as a program may arrange for mpirun's SIGTERM), "outcome_delay" (seconds
to wait before writing rank<r>.json, as a slow machine might), and "memory_cap_rank", "memory_cap_sweep" and "memory_headroom_mb"
(before that sweep, limit that process's address space to what it uses then plus headroom;
after a first sweep, so that the OpenMP threads exist already).

Descriptor 1 of every process goes to stdout<r>.txt, a plain file, as the progress line is
written there directly.
"""

import json
import os
import sys

job = json.load(open(sys.argv[1]))
mode = job.get("mpi", "mpi4py")
if mode != "none":
    import mpi4py

    if "thread_level" in job:
        mpi4py.rc.thread_level = job["thread_level"]
    from mpi4py import MPI

    rank = MPI.COMM_WORLD.Get_rank()
    if job.get("errors") == "fatal":
        MPI.COMM_WORLD.Set_errhandler(MPI.ERRORS_ARE_FATAL)
    if mode == "finalized":
        MPI.Finalize()
else:
    # Without MPI the launcher's environment still tells the rank.
    rank = int(os.environ.get("OMPI_COMM_WORLD_RANK", "0"))

sys.stdout.flush()
stdout_file = os.open(
    os.path.join(job["out"], f"stdout{rank}.txt"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC
)
os.dup2(stdout_file, 1)


def cap_memory(headroom_mb):
    import resource

    with open("/proc/self/status") as status:
        vm_kb = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
    cap = vm_kb * 1024 + headroom_mb * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))


import _ferrosim  # noqa: E402  (after the MPI set-up above)

if job.get("sigterm_interrupts"):
    import signal

    signal.signal(signal.SIGTERM, signal.default_int_handler)

if job.get("interrupt_rank") == rank:
    import signal
    import threading
    import time

    # A job launched from a background shell may inherit SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def interrupt_when_started():
        lattice_dir = os.path.join(job["sweeps"][0]["output_dir"], f"L_{job['sweeps'][0]['L']}")
        while not os.path.isdir(lattice_dir):
            time.sleep(0.001)
        if job.get("interrupt_after_snapshot"):
            import glob

            pattern = os.path.join(lattice_dir, "T_*", "step_*.npy")
            while not glob.glob(pattern):
                time.sleep(0.005)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    threading.Thread(target=interrupt_when_started, daemon=True).start()

outcomes = []
for number, kwargs in enumerate(job["sweeps"]):
    if job.get("memory_cap_rank") == rank and job.get("memory_cap_sweep") == number:
        cap_memory(job["memory_headroom_mb"])
    try:
        outcomes.append(
            {
                "records": _ferrosim.run_parallel_metropolis(**kwargs),
                # Tells the hosts of a job over several network namespaces apart.
                "net_namespace": os.readlink("/proc/self/ns/net"),
            }
        )
    except BaseException as error:  # the tests compare type and message per process
        outcomes.append({"error": [type(error).__name__, str(error)]})
        break
sys.stdout.flush()
if "outcome_delay" in job:
    import time

    time.sleep(job["outcome_delay"])
with open(os.path.join(job["out"], f"rank{rank}.json"), "w") as f:
    json.dump({"rank": rank, "outcomes": outcomes}, f)

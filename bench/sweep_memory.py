"""Resident size per sweep on every process of an MPI job, over many consecutive sweeps.

Each process runs `sweeps` small sweeps in a row (after `warmup` sweeps that pay for the
threads, FFTW's tables and MPI's buffers) and prints the growth of its resident set size
(VmRSS) over them, in all and per sweep. Memory that the sweep keeps behind grows with the
number of sweeps; a few pages that do not are the allocator's. Not a test: it only prints.

    mpirun -n 2 .venv/bin/python bench/sweep_memory.py [sweeps] [warmup]

With --mpi4py-window it measures instead the pattern of the one-sided progress counter with
mpi4py alone (no _ferrosim): per call, a window created over MPI_COMM_WORLD, one locked
accumulate into it from every process, and the window freed.
"""

import os
import sys
import tempfile

from mpi4py import MPI


def rss_bytes():
    with open("/proc/self/status") as status:
        return 1024 * next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def window_round():
    comm = MPI.COMM_WORLD
    memory = MPI.Alloc_mem(4) if comm.rank == 0 else None
    window = MPI.Win.Create(memory if memory is not None else None, 4, MPI.INFO_NULL, comm)
    one = bytearray((1).to_bytes(4, "little"))
    window.Lock(0, MPI.LOCK_EXCLUSIVE)
    window.Accumulate([one, MPI.INT], 0, op=MPI.SUM)
    window.Unlock(0)
    window.Free()
    if memory is not None:
        MPI.Free_mem(memory)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    sweeps = int(args[0]) if args else 2000
    warmup = int(args[1]) if len(args) > 1 else 200
    comm = MPI.COMM_WORLD
    if "--mpi4py-window" in sys.argv:
        what = "mpi4py window + accumulate + free"
        step = window_round
    else:
        import _ferrosim

        out = comm.bcast(tempfile.mkdtemp() if comm.rank == 0 else None)
        # The progress lines of thousands of sweeps are not the point here.
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        what = "sweeps of 2 temperatures per process, L = 4, 1 step"

        def step():
            _ferrosim.run_parallel_metropolis(
                [2.0] * comm.size * 2, 4, 1, 0, 1, 1, out, False, False
            )

    for _ in range(warmup):
        step()
    comm.Barrier()
    before = rss_bytes()
    for _ in range(sweeps):
        step()
    comm.Barrier()
    rows = comm.gather(rss_bytes() - before)
    if comm.rank == 0:
        print(
            f"{what}; {comm.size} processes, OMP_NUM_THREADS="
            f"{os.environ.get('OMP_NUM_THREADS', 'unset')}, {sweeps} rounds after {warmup}",
            file=sys.stderr,
        )
        for rank, growth in enumerate(rows):
            print(
                f"rank {rank}: resident memory grew by {growth / 1024:8.1f} KiB, "
                f"{growth / sweeps:8.1f} bytes per round",
                file=sys.stderr,
            )


main()

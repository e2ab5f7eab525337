"""Resident size of a long Python session that keeps making lattices, runs and sweeps.

Prints the resident set size (VmRSS) after each round of every workload. Memory that
stays flat shows as equal figures from the second round on (the first round pays for
FFTW's planner tables, NumPy and the OpenMP and MPI threads). Not a test: it only prints.

    .venv/bin/python bench/memory_flat.py [rounds]
"""

import gc
import sys
import tempfile
import threading

from mpi4py import MPI  # noqa: F401  (initialises MPI for the sweeps)

from _ferrosim import Ising2D, run_parallel_metropolis


def rss_mib():
    with open("/proc/self/status") as status:
        kb = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return kb / 1024


def lattices():
    for i in range(300):
        model = Ising2D((1, 8, 33, 64, 128)[i % 5], i)
        model.initialize_spins()
        model.get_configuration()


def failed_constructions():
    for _ in range(2000):
        try:
            Ising2D(0)
        except ValueError:
            pass


def runs():
    for i in range(40):
        model = Ising2D(32, i)
        model.initialize_spins()
        model.do_step_metropolis(2.3, 20, 1024, 1)
        model.do_step_wolff(2.3, 20, 1)


def sweeps(out):
    for i in range(10):
        run_parallel_metropolis(
            [1.5, 2.0, 2.5, 3.0], 16, 20, 256, 5, i, out, i % 2 == 1, i % 3 == 0
        )


def sweeps_beside_a_thread(out):
    stop = threading.Event()

    def churn():
        n = 0
        while not stop.is_set():
            Ising2D(4 + n % 29, n).initialize_spins()
            n += 1

    thread = threading.Thread(target=churn)
    thread.start()
    try:
        sweeps(out)
    finally:
        stop.set()
        thread.join()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with tempfile.TemporaryDirectory() as out:
        workloads = [
            ("lattices", lattices),
            ("failed constructions", failed_constructions),
            ("runs", runs),
            ("sweeps", lambda: sweeps(out)),
            ("sweeps beside a thread", lambda: sweeps_beside_a_thread(out)),
        ]
        print(
            f"{'workload':<24}"
            + "".join(f"{'round ' + str(r + 1):>10}" for r in range(rounds))
            + "   (VmRSS, MiB)"
        )
        for name, workload in workloads:
            figures = []
            for _ in range(rounds):
                workload()
                gc.collect()
                figures.append(rss_mib())
            print(f"{name:<24}" + "".join(f"{f:>10.1f}" for f in figures), flush=True)


if __name__ == "__main__":
    main()

"""Energy per site of Wolff runs after their equilibration, against the exact torus.

    OMP_NUM_THREADS=8 .venv/bin/python bench/wolff_equilibration.py [--replicas R] [--steps S]

For L = 16 .. 512 at T_c = 2/ln(1+sqrt 2) and at 0.9 T_c, every lattice starts from random
spins and equilibrates with the 200 clusters alone (wolff_equ_sweeps absent) or with a few
values of wolff_equ_sweeps; then it measures S clusters (default 400). Each cell of the
table is <E>/N of the measured run, the mean over R replicas (seeds; default 4) with its
standard error, and its distance from the exact finite-torus value in those errors. A cell
marked "w" drew the warning of a run whose two halves of measurement disagree (at least one
replica). The replicas of a row run as the temperatures of one sweep, over the OpenMP
threads of this one process; its progress line is kept off the table.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import tempfile
import time
import warnings

from mpi4py import MPI  # noqa: F401  (initialises MPI for the sweep)

import _ferrosim
from ferrosim_campaign.analysis.exact_torus import energy_per_site

T_C = 2.0 / math.log(1.0 + math.sqrt(2.0))
SIDES = (16, 32, 64, 128, 256, 512)
EQUILIBRATIONS = (None, 3, 10, 30, 100)


def measured(L, T, sweeps, replicas, steps, out):
    """(mean <E>/N, its standard error, whether a warning came) over the replicas."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # The progress line goes to descriptor 1: away from the table while the sweep runs.
        sys.stdout.flush()
        saved = os.dup(1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        try:
            records = _ferrosim.run_parallel_metropolis(
                [T] * replicas,
                L,
                steps,
                0,
                1,
                1000 * L,
                out,
                True,
                False,
                wolff_equ_sweeps=sweeps,
            )
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            os.close(devnull)
    energies = [r["mean_ene"] / (L * L) for r in records]
    mean = sum(energies) / len(energies)
    spread = math.sqrt(sum((e - mean) ** 2 for e in energies) / (len(energies) - 1))
    return mean, spread / math.sqrt(len(energies)), bool(caught)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--replicas", type=int, default=8)
    parser.add_argument("--steps", type=int, default=400)
    args = parser.parse_args()
    start = time.perf_counter()
    labels = ["200 clusters" if s is None else f"+{s} sweeps" for s in EQUILIBRATIONS]
    print(
        f"<E>/N after equilibration: mean of {args.replicas} replicas of {args.steps} "
        f"measured clusters, (distance from exact in standard errors), w: warned"
    )
    print(f"{'L':>4} {'T/T_c':>5} {'exact':>9} " + " ".join(f"{x:>23}" for x in labels))
    with tempfile.TemporaryDirectory() as out:
        for L in SIDES:
            for factor in (1.0, 0.9):
                T = factor * T_C
                exact = float(energy_per_site(L, T)[0])
                cells = []
                for sweeps in EQUILIBRATIONS:
                    mean, error, warned = measured(L, T, sweeps, args.replicas, args.steps, out)
                    distance = abs(mean - exact) / error if error > 0 else math.inf
                    flag = "w" if warned else " "
                    cells.append(f"{mean:9.5f}({distance:7.1f}){flag}")
                print(
                    f"{L:4d} {factor:5.2f} {exact:9.5f} " + " ".join(f"{c:>23}" for c in cells),
                    flush=True,
                )
    print(f"total {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()

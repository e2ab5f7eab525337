"""Typed use of _ferrosim: checked with mypy --strict against the installed stub package,
and run as a program to show that the real module accepts the same calls.

    mpirun -n 1 python example.py OUTPUT_DIR
"""

import sys
from pathlib import Path
from typing import assert_type

from mpi4py import MPI  # MPI must be initialised before a sweep

import _ferrosim


def lattice_observables(L: int, seed: int) -> tuple[float, float, list[int]]:
    model = _ferrosim.Ising2D(L, seed=seed)
    model.initialize_spins()
    model.do_step_metropolis(2.0, 20, 10, 5)
    model.do_step_wolff(2.269, 20, 5)
    model.do_step_wolff(2.269, 20, 5, wolff_equ_sweeps=2)
    model.do_step_wolff(2.269, 20, 5, wolff_equ_sweeps=None)
    assert_type(model.results()["binder"], float)
    assert_type(model.results()["correlation_function"], list[float])
    assert_type(model.moments()["mean_E2"], float)
    assert_type(model.moments()["N_steps"], int)
    energy = model.compute_energy()
    assert_type(energy, float)
    assert_type(model.magnetization(), float)
    spins = model.get_configuration()
    assert_type(spins, list[int])
    return energy, model.magnetization(), spins


def sweep(output_dir: str) -> list[float]:
    records = _ferrosim.run_parallel_metropolis(
        temps=(2.0, 2.5),
        L=8,
        N_steps=20,
        equ_N=10,
        snapshot_interval=5,
        seed_base=7,
        output_dir=output_dir,
        use_wolff=True,
        save_all_configs=False,
    )
    binders: list[float] = []
    for record in records:
        assert_type(record["T"], float)
        assert_type(record["L"], int)
        assert_type(record["correlation_function"], list[float])
        binders.append(record["binder"])
    positional = _ferrosim.run_parallel_metropolis(
        range(2, 4),
        8,
        20,
        10,
        5,
        7,
        Path(output_dir),
        False,
        None,
        wolff_equ_sweeps=1.5,
        schedule="static",
        N_steps_per_temperature=[20, 0],
    )
    return binders + [r["mean_mag"] for r in positional]


if __name__ == "__main__":
    energy, m, spins = lattice_observables(8, 3)
    assert len(spins) == 64 and abs(m) <= 1.0 and -128 <= energy <= 128
    values = sweep(sys.argv[1])
    if MPI.COMM_WORLD.Get_rank() == 0:
        print(f"typed example ran: {len(values)} values")

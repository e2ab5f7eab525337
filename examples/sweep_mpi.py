"""A small temperature sweep of the 2-D Ising model spread over MPI processes.

    mpirun -n 2 .venv/bin/python examples/sweep_mpi.py

Every process runs its own share of the temperatures; process 0 collects all the records and
prints one line per temperature. Any number of processes works, also more than there are
temperatures: those without a temperature take part and contribute nothing.
"""

import shutil
import tempfile

from mpi4py import MPI  # initialises MPI; _ferrosim never does

import _ferrosim

TEMPERATURES = [1.8, 2.0, 2.2, 2.269, 2.4, 2.6, 3.0]
SIDE = 16

comm = MPI.COMM_WORLD
# The sweep is collective: every process passes the same arguments, except that the output
# folder may differ (node-local storage, say). Each process takes a scratch folder of its own;
# without snapshots the sweep leaves nothing there but process 0's empty folder L_16.
scratch = tempfile.mkdtemp(prefix="sweep_mpi_")

mine = _ferrosim.run_parallel_metropolis(
    TEMPERATURES,
    L=SIDE,
    N_steps=2000,
    equ_N=0,
    snapshot_interval=1,
    seed_base=1,
    output_dir=scratch,
    use_wolff=True,
    save_all_configs=False,
)

shutil.rmtree(scratch)
blocks = comm.gather(mine, root=0)
if comm.rank == 0:
    records = sorted((r for block in blocks for r in block), key=lambda r: r["T"])
    print(f"L = {SIDE}, Wolff, 2000 clusters per temperature, {comm.size} processes")
    print(f"{'T':>6} {'<|m|>':>7} {'<E>/N':>7} {'Binder':>7} {'chi':>8} {'C':>7} {'xi':>6}")
    for r in records:
        print(
            f"{r['T']:6.3f} {r['mean_mag']:7.4f} {r['mean_ene'] / SIDE**2:7.4f} "
            f"{r['binder']:7.4f} {r['susceptibility']:8.3f} {r['specific_heat']:7.4f} "
            f"{r['correlation_length']:6.2f}"
        )

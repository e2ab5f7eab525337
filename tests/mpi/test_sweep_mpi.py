"""run_parallel_metropolis as every process of an MPI job sees it; run under
mpirun -n 2, 3 and 4. Each check is agreed on by all processes before it asserts, so that
a failure stops every process at the same test instead of leaving the others in a sweep."""

import pytest
from mpi4py import MPI

from _ferrosim import run_parallel_metropolis

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()


def agree(ok, what):
    """Fails on every process if the check failed on any of them."""
    verdicts = comm.allgather(bool(ok))
    assert all(verdicts), f"{what}: failed on processes {[r for r, v in enumerate(verdicts) if not v]}"


@pytest.fixture
def out_dir(tmp_path_factory):
    # One directory for the whole job, chosen by process 0.
    path = str(tmp_path_factory.mktemp("sweep")) if rank == 0 else None
    return comm.bcast(path)


def sweep(temps, out, **changes):
    args = dict(L=4, N_steps=10, equ_N=16, snapshot_interval=1, seed_base=3,
                output_dir=out, use_wolff=False, save_all_configs=False)
    args.update(changes)
    return run_parallel_metropolis(temps, **args)


def expected_block(n):
    q, r = divmod(n, size)
    start = rank * q + min(rank, r)
    return start, q + (rank < r)


def test_each_process_gets_its_block_in_order_two_sweeps_in_a_row(out_dir):
    for n, use_wolff in [(7, False), (10, True)]:
        temps = [1.0 + 0.25 * i for i in range(n)]
        records = sweep(temps, out_dir, use_wolff=use_wolff)
        start, count = expected_block(n)
        agree([r["T"] for r in records] == temps[start:start + count], f"block of {n}")
        everything = [r for block in comm.allgather(records) for r in block]
        agree([r["T"] for r in everything] == temps, "blocks in rank order")
        # A record depends on its temperature's global index, not on who computed it.
        agree(len({r["mean_ene"] for r in everything}) > 1, "distinct runs")


def test_more_processes_than_temperatures(out_dir):
    temps = [2.0 + 0.5 * i for i in range(size - 1)]
    records = sweep(temps, out_dir)
    agree(len(records) == (1 if rank < size - 1 else 0), "one temperature per busy process")
    agree(sweep([], out_dir) == [], "empty list")


def test_progress_line_only_on_process_0(out_dir, capfd):
    n = 2 * size + 1
    records = sweep([2.0] * n, out_dir, N_steps=50)
    out = capfd.readouterr().out
    if rank == 0:
        lines = out.split("\r")[1:]
        fills = [line.split("]")[0].count("=") for line in lines]
        ok = (out.startswith("\r") and out.endswith("\n") and "\x1b" not in out
              # One drawing per temperature of process 0, then n of n twice.
              and len(lines) == len(records) + 2
              and fills == sorted(fills) and fills[-2:] == [50, 50]
              and lines[-1].startswith("[" + "=" * 50 + "]") and lines[-1].endswith("\n"))
    else:
        ok = out == ""
    agree(ok, f"progress output {out!r}")


def test_directories_of_a_job(out_dir):
    import os

    temps = [1.5 + 0.5 * i for i in range(size)]
    plain = sweep(temps, out_dir + "/plain", L=5, N_steps=2)
    saved = sweep(temps, out_dir + "/deep/er", L=5, save_all_configs=True, N_steps=2)
    comm.Barrier()
    if rank == 0:
        listing = (os.listdir(os.path.join(out_dir, "plain", "L_5")),
                   sorted(os.listdir(os.path.join(out_dir, "deep", "er", "L_5"))))
    else:
        listing = None
    expected = ([], sorted(f"T_{t:.3f}" for t in temps))
    agree(len(plain) == len(saved) == 1 and comm.bcast(listing) == expected, "directories")

"""run_parallel_metropolis as every process of an MPI job sees it; run under
mpirun -n 2, 3 and 4. Each check is agreed on by all processes before it asserts, so that
a failure stops every process at the same test instead of leaving the others in a sweep."""

import faulthandler
import math
import os

import pytest
from mpi4py import MPI

from _ferrosim import run_parallel_metropolis

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()


def agree(ok, what):
    """Fails on every process if the check failed on any of them."""
    verdicts = comm.allgather(bool(ok))
    assert all(verdicts), (
        f"{what}: failed on processes {[r for r, v in enumerate(verdicts) if not v]}"
    )


@pytest.fixture(autouse=True)
def hang_guard():
    # A process left waiting in a collective ends with its traceback instead of stalling
    # the job; the limit is far above any test's own time.
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def out_dir(tmp_path_factory):
    # One directory for the whole job, chosen by process 0.
    path = str(tmp_path_factory.mktemp("sweep")) if rank == 0 else None
    return comm.bcast(path)


def sweep(temps, out, **changes):
    args = dict(
        L=4,
        N_steps=10,
        equ_N=16,
        snapshot_interval=1,
        seed_base=3,
        output_dir=out,
        use_wolff=False,
        save_all_configs=False,
    )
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
        agree([r["T"] for r in records] == temps[start : start + count], f"block of {n}")
        everything = [r for block in comm.allgather(records) for r in block]
        agree([r["T"] for r in everything] == temps, "blocks in rank order")
        # A record depends on its temperature's global index, not on who computed it.
        agree(len({r["mean_ene"] for r in everything}) > 1, "distinct runs")


@pytest.mark.parametrize("per_temperature", [False, True], ids=["N_steps", "per temperature"])
def test_the_queue_returns_each_block_as_the_fixed_blocks_bit_for_bit(out_dir, per_temperature):
    temps = [0.5 + 0.3 * ((7 * i) % 17) for i in range(4 * size + 3)]
    # Lengths from 0 to 60 steps in no order, so that the runs end at scattered times.
    steps = {"N_steps_per_temperature": [(13 * i) % 61 for i in range(len(temps))]}
    for use_wolff in (False, True):
        static, queued = (
            sweep(
                temps,
                out_dir,
                L=6,
                use_wolff=use_wolff,
                schedule=schedule,
                **(steps if per_temperature else {}),
            )
            for schedule in ("static", "queue")
        )
        agree(
            [{k: repr(v) for k, v in r.items()} for r in queued]
            == [{k: repr(v) for k, v in r.items()} for r in static],
            f"queue against fixed blocks, use_wolff={use_wolff}",
        )


def test_more_processes_than_temperatures(out_dir):
    temps = [2.0 + 0.5 * i for i in range(size - 1)]
    records = sweep(temps, out_dir)
    agree(len(records) == (1 if rank < size - 1 else 0), "one temperature per busy process")
    agree(sweep([], out_dir) == [], "empty list")


@pytest.mark.parametrize("schedule", ["static", "queue"])
def test_progress_line_only_on_process_0(out_dir, capfd, schedule):
    n = 2 * size + 1
    records = sweep([2.0] * n, out_dir, N_steps=50, schedule=schedule)
    out = capfd.readouterr().out
    if rank == 0:
        lines = out.split("\r")[1:]
        fills = [line.split("]")[0].count("=") for line in lines]
        # One drawing per temperature that process 0 ran (its block, or with the queue
        # what it took), and the finished line once: drawn by the report that filled the
        # bar, or else by the end of the sweep.
        drawn = len(lines)
        ok = (
            out.startswith("\r")
            and out.endswith("\n")
            and "\x1b" not in out
            and (drawn - len(records) in (0, 1) if schedule == "static" else 1 <= drawn <= n + 1)
            and fills == sorted(fills)
            and fills[-1] == 50
            and not any(line.endswith("\n") for line in lines[:-1])
            and lines[-1].startswith("[" + "=" * 50 + "]")
            and lines[-1].endswith("\n")
        )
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
        listing = (
            os.listdir(os.path.join(out_dir, "plain", "L_5")),
            sorted(os.listdir(os.path.join(out_dir, "deep", "er", "L_5"))),
        )
    else:
        listing = None
    expected = ([], sorted(f"T_{t:.3f}" for t in temps))
    agree(len(plain) == len(saved) == 1 and comm.bcast(listing) == expected, "directories")


def outcome_of(call):
    try:
        call()
    except Exception as error:  # compared per process below
        return type(error).__name__, str(error)
    return None


# The last process is given another value than all the others.
ODD = size - 1


@pytest.mark.parametrize(
    "argument, common, odd",
    [
        ("temps", [2.0, 2.5], [2.0, 2.5, 3.0]),
        ("temps", [2.0, 2.5], [2.0, math.nextafter(2.5, 3.0)]),
        ("temps", [0.0, 2.5], [-0.0, 2.5]),
        ("L", 4, 5),
        ("N_steps", 2, 3),
        ("equ_N", 0, 1),
        ("snapshot_interval", 1, 2),
        ("seed_base", 3, 2**32 - 1),
        ("use_wolff", False, True),
        ("save_all_configs", False, True),
        ("wolff_equ_sweeps", None, 0.0),
        ("wolff_equ_sweeps", 1.0, 2.0),
        ("schedule", "queue", "static"),
        ("N_steps_per_temperature", None, [2, 2]),
        ("N_steps_per_temperature", [2, 3], [3, 2]),
    ],
)
def test_arguments_that_differ_between_processes_raise_value_error_on_every_one(
    out_dir, argument, common, odd
):
    args = dict(
        temps=[2.0, 2.5],
        L=4,
        N_steps=2,
        equ_N=0,
        snapshot_interval=1,
        seed_base=3,
        output_dir=os.path.join(out_dir, "differ"),
        use_wolff=False,
        save_all_configs=False,
    )
    args[argument] = odd if rank == ODD else common
    outcome = outcome_of(lambda: run_parallel_metropolis(**args))
    expected = f"different values of {argument} (processes 0 and {ODD} differ)"
    agree(
        outcome is not None and outcome[0] == "ValueError" and expected in outcome[1],
        f"{argument}: {outcome}",
    )
    # Refused before anything was made.
    agree(not os.path.exists(args["output_dir"]), "no lattice directory")


def test_output_dir_may_differ_between_processes(out_dir):
    mine = os.path.join(out_dir, f"process{rank}")
    records = sweep([2.0] * size, mine, N_steps=2)
    comm.Barrier()
    agree(
        len(records) == 1 and os.path.isdir(os.path.join(out_dir, "process0", "L_4")),
        "each process names its own output directory",
    )


@pytest.mark.parametrize(
    "changes, argument, message",
    [
        ({"L": 0}, "L", "L must be between 1 and 23170, got 0"),
        ({"N_steps": -3}, "N_steps", "N_steps must be at least 0, got -3"),
        (
            {"snapshot_interval": 0, "save_all_configs": True},
            "snapshot_interval",
            "snapshot_interval must be at least 1",
        ),
        ({"output_dir": "bad\0path"}, "output_dir", "embedded null byte"),
        (
            {"wolff_equ_sweeps": -1.0},
            "wolff_equ_sweeps",
            "wolff_equ_sweeps must be a number from 0 to 1e9",
        ),
        ({"schedule": "dynamic"}, "schedule", "schedule must be 'queue' or 'static'"),
        (
            {"N_steps_per_temperature": [2]},
            "N_steps_per_temperature",
            "N_steps_per_temperature must hold one step count per temperature (2), got 1",
        ),
    ],
)
def test_an_argument_refused_by_one_process_is_named_on_the_others(
    out_dir, changes, argument, message
):
    outcome = outcome_of(lambda: sweep([2.0, 2.5], out_dir, **(changes if rank == ODD else {})))
    if rank == ODD:
        ok = outcome == ("ValueError", f"run_parallel_metropolis: {message}") or (
            outcome is not None and outcome[0] == "ValueError" and message in outcome[1]
        )
    else:
        ok = outcome == (
            "RuntimeError",
            f"run_parallel_metropolis: process {ODD} refused its "
            f"argument {argument} and raised the cause",
        )
    agree(ok, f"{argument}: {outcome}")
    # The job goes on: the next sweep runs on every process.
    agree(len(sweep([2.0] * size, out_dir, N_steps=2)) == 1, "a sweep after the refusal")

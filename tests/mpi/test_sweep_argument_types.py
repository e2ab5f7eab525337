"""An argument of the wrong type on one process of a job: that process raises TypeError,
every other one a RuntimeError naming it, and none is left waiting in the sweep. Run under
mpirun -n 2, 3 and 4, like the other tests of this folder."""

import faulthandler
import os

import pytest
from mpi4py import MPI

from _ferrosim import run_parallel_metropolis

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()
ODD = size - 1


@pytest.fixture(autouse=True)
def hang_guard():
    # A process left waiting in a collective ends the job with its traceback.
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def out_dir(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("types")) if rank == 0 else None
    return comm.bcast(path)


def agree(ok, what):
    verdicts = comm.allgather(bool(ok))
    assert all(verdicts), (
        f"{what}: failed on processes {[r for r, v in enumerate(verdicts) if not v]}"
    )


def outcome_of(call):
    try:
        call()
    except Exception as error:
        return type(error).__name__, str(error)
    return None


@pytest.mark.parametrize(
    "argument, odd",
    [
        ("output_dir", None),  # a node-local scratch variable unset on one node
        ("output_dir", 3),
        ("L", 8.0),
        ("L", 2**31),
        ("seed_base", -1),
        ("N_steps", "100"),
        ("temps", "2.0"),
        ("temps", [2.0, None]),
        ("use_wolff", "yes"),
        ("save_all_configs", [1]),
        ("N_steps_per_temperature", [2, 2.0]),
    ],
)
def test_a_wrong_type_on_one_process_is_named_on_the_others(out_dir, argument, odd):
    valid = dict(
        temps=[2.0, 2.5],
        L=4,
        N_steps=2,
        equ_N=0,
        snapshot_interval=1,
        seed_base=3,
        output_dir=os.path.join(out_dir, argument),
        use_wolff=False,
        save_all_configs=False,
    )
    args = dict(valid, **({argument: odd} if rank == ODD else {}))
    outcome = outcome_of(lambda: run_parallel_metropolis(**args))
    if rank == ODD:
        ok = (
            outcome is not None
            and outcome[0] == "TypeError"
            and "incompatible function arguments" in outcome[1]
            and f"'{argument}'" in outcome[1]
        )
    else:
        ok = outcome == (
            "RuntimeError",
            f"run_parallel_metropolis: process {ODD} refused its argument {argument} and "
            "raised the cause",
        )
    agree(ok, f"{argument}={odd!r}: {outcome}")
    agree(not os.path.exists(valid["output_dir"]), "nothing was made")
    # The job goes on: the next sweep runs on every process.
    after = dict(valid, temps=[2.0] * size, output_dir=os.path.join(out_dir, "next"))
    agree(len(run_parallel_metropolis(**after)) == 1, "a sweep after the refusal")

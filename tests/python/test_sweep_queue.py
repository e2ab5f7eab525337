"""The job-wide queue of temperatures: whichever thread of whichever process is free takes
the next temperature, yet every process returns exactly the records of its own block, bit
for bit those of the fixed blocks, on every layout of processes x threads and with either
progress counter; and a temperature that fails on a process outside its owner's block is
raised by the owner, whose block it is, as with the fixed blocks."""

import random

import pytest

from ferrosim_testing.job_checks import drawings, drawings_per_sweep, files_under, filled_cells
from ferrosim_testing.mpi_jobs import MPIRUN, error_of, run_job, sweep_args
from ferrosim_testing.record_bits import bits
from ferrosim_testing.sanitizers import UNDER_SANITIZER

pytestmark = pytest.mark.skipif(MPIRUN is None, reason="needs mpirun")

NO_WINDOW = {"OMPI_MCA_osc": "sm"}  # the message counter (see test_counter_fallback.py)

# Many small temperatures in a shuffled order, whose runs cost from a few spins to the
# whole lattice per Wolff cluster, so that the threads finish at scattered times and take
# the next index from each other in every order.
_shuffle = random.Random(31)
SPREAD = [round(0.5 + 0.125 * i, 3) for i in range(40)]
_shuffle.shuffle(SPREAD)


def sweeps_into(out, schedule):
    return [
        sweep_args(SPREAD, out / "metropolis", L=4, N_steps=40, equ_N=64, schedule=schedule),
        sweep_args(
            SPREAD,
            out / "wolff",
            L=8,
            N_steps=60,
            use_wolff=True,
            save_all_configs=True,
            snapshot_interval=20,
            schedule=schedule,
        ),
        sweep_args(SPREAD[:3], out / "few", schedule=schedule),
    ]


@pytest.fixture(scope="module")
def one_process(tmp_path_factory):
    """The records of one process and one thread with fixed blocks, per sweep."""
    tmp = tmp_path_factory.mktemp("reference")
    outcomes, _ = run_job(tmp, 1, sweeps_into(tmp / "out", "static"), threads=1)
    return [bits(sweep["records"]) for sweep in outcomes[0]], files_under(tmp / "out")


LAYOUTS = [(p, t) for p in (1, 2, 3, 4) for t in (1, 2, 3)]


@pytest.mark.parametrize(
    "counter",
    [pytest.param({}, id="window"), pytest.param(NO_WINDOW, id="messages")],
)
@pytest.mark.parametrize("processes, threads", LAYOUTS, ids=[f"{p}x{t}" for p, t in LAYOUTS])
def test_every_process_returns_its_block_as_the_fixed_blocks_do(
    tmp_path, one_process, processes, threads, counter
):
    if processes == 1 and counter:
        pytest.skip("one process has no counter between processes")
    reference, reference_files = one_process
    static_out, queue_out = tmp_path / "static", tmp_path / "queue"
    sweeps = sweeps_into(static_out, "static") + sweeps_into(queue_out, "queue")
    outcomes, stdouts = run_job(tmp_path, processes, sweeps, threads=threads, env=counter)
    per_sweep = len(reference)
    for rank, outcome in enumerate(outcomes):
        static = [bits(sweep["records"]) for sweep in outcome[:per_sweep]]
        queued = [bits(sweep["records"]) for sweep in outcome[per_sweep:]]
        # Each process's own list: its block, in block order, bit for bit.
        assert queued == static, rank
    for s in range(per_sweep):
        joined = [r for outcome in outcomes for r in bits(outcome[per_sweep + s]["records"])]
        assert joined == reference[s], s
    # The snapshots of the runs, wherever they ran, are those of one process.
    assert files_under(queue_out) == reference_files
    if counter and processes > 1:
        # Process 0 of a message counter draws every report of the job, the last one
        # ending the finished line: each temperature reported once, none twice, none lost.
        lines = drawings(stdouts[0])
        sizes = [len(sweep["temps"]) for sweep in sweeps]
        assert len(lines) == sum(drawings_per_sweep(n) for n in sizes)
        for n in sizes:
            count = drawings_per_sweep(n)
            mine, lines = lines[:count], lines[count:]
            fills = [filled_cells(line) for line in mine]
            assert fills == sorted(fills) and fills[-1] == 50, mine
            assert mine[-1].endswith("\n"), mine


@pytest.mark.skipif(UNDER_SANITIZER, reason="address-space limits do not apply under a sanitizer")
@pytest.mark.parametrize(
    "counter",
    [pytest.param({}, id="window"), pytest.param(NO_WINDOW, id="messages")],
)
def test_a_temperature_failing_outside_its_owners_block_is_raised_by_the_owner(tmp_path, counter):
    # Process 1 may add only 64 MB to its address space, so every lattice of about 400 MB
    # fails there at once, while process 0 takes a second or so for each. Process 1 thus
    # takes the next index as process 0 starts its first, and the lowest failed index is 0
    # or 1, both in process 0's block (0 .. 2 of five).
    temps = [2.0, 2.25, 2.5, 2.75, 3.0]
    failing = sweep_args(temps, tmp_path / "out", L=2048, N_steps=3, equ_N=0)
    sweeps = [sweep_args([2.0], tmp_path / "ok"), failing, sweep_args([2.0], tmp_path / "ok")]
    options = {"memory_cap_rank": 1, "memory_cap_sweep": 1, "memory_headroom_mb": 64}
    outcomes, (stdout, _) = run_job(tmp_path, 2, sweeps, env=counter, threads=1, **options)
    # Both processes raise in the failing sweep and run no further one.
    assert all(len(o) == 2 and "records" in o[0] for o in outcomes)
    (type0, message0), (type1, message1) = error_of(outcomes[0]), error_of(outcomes[1])
    assert type0 == "MemoryError", message0
    assert type1 == "RuntimeError"
    index = int(message1.split("(index ")[1].split(")")[0])
    assert index in (0, 1)
    assert message1 == (
        f"run_parallel_metropolis: temperature {temps[index]:g} (index {index}) failed on "
        "process 0, which raised the cause"
    )
    # Only process 0's runs finished; the line shows them and ends.
    finished = filled_cells(stdout.split("\r")[-1])
    assert stdout.endswith("\n") and finished < 50

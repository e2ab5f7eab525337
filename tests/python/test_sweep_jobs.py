"""Whole MPI jobs started with mpirun: records that do not depend on the layout of processes
and threads, and failures that every process must report, none of them hanging."""

import numpy as np
import pytest

from ferrosim_testing.mpi_jobs import MPIRUN, error_of, last_drawn_line, run_job, sweep_args
from ferrosim_testing.sanitizers import UNDER_SANITIZER


@pytest.mark.skipif(MPIRUN is None, reason="needs mpirun")
def test_records_do_not_depend_on_processes_or_threads(tmp_path):
    temps = [1.5 + 0.1 * i for i in range(11)]
    # The last sweep's lattices are large enough for the transforms of the correlation
    # function to take their general code paths, so that its bits are held to the layout.
    sweeps = [
        sweep_args(temps, tmp_path),
        sweep_args(temps, tmp_path, use_wolff=True),
        sweep_args(temps, tmp_path, L=64, N_steps=20, use_wolff=True),
    ]
    reference = None
    for nprocs, threads in [(1, 1), (1, 2), (1, 3), (2, 1), (2, 3), (3, 2), (4, 1), (4, 3)]:
        outcomes, _ = run_job(tmp_path, nprocs, sweeps, threads=threads)
        per_sweep = []
        for s in range(len(sweeps)):
            blocks = [outcomes[r][s]["records"] for r in range(nprocs)]
            # The first 11 mod nprocs processes take one temperature more.
            q, extra = divmod(len(temps), nprocs)
            assert [len(b) for b in blocks] == [q + (r < extra) for r in range(nprocs)]
            per_sweep.append([record for block in blocks for record in block])
        assert [r["T"] for r in per_sweep[0]] == temps
        if reference is None:
            reference = per_sweep
        else:
            assert per_sweep == reference, (nprocs, threads)  # exact floats
    assert reference[0] != reference[1]


@pytest.mark.skipif(MPIRUN is None, reason="needs mpirun")
@pytest.mark.parametrize(
    "case",
    [
        "lattice directory",
        "temperature directory",
        "two temperature directories",
        "snapshot file",
        pytest.param(
            "memory",
            marks=pytest.mark.skipif(UNDER_SANITIZER, reason="needs a capped address space"),
        ),
    ],
)
def test_failures_are_raised_on_every_process(tmp_path, case):
    temps = [1.0, 1.5, 2.0, 2.5]  # process 0 takes indices 0 and 1, process 1 takes 2 and 3
    out = tmp_path / "out"
    lattice = out / "L_6"
    options = {}
    L = 6
    if case == "lattice directory":
        out.write_text("a file where the output directory should be")
    else:
        lattice.mkdir(parents=True)
    if case in ("temperature directory", "two temperature directories"):
        (lattice / "T_2.000").write_text("not a directory")
    if case == "two temperature directories":
        (lattice / "T_1.500").write_text("not a directory")
    if case == "snapshot file":
        (lattice / "T_2.500" / "step_0.npy").mkdir(parents=True)
    if case == "memory":
        L = 2048  # about 400 MB per lattice; process 1 may add only 64 MB to its address space
        options = {"memory_cap_rank": 1, "memory_cap_sweep": 1, "memory_headroom_mb": 64}
        temps = [2.0, 2.0]
    args = sweep_args(temps, out, L=L, save_all_configs=case != "memory", N_steps=3, equ_N=0)
    if case == "memory":
        # Only process 1 fails, so the fixed blocks decide which temperature does.
        args["schedule"] = "static"
    # A first sweep that succeeds, then the failing one, then one that must not run.
    sweeps = [sweep_args([2.0], tmp_path / "ok"), args, sweep_args([2.0], tmp_path / "ok")]
    outcomes, (stdout, other_stdout) = run_job(tmp_path, 2, sweeps, timeout=300, **options)
    assert other_stdout == ""
    assert all(len(o) == 2 and "records" in o[0] for o in outcomes)
    (type0, message0), (type1, message1) = error_of(outcomes[0]), error_of(outcomes[1])

    if case == "lattice directory":
        assert type0 == "RuntimeError" and "L_6" in message0 and "Not a directory" in message0
        assert type1 == "RuntimeError"
        assert "process 0 could not create the lattice directory" in message1
        return
    if case == "two temperature directories":
        # The lowest failed index decides: 1, on process 0.
        assert type0 == "RuntimeError" and "T_1.500" in message0
        assert type1 == "RuntimeError"
        assert "temperature 1.5 (index 1) failed on process 0" in message1
    elif case == "memory":
        assert type1 == "MemoryError"
        assert type0 == "RuntimeError"
        assert "temperature 2 (index 1) failed on process 1" in message0
    else:
        index, text = (2, "T_2.000") if case == "temperature directory" else (3, "step_0.npy")
        assert type1 == "RuntimeError" and text in message1
        assert type0 == "RuntimeError"
        assert f"(index {index}) failed on process 1" in message0
    # The temperatures that did not fail were counted, and the line still ends.
    finished = len(temps) - (2 if case == "two temperature directories" else 1)
    assert stdout.endswith("\n") and "\x1b" not in stdout
    assert last_drawn_line(stdout).split("]")[0].count("=") == finished * 50 // len(temps)


@pytest.mark.skipif(MPIRUN is None, reason="needs mpirun")
@pytest.mark.parametrize(
    "options, env, changes, expected",
    [
        ({"mpi": "none"}, {}, {}, ("RuntimeError", "MPI is not initialised")),
        ({"mpi": "finalized"}, {}, {}, ("RuntimeError", "already been finalised")),
        (
            {"thread_level": "funneled"},
            {},
            {},
            ("RuntimeError", "initialised with MPI_THREAD_FUNNELED"),
        ),
        (
            {"thread_level": "single"},
            {},
            {},
            ("RuntimeError", "initialised with MPI_THREAD_SINGLE"),
        ),
        ({}, {}, {"L": 0}, ("ValueError", "L must be between 1 and 23170, got 0")),
        ({}, {}, {"L": 23171}, ("ValueError", "L must be between 1 and 23170, got 23171")),
        (
            {},
            {},
            {"snapshot_interval": 0, "save_all_configs": True},
            ("ValueError", "snapshot_interval must be at least 1"),
        ),
    ],
)
def test_unusable_mpi_or_arguments_raise_on_every_process(
    tmp_path, options, env, changes, expected
):
    out = tmp_path / "out"
    outcomes, _ = run_job(
        tmp_path, 2, [sweep_args([2.0, 2.5, 3.0], out, **changes)], env=env, timeout=300, **options
    )
    for outcome in outcomes:
        kind, message = error_of(outcome)
        assert kind == expected[0] and expected[1] in message, message
    # Refused before the lattice directory would be made.
    if not env:
        assert not out.exists()


@pytest.mark.skipif(MPIRUN is None, reason="needs mpirun")
def test_message_says_what_to_do_without_mpi(tmp_path):
    outcomes, _ = run_job(tmp_path, 1, [sweep_args([2.0], tmp_path)], mpi="none", timeout=300)
    assert "from mpi4py import MPI" in error_of(outcomes[0])[1]


@pytest.mark.skipif(MPIRUN is None, reason="needs mpirun")
@pytest.mark.parametrize("nprocs", [2, 3])
def test_an_interrupted_process_stops_the_whole_sweep(tmp_path, nprocs):
    # Half a minute of work per temperature on a fast machine, unless every process stops
    # its runs at their next update unit.
    temps = [2.0 + 0.25 * i for i in range(2 * nprocs)]
    args = sweep_args(
        temps,
        tmp_path / "out",
        L=32,
        N_steps=1_000_000,
        equ_N=0,
        save_all_configs=True,
        snapshot_interval=500,
    )
    # Process 1 is interrupted once it has written a snapshot, however slow the machine.
    outcomes, stdouts = run_job(
        tmp_path, nprocs, [args], threads=2, interrupt_rank=1, interrupt_after_snapshot=True
    )
    assert error_of(outcomes[1]) == ("KeyboardInterrupt", "")
    for rank in {0, nprocs - 1} - {1}:
        assert error_of(outcomes[rank]) == (
            "SweepInterrupted",
            "run_parallel_metropolis: process 1 was interrupted and raised the cause; "
            "the sweep stopped",
        )
    # Process 0's final line shows what the job finished: nothing.
    last = last_drawn_line(stdouts[0])
    assert last.endswith("\n") and last.startswith("[>  "), last
    # Every snapshot written is whole.
    snapshots = list((tmp_path / "out").rglob("step_*.npy"))
    assert snapshots and all(np.load(path).shape == (32, 32) for path in snapshots)


@pytest.mark.skipif(MPIRUN is None, reason="needs mpirun")
def test_ctrl_c_on_mpirun_reaches_every_process(tmp_path):
    # mpirun ends its processes with SIGTERM, which this program turns into KeyboardInterrupt.
    # It follows with SIGKILL after odls_base_sigkill_timeout seconds, 1 by default, which a
    # loaded machine can miss. Here the processes get 10 s (mpirun then waits twice that
    # before it exits, whenever its processes end), and each waits 1.5 s before it writes
    # what it saw, longer than the default would allow.
    args = sweep_args([2.0] * 4, tmp_path / "out", L=32, N_steps=1_000_000, equ_N=0)
    outcomes, _ = run_job(
        tmp_path,
        2,
        [args],
        threads=2,
        mpirun_options=("--mca", "odls_base_sigkill_timeout", "10"),
        sigterm_interrupts=True,
        outcome_delay=1.5,
        interrupt_mpirun_once=tmp_path / "out" / "L_32",
    )
    assert [error_of(outcome) for outcome in outcomes] == [("KeyboardInterrupt", "")] * 2

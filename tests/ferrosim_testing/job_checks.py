"""Sweep jobs that the counter tests run on different launches (one host with or without
a one-sided window, two hosts), and what they compare: the records joined in rank order,
the snapshot files, and the progress line of process 0."""

import re
from pathlib import Path

from ferrosim_testing.mpi_jobs import error_of, last_drawn_line, run_job, sweep_args

TIME_FIELD = re.compile(r"\[\d\d+m:\d\ds<\d\d+m:\d\ds\]")
TEMPS = [1.5 + 0.1 * i for i in range(11)]
# Temperatures per sweep of sweeps_into.
SWEEP_SIZES = [len(TEMPS), len(TEMPS), 0, 3]


def sweeps_into(out):
    # Both algorithms with snapshots; an empty list and one with fewer temperatures than
    # processes, so that processes without work still take part.
    return [
        sweep_args(TEMPS, out / "metropolis", save_all_configs=True, snapshot_interval=7),
        sweep_args(
            TEMPS, out / "wolff", use_wolff=True, save_all_configs=True, snapshot_interval=7
        ),
        sweep_args([], out / "none"),
        sweep_args([2.0, 2.5, 3.0], out / "three"),
    ]


def files_under(directory):
    """Relative path -> bytes of every file below directory, None for a directory."""
    root = Path(directory)
    return {
        str(path.relative_to(root)): path.read_bytes() if path.is_file() else None
        for path in sorted(root.rglob("*"))
    }


def drawings(stdout):
    """The lines drawn, in order, without their times (which depend on the machine)."""
    return [TIME_FIELD.sub("[time]", line) for line in stdout.split("\r")[1:]]


def filled_cells(line):
    return line.split("]")[0].count("=")


def sweep_job(tmp_path, name, nprocs, **job):
    """Runs sweeps_into on nprocs processes: what must not depend on the launch, the
    per-rank outcomes, and process 0's standard output."""
    out = tmp_path / name
    outcomes, stdouts = run_job(tmp_path, nprocs, sweeps_into(out), **job)
    assert all(stdout == "" for stdout in stdouts[1:])
    result = {
        "records": [
            [record for outcome in outcomes for record in outcome[s]["records"]]
            for s in range(len(SWEEP_SIZES))
        ],
        "files": files_under(out),
        "finished lines": [line for line in drawings(stdouts[0]) if line.endswith("\n")],
    }
    return result, outcomes, stdouts[0]


def drawings_per_sweep(n):
    """Process 0 of a message counter draws every temperature finished anywhere in the job;
    the report that fills the bar ends its line, which is then drawn no more. A sweep
    without temperatures draws its finished line once."""
    return max(n, 1)


def check_drawn_per_sweep(stdout):
    """Every temperature of the job drawn once on process 0, the bar filling up in order and
    its finished line ended."""
    lines = drawings(stdout)
    assert len(lines) == sum(drawings_per_sweep(n) for n in SWEEP_SIZES), lines
    for n in SWEEP_SIZES:
        count = drawings_per_sweep(n)
        mine, lines = lines[:count], lines[count:]
        fills = [filled_cells(line) for line in mine]
        assert fills == sorted(fills) and fills[-1] == 50, mine
        assert mine[-1].endswith("\n") and not any(line.endswith("\n") for line in mine[:-1])


def check_failure_on_process_1(tmp_path, **job):
    """A temperature of process 1 fails in a 2-process job: both processes raise, and
    process 1's other report reaches process 0 before its final line. Returns the outcomes.

    That report comes well after process 0 has finished its own quick block (Wolff clusters
    of a few spins at T = 10, of most of the lattice at T = 1)."""
    temps = [10.0, 10.0, 2.0, 1.0]  # process 1 takes indices 2 and 3
    out = tmp_path / "out"
    (out / "L_48").mkdir(parents=True)
    (out / "L_48" / "T_2.000").write_text("not a directory")
    failing = sweep_args(
        temps,
        out,
        L=48,
        use_wolff=True,
        save_all_configs=True,
        N_steps=2000,
        snapshot_interval=10**6,
    )
    # A first sweep that succeeds shows where each process ran.
    sweeps = [sweep_args([2.0, 2.0], tmp_path / "ok"), failing]
    outcomes, (stdout, _) = run_job(tmp_path, 2, sweeps, **job)
    (type0, message0), (type1, message1) = error_of(outcomes[0]), error_of(outcomes[1])
    assert type1 == "RuntimeError" and "T_2.000" in message1
    assert type0 == "RuntimeError" and "(index 2) failed on process 1" in message0
    assert filled_cells(last_drawn_line(stdout)) == 3 * 50 // 4
    return outcomes

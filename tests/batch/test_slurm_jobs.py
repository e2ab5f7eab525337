"""Jobs under a real batch system, the one-node Slurm that one_node_slurm.sh brings up: MPI
processes started by srun through PMIx, and a demonstration campaign cut by its time limit's
warning signal and finished by a second submission of the same batch script."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

from ferrosim_testing.mpi_jobs import MPIRUN

ROOT = Path(__file__).resolve().parents[2]
SWEEP_EXAMPLE = ROOT / "examples" / "sweep_mpi.py"
DEMO = ROOT / "examples" / "demo.py"

pytestmark = pytest.mark.skipif(
    not (os.environ.get("SLURM_CONF") and os.environ.get("FERROSIM_SLURM_CPUS")),
    reason="the cluster is brought up by tests/batch/one_node_slurm.sh",
)

JOB_ENV = {
    **os.environ,
    "OMP_NUM_THREADS": "1",
    "NO_COLOR": "1",
    "OMPI_ALLOW_RUN_AS_ROOT": "1",
    "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
}
# The campaign's simulation time is the only part of records.json that differs between two
# runs of one command.
# The parameters' timings: the simulation's seconds and each stage's and size's CPU seconds.
TIMINGS = re.compile(rb'("(?:simulation_)?seconds": )[0-9.eE+-]+')


def printed_lines(stdout: str) -> list[str]:
    """What a job printed, without the progress line's redrawings."""
    return [line for line in re.split(r"[\r\n]", stdout) if line and not line.startswith("[")]


def test_srun_through_pmix_runs_the_sweep_example_as_mpirun_does() -> None:
    launches = {
        "srun": ["srun", "--mpi=pmix", "-n", "2"],
        "mpirun": [MPIRUN, "--oversubscribe", "-n", "2"],
    }
    tables = {}
    for name, launch in launches.items():
        done = subprocess.run(
            [*launch, sys.executable, str(SWEEP_EXAMPLE)],
            env=JOB_ENV,
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert done.returncode == 0, f"{name}:\n{done.stdout}\n{done.stderr}"
        tables[name] = printed_lines(done.stdout)
    assert "2 processes" in tables["mpirun"][0]
    assert len(tables["mpirun"]) == 2 + 7  # header, column names, one row per temperature
    assert tables["srun"] == tables["mpirun"]


# A campaign that outlasts the first job (stopped at most 40 s after it starts, below) also
# on a quiet machine: on two processes of a busy one it took 170 s. Its first calls (L = 8)
# take a second or two each, so the first job journals some before its warning signal.
CAMPAIGN = ("--quick", "--steps", "200000", "--no-figures", "--no-snapshots")
# slurmctld looks at time limits every 30 s and sends the warning signal at the first look
# after the limit minus (warning + 30 s): for a one-minute job with a warning of 20 s, 10 to
# 40 s after it starts. Without "B:" the signal goes to the processes srun started (SIGCONT,
# SIGTERM), not to the batch shell: srun given a SIGTERM would end them with SIGKILL.
BATCH_SCRIPT = """#!/bin/bash
#SBATCH --nodes=1
#SBATCH --ntasks=2
#SBATCH --signal=TERM@20
export OMP_NUM_THREADS=1 NO_COLOR=1
srun --mpi=pmix {python} {demo} {options} -o "$1"
"""


def scheduler(*command: str) -> str:
    done = subprocess.run(command, env=JOB_ENV, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, f"{' '.join(command)}:\n{done.stdout}{done.stderr}"
    return done.stdout


def submit(script: Path, folder: Path, minutes: int) -> str:
    return scheduler(
        "sbatch", "--parsable", f"--time={minutes}", f"--output={folder}.%j.log",
        str(script), str(folder),
    ).strip().split(";")[0]  # fmt: skip


def job_fields(job: str) -> dict[str, str]:
    line = scheduler("scontrol", "-o", "show", "job", job)
    return dict(re.findall(r"(\w+)=(\S*)", line))


def wait_until_ended(job: str, seconds: float) -> dict[str, str]:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        fields = job_fields(job)
        if fields["JobState"] not in ("PENDING", "RUNNING", "CONFIGURING", "COMPLETING"):
            return fields
        time.sleep(1)
    scheduler("scancel", job)
    raise AssertionError(f"job {job} did not end within {seconds} s: {job_fields(job)}")


def processes_naming(path: Path) -> list[int]:
    """Processes whose command line names the path: what a job left running."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and str(path).encode() in (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
        except OSError:
            pass
    return found


def job_log(folder: Path, job: str) -> str:
    return Path(f"{folder}.{job}.log").read_text(errors="replace")


def seconds_run(fields: dict[str, str]) -> float:
    start, end = (
        time.mktime(time.strptime(fields[key], "%Y-%m-%dT%H:%M:%S"))
        for key in ("StartTime", "EndTime")
    )
    return end - start


def test_a_campaign_cut_at_its_time_limit_finishes_in_a_second_job(tmp_path: Path) -> None:
    script = tmp_path / "campaign.sh"
    script.write_text(
        BATCH_SCRIPT.format(python=sys.executable, demo=DEMO, options=" ".join(CAMPAIGN))
    )
    cut, reference = tmp_path / "cut", tmp_path / "reference"
    # The uninterrupted run of the same script, beside the first part when the node has the
    # CPUs for both.
    first = submit(script, cut, minutes=1)
    whole = submit(script, reference, minutes=10)

    ended = wait_until_ended(first, 180)
    log = job_log(cut, first)
    print(f"first job: {ended['JobState']} after {seconds_run(ended):.0f} s")
    assert ended["JobState"] != "TIMEOUT", "the warning signal did not stop it\n" + log
    assert "run the same command again to continue" in log, log
    journaled = sorted((cut / "journal").glob("call_*.json"))
    assert journaled and (cut / "journal" / "options.json").is_file(), log
    assert not (cut / "records.json").exists(), "the campaign was not cut\n" + log
    assert processes_naming(cut) == [], "processes of the first job run on"
    kept = {path.name: path.read_bytes() for path in journaled}

    second = submit(script, cut, minutes=10)
    ended = wait_until_ended(second, 660)
    log = job_log(cut, second)
    assert ended["JobState"] == "COMPLETED", log
    calls = sorted((cut / "journal").glob("call_*.json"))
    assert len(calls) > len(kept)
    # What the first job journaled was kept as it was, and not run again.
    assert {name: (cut / "journal" / name).read_bytes() for name in kept} == kept

    ended = wait_until_ended(whole, 660)
    assert ended["JobState"] == "COMPLETED", job_log(reference, whole)
    print(f"uninterrupted job: {seconds_run(ended):.0f} s, {len(calls)} calls, "
          f"{len(kept)} of them journaled by the first job")  # fmt: skip
    resumed_records = (cut / "records.json").read_bytes()
    records = (reference / "records.json").read_bytes()
    assert TIMINGS.sub(rb"\1 0", resumed_records) == TIMINGS.sub(rb"\1 0", records)
    assert (cut / "results.csv").read_bytes() == (reference / "results.csv").read_bytes()

"""Checkpoint folders of sweep jobs: a sweep killed at any moment (SIGKILL of one process,
SIGTERM to mpirun) and run again with the same folder, on another layout of processes and
threads, returns the records and leaves the snapshot files of the call left alone, bit for
bit. The files of one folder, one process at a time, are tests/python/test_checkpoint_files.py."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from mpi4py import MPI  # noqa: F401  (initialises MPI)

from ferrosim_testing.file_digests import files_under
from ferrosim_testing.mpi_jobs import MPIRUN

JOB = Path(__file__).resolve().parent / "jobs" / "checkpoint_job.py"
needs_mpirun = pytest.mark.skipif(MPIRUN is None, reason="needs mpirun")


def start_job(tmp, nprocs, sweep, threads):
    out = Path(tmp)
    out.mkdir(parents=True, exist_ok=True)
    spec = out / "job.json"
    spec.write_text(json.dumps({"sweep": sweep, "out": str(out)}))
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    command = [
        MPIRUN,
        "--oversubscribe",
        "--bind-to",
        "none",
        "-n",
        str(nprocs),
        "-x",
        f"OMP_NUM_THREADS={threads}",
        sys.executable,
        str(JOB),
        str(spec),
    ]
    proc = subprocess.Popen(
        command,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    return proc, out


def finish(proc, timeout=300):
    try:
        return proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail("the job did not finish in time")


def outcomes_of(out, nprocs):
    return [json.loads((out / f"rank{r}.json").read_text()) for r in range(nprocs)]


def run_job(tmp, nprocs, sweep, threads):
    proc, out = start_job(tmp, nprocs, sweep, threads)
    stdout, stderr = finish(proc)
    assert proc.returncode == 0, stdout + stderr
    outcomes = outcomes_of(out, nprocs)
    assert all("records" in o for o in outcomes), outcomes
    return [record for o in outcomes for record in o["records"]], stderr


def wait_for(condition, proc):
    while not condition():
        assert proc.poll() is None, "the job ended before the moment came"
        time.sleep(0.002)


def the_sweep(output_dir, checkpoint_dir=None, **changes):
    args = dict(
        temps=[1.8, 2.1, 2.3, 2.5, 2.8, 3.2],
        L=32,
        N_steps=6000,
        equ_N=40000,
        snapshot_interval=1000,
        seed_base=3,
        output_dir=str(output_dir),
        use_wolff=False,
        save_all_configs=True,
    )
    args.update(changes)
    if checkpoint_dir is not None:
        args.update(checkpoint_dir=str(checkpoint_dir), checkpoint_seconds=0.05)
    return args


# The update, the lattice, and layouts of (processes, threads): the killed call's and the
# resumed one's. Two temperatures on four threads of one process leave two spare threads,
# which measure the runs' steps (the second measurement thread); one thread has none.
SWEEPS = {
    "metropolis": dict(),
    "wolff": dict(use_wolff=True, N_steps=20000, snapshot_interval=4000, wolff_equ_sweeps=20.0),
    "metropolis_second_thread": dict(temps=[2.2, 2.4], L=128, N_steps=600, snapshot_interval=100),
    "wolff_second_thread": dict(
        temps=[2.2, 2.4], L=128, N_steps=3000, snapshot_interval=500, use_wolff=True
    ),
}
LAYOUTS = {
    "metropolis": ((2, 2), (3, 1)),
    "wolff": ((3, 1), (1, 4)),
    "metropolis_second_thread": ((1, 4), (2, 1)),
    "wolff_second_thread": ((1, 4), (1, 1)),
}


@pytest.fixture(scope="module")
def references(tmp_path_factory):
    """Per sweep: the records and files of one process and one thread, uninterrupted."""
    if MPIRUN is None:
        pytest.skip("needs mpirun")
    found = {}
    for name, changes in SWEEPS.items():
        tmp = tmp_path_factory.mktemp(name)
        records, _ = run_job(tmp / "job", 1, the_sweep(tmp / "out", **changes), threads=1)
        found[name] = (records, files_under(tmp / "out"))
    return found


def moment(name, folder):
    """When to kill: once a running state is on disk, once a record is, or once two are."""

    def has(prefix, count):
        return lambda: len(list(folder.glob(prefix + "*.state"))) >= count

    return {"state": has("run-", 1), "record": has("record-", 1), "records": has("record-", 2)}[
        name
    ]


@needs_mpirun
@pytest.mark.parametrize("when", ["state", "record", "records"])
@pytest.mark.parametrize("name", list(SWEEPS))
def test_a_sweep_killed_and_resumed_on_another_layout_equals_the_uninterrupted_one(
    tmp_path, references, name, when
):
    (procs, threads), (procs_after, threads_after) = LAYOUTS[name]
    folder = tmp_path / "checkpoints"
    sweep = the_sweep(tmp_path / "out", folder, **SWEEPS[name])
    proc, out = start_job(tmp_path / "killed", procs, sweep, threads)
    wait_for(moment(when, folder), proc)
    # SIGKILL of the last process: nothing of it runs any more, not even a handler.
    victim = procs - 1
    wait_for(lambda: (out / f"pid{victim}").exists(), proc)
    os.kill(int((out / f"pid{victim}").read_text()), signal.SIGKILL)
    finish(proc)

    records, _ = run_job(tmp_path / "resumed", procs_after, sweep, threads_after)
    expected_records, expected_files = references[name]
    assert records == expected_records
    assert files_under(tmp_path / "out") == expected_files
    # Every temperature finished: only the manifest and the records stay.
    assert sorted(p.name for p in folder.iterdir()) == sorted(
        ["sweep.state"] + [f"record-{i}.state" for i in range(len(sweep["temps"]))]
    )


@needs_mpirun
@pytest.mark.parametrize("name", ["metropolis", "wolff_second_thread"])
def test_sigterm_to_mpirun_writes_every_running_state_before_the_sweep_raises(
    tmp_path, references, name
):
    (procs, threads), (procs_after, threads_after) = LAYOUTS[name]
    folder = tmp_path / "checkpoints"
    sweep = the_sweep(tmp_path / "out", folder, **SWEEPS[name])
    # No periodic states: whatever running state is on disk was written at the stop.
    sweep["checkpoint_seconds"] = 1e6
    temps = sweep["temps"]
    first_snapshots = [
        tmp_path
        / "out"
        / f"L_{sweep['L']}"
        / f"T_{T:.3f}"
        / f"step_{sweep['snapshot_interval']}.npy"
        for T in temps[: procs * threads]
    ]
    proc, out = start_job(tmp_path / "stopped", procs, sweep, threads)
    # Once as many temperatures as the job has threads have measured a while.
    wait_for(lambda: all(p.exists() for p in first_snapshots), proc)
    proc.send_signal(signal.SIGTERM)
    finish(proc)
    outcomes = outcomes_of(out, procs)
    if any("error" in o for o in outcomes):
        assert {tuple(o["error"]) for o in outcomes if "error" in o} <= {("SystemExit", "143")}
        # Every temperature that had begun is finished or has its state.
        for index in range(len(first_snapshots)):
            assert (folder / f"record-{index}.state").exists() or (
                folder / f"run-{index}.state"
            ).exists(), index
    records, _ = run_job(tmp_path / "resumed", procs_after, sweep, threads_after)
    expected_records, expected_files = references[name]
    assert records == expected_records
    assert files_under(tmp_path / "out") == expected_files

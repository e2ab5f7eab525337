"""A signal to one process of a sweep, whatever that process is doing: computing, done
with its share and waiting for the others, or without any temperature at all. It raises
KeyboardInterrupt, every other process a RuntimeError naming it, in every sweep of a row,
with either progress counter and for SIGINT as for a SIGTERM that the program turns into
KeyboardInterrupt. Every sweep here would run for a minute or more if it were not stopped."""

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from ferrosim_testing.mpi_jobs import MPIRUN

pytestmark = pytest.mark.skipif(MPIRUN is None, reason="needs mpirun")

JOB = Path(__file__).parent / "jobs" / "signal_job.py"
NO_WINDOW = {"OMPI_MCA_osc": "sm"}  # the message counter (see test_counter_fallback.py)


def run_signal_job(tmp_path, nprocs, threads, sweep, rounds, env=None, **job):
    out = tmp_path / "job"
    out.mkdir()
    spec = out / "job.json"
    sweep = dict(output_dir=str(tmp_path / "sweeps"), equ_N=0, seed_base=1, **sweep)
    spec.write_text(json.dumps({"out": str(out), "sweep": sweep, "rounds": rounds, **job}))
    environment = dict(
        os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1", **(env or {})
    )
    command = [MPIRUN, "--oversubscribe", "--bind-to", "none", "-n", str(nprocs)]
    command += ["-x", f"OMP_NUM_THREADS={threads}", sys.executable, str(JOB), str(spec)]
    proc = subprocess.Popen(
        command,
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        stdout, stderr = proc.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.communicate()
        pytest.fail("the job did not finish within 600 s")
    reports = []
    for r in range(nprocs):
        path = out / f"rank{r}.json"
        assert path.exists(), f"process {r} wrote nothing\n{stdout}\n{stderr}"
        reports.append(json.loads(path.read_text()))
    return reports


def check_every_round_stopped(reports, interrupted, rounds):
    expected = [
        ["KeyboardInterrupt", ""]
        if r == interrupted
        else [
            "SweepInterrupted",
            f"run_parallel_metropolis: process {interrupted} was interrupted and raised the "
            "cause; the sweep stopped",
        ]
        for r in range(len(reports))
    ]
    for round_number in range(rounds):
        seen = [report["outcomes"][round_number : round_number + 1] for report in reports]
        assert seen == [[e] for e in expected], (round_number, seen)
    # Each sweep stopped soon after its signal: unstopped, it would run for a minute.
    latencies = reports[interrupted]["latencies"]
    assert len(latencies) == rounds and max(latencies) < 20, latencies


LONG = dict(L=16, N_steps=10_000_000, snapshot_interval=1, use_wolff=False, save_all_configs=False)


@pytest.mark.parametrize("counter", [{}, NO_WINDOW], ids=["window", "messages"])
@pytest.mark.parametrize("signal_name", ["SIGINT", "SIGTERM"])
def test_a_process_without_temperatures_stops_every_sweep_of_a_row(tmp_path, counter, signal_name):
    # Three processes, two temperatures: process 2 has none and only waits for the others.
    reports = run_signal_job(
        tmp_path,
        3,
        1,
        dict(temps=[2.0, 2.0], **LONG),
        rounds=6,
        env=counter,
        interrupt_rank=2,
        signal=signal_name,
    )
    check_every_round_stopped(reports, 2, 6)


@pytest.mark.parametrize("counter", [{}, NO_WINDOW], ids=["window", "messages"])
def test_a_process_done_with_its_share_stops_the_others(tmp_path, counter):
    # Two processes, one thread each, three temperatures: process 1 has one and process 0
    # two, in turn. Process 1 is signalled at its last measurement, when process 0 has a
    # whole temperature still to go (its run of 2000000 steps lasts several seconds, a wide
    # margin for the watcher that sends the signal; one that came only after process 0 had
    # finished too would fall after the sweep's last agreement).
    steps = 2_000_000
    sweep = dict(
        temps=[2.0, 2.0, 3.0],
        L=16,
        N_steps=steps,
        snapshot_interval=steps - 1,
        use_wolff=False,
        save_all_configs=True,
        schedule="static",
    )
    reports = run_signal_job(
        tmp_path,
        2,
        1,
        sweep,
        rounds=1,
        env=counter,
        interrupt_rank=1,
        signal="SIGINT",
        trigger=f"L_16/T_3.000/step_{steps - 1}.npy",
    )
    check_every_round_stopped(reports, 1, 1)


def test_a_computing_process_stops_the_sweep_at_once(tmp_path):
    reports = run_signal_job(
        tmp_path,
        2,
        2,
        dict(temps=[2.0] * 4, **LONG),
        rounds=3,
        interrupt_rank=0,
        signal="SIGINT",
    )
    check_every_round_stopped(reports, 0, 3)

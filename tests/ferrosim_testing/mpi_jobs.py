"""MPI jobs of the sweep started with mpirun: the job script tests/python/jobs/sweep_job.py
runs a list of sweeps on every process and writes each process's outcomes and standard
output, which run_job() reads back."""

import itertools
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

JOB = Path(__file__).resolve().parents[1] / "python" / "jobs" / "sweep_job.py"
MPIRUN = shutil.which("mpirun")
_job_numbers = itertools.count()


def run_job(
    tmp_path,
    nprocs,
    sweeps,
    threads=None,
    env=None,
    timeout=300,
    launch=None,
    mpirun_options=(),
    interrupt_mpirun_once=None,
    **options,
):
    """Runs sweep_job.py on nprocs processes; returns per-rank outcomes and standard outputs.
    `launch` replaces the mpirun command (to start it elsewhere), `mpirun_options` add to it;
    mpirun gets SIGINT, as from Ctrl-C, once the path `interrupt_mpirun_once` exists."""
    out = tmp_path / f"job{next(_job_numbers)}"
    out.mkdir()
    spec = out / "job.json"
    spec.write_text(json.dumps({"sweeps": sweeps, "out": str(out), **options}))
    environment = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    environment.update(env or {})
    command = [
        *(launch or [MPIRUN]),
        "--oversubscribe",
        "--bind-to",
        "none",
        "-n",
        str(nprocs),
        *mpirun_options,
    ]
    if threads is not None:
        command += ["-x", f"OMP_NUM_THREADS={threads}"]
    command += [sys.executable, str(JOB), str(spec)]
    # A hang fails the test instead of stalling the suite. mpirun is stopped with SIGTERM,
    # which it passes on to its processes; a SIGKILL would leave them spinning in MPI.
    proc = subprocess.Popen(
        command,
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )

    def interrupt_mpirun():
        while not interrupt_mpirun_once.exists() and proc.poll() is None:
            time.sleep(0.001)
        proc.send_signal(signal.SIGINT)

    if interrupt_mpirun_once is not None:
        threading.Thread(target=interrupt_mpirun, daemon=True).start()
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.terminate()
        try:
            proc.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
        pytest.fail(f"the job did not finish within {timeout} s")
    missing = [r for r in range(nprocs) if not (out / f"rank{r}.json").exists()]
    assert not missing, f"ranks {missing} wrote nothing\n{stdout}\n{stderr}"
    outcomes = [json.loads((out / f"rank{r}.json").read_text())["outcomes"] for r in range(nprocs)]
    stdouts = [(out / f"stdout{r}.txt").read_bytes().decode() for r in range(nprocs)]
    return outcomes, stdouts


def sweep_args(temps, out, **changes):
    """The keyword arguments of one quick sweep into `out`, with `changes` made."""
    args = dict(
        temps=temps,
        L=6,
        N_steps=30,
        equ_N=100,
        snapshot_interval=1,
        seed_base=17,
        output_dir=str(out),
        use_wolff=False,
        save_all_configs=False,
    )
    args.update(changes)
    return args


def error_of(outcome):
    """(type name, message) of what the last sweep of a process's outcomes raised."""
    assert "error" in outcome[-1], outcome
    return tuple(outcome[-1]["error"])


def last_drawn_line(stdout):
    """The last drawing of the progress line in process 0's standard output."""
    return stdout.split("\r")[-1]

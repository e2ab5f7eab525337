"""A demonstration campaign under a real batch system: a one-node Slurm on localhost
(Debian's slurm-wlm and munge) ends a job at its one-minute time limit after a warning
signal; the journal survives, and a second submission of the same script finishes with
the records of an uninterrupted run.

Needs root (the daemons run as root) and the packages; skipped with the reason otherwise.
The daemons this test starts are stopped by their PIDs."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "demo.py"
DAEMONS = {name: shutil.which(name, path="/usr/sbin:/usr/bin") for name in
           ("munged", "slurmctld", "slurmd", "sbatch", "squeue", "sinfo", "srun")}  # fmt: skip
MPIRUN = shutil.which("mpirun")
# About a minute on two processes: the one-minute job is cut in the middle.
CAMPAIGN = ["--quick", "--sizes", "8", "16", "32", "--steps", "80000", "--no-figures",
            "--no-snapshots"]  # fmt: skip
TIMINGS = re.compile(rb'"(simulation_seconds|seconds)": [0-9.e+-]+')

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="the Slurm daemons of this test run as root"),
    pytest.mark.skipif(
        not all(DAEMONS.values()),
        reason="Slurm and munge are not installed (apt-get install slurm-wlm munge)",
    ),
    pytest.mark.skipif(MPIRUN is None, reason="mpirun is not on the PATH"),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.25)
    raise AssertionError(f"timed out waiting for {what}")


class Cluster:
    """munged, slurmctld and slurmd in a folder of their own."""

    def __init__(self, base):
        self.base = base
        self.processes = []
        self.env = dict(os.environ, SLURM_CONF=str(base / "slurm.conf"))
        self.env.pop("PYTHONPATH", None)

    def start(self):
        base = self.base
        for sub in ("munge", "state", "spool", "log"):
            (base / sub).mkdir()
        os.chmod(base / "munge", 0o700)
        key = base / "munge" / "munge.key"
        key.write_bytes(os.urandom(128))
        os.chmod(key, 0o400)
        self.socket = base / "munge" / "munge.socket"
        munged = subprocess.Popen(
            [DAEMONS["munged"], "--foreground", "--force", f"--socket={self.socket}",
             f"--key-file={key}", f"--pid-file={base / 'munge' / 'munged.pid'}",
             f"--log-file={base / 'log' / 'munged.log'}",
             f"--seed-file={base / 'munge' / 'munged.seed'}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
        )  # fmt: skip
        self.processes.append(munged)
        wait_for(self.socket.exists, 20, "munged's socket")
        host = socket.gethostname().split(".")[0]
        cpus = min(4, os.cpu_count() or 1)
        (base / "slurm.conf").write_text(
            f"""ClusterName=ferrosimtest
SlurmctldHost={host}(127.0.0.1)
SlurmctldPort={free_port()}
SlurmdPort={free_port()}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={self.socket}
CredType=cred/munge
StateSaveLocation={base / 'state'}
SlurmdSpoolDir={base / 'spool'}
SlurmctldPidFile={base / 'slurmctld.pid'}
SlurmdPidFile={base / 'slurmd.pid'}
SlurmctldLogFile={base / 'log' / 'slurmctld.log'}
SlurmdLogFile={base / 'log' / 'slurmd.log'}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
SchedulerType=sched/builtin
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
KillWait=5
OverTimeLimit=0
MinJobAge=300
InactiveLimit=0
NodeName={host} NodeAddr=127.0.0.1 CPUs={cpus} State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
"""
        )
        for daemon in ("slurmctld", "slurmd"):
            with open(base / "log" / f"{daemon}.out", "w") as log:
                self.processes.append(
                    subprocess.Popen(
                        [DAEMONS[daemon], "-D", "-f", str(base / "slurm.conf")],
                        env=self.env,
                        stdout=log,
                        stderr=subprocess.STDOUT,
                    )
                )
        wait_for(self.node_idle, 60, "the node to come up")

    def node_idle(self):
        done = subprocess.run(
            [DAEMONS["sinfo"], "-h", "-o", "%t"], env=self.env, capture_output=True, text=True
        )
        return done.returncode == 0 and done.stdout.strip() == "idle"

    def submit(self, script):
        done = subprocess.run(
            [DAEMONS["sbatch"], "--parsable", str(script)],
            env=self.env, capture_output=True, text=True, check=True,
        )  # fmt: skip
        return done.stdout.strip().split(";")[0]

    def finished(self, job):
        done = subprocess.run(
            [DAEMONS["squeue"], "-h", "-j", job], env=self.env, capture_output=True, text=True
        )
        return job not in done.stdout

    def stop(self):
        """Stops what this test started, by PID, newest first."""
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()

    def log(self):
        return "\n".join(
            p.name + ":\n" + p.read_text(errors="replace")[-1500:]
            for p in sorted((self.base / "log").iterdir())
        )


def batch_script(path, out, limit):
    path.write_text(
        f"""#!/bin/bash
#SBATCH --ntasks=2
#SBATCH --time={limit}
#SBATCH --signal=B:TERM@30
#SBATCH --output={out}.%j.log
export OMP_NUM_THREADS=1 NO_COLOR=1 MPLBACKEND=Agg
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
exec {DAEMONS['srun']} --mpi=pmix -n 2 {sys.executable} {DEMO} {' '.join(CAMPAIGN)} -o {out}
"""
    )
    return path


def without_timings(data):
    return TIMINGS.sub(rb'"\1": 0', data)


@pytest.fixture
def cluster(tmp_path):
    base = tmp_path / "slurm"
    base.mkdir()
    c = Cluster(base)
    try:
        c.start()
    except Exception:
        c.stop()
        raise
    yield c
    c.stop()


def test_a_campaign_cut_by_the_time_limit_resumes_in_a_second_job(cluster, tmp_path):
    out = tmp_path / "campaign"
    first = cluster.submit(batch_script(tmp_path / "first.sh", out, "1"))
    wait_for(lambda: cluster.finished(first), 240, "the first job to end\n" + cluster.log())
    calls = sorted((out / "journal").glob("call_*.json"))
    log = "".join(p.read_text(errors="replace") for p in tmp_path.glob("campaign.*.log"))
    assert calls, "nothing journaled\n" + log + cluster.log()
    assert not (out / "records.json").exists(), "the campaign was not cut\n" + log
    assert "CANCELLED" in log, log[-3000:]  # by the batch system, not by an error

    second = cluster.submit(batch_script(tmp_path / "second.sh", out, "20"))
    wait_for(lambda: cluster.finished(second), 900, "the second job to end")
    assert (out / "records.json").exists(), cluster.log()

    reference = tmp_path / "reference"
    env = dict(cluster.env, OMP_NUM_THREADS="1", OMPI_ALLOW_RUN_AS_ROOT="1",
               OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1", NO_COLOR="1", MPLBACKEND="Agg")  # fmt: skip
    done = subprocess.run(
        [MPIRUN, "--oversubscribe", "--bind-to", "none", "-n", "2", sys.executable, str(DEMO),
         *CAMPAIGN, "-o", str(reference)],
        env=env, capture_output=True, timeout=900,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr[-3000:]
    assert without_timings((out / "records.json").read_bytes()) == without_timings(
        (reference / "records.json").read_bytes()
    )
    tc = json.loads((out / "results.json").read_text())["tc_estimate"]
    assert tc == json.loads((reference / "results.json").read_text())["tc_estimate"]

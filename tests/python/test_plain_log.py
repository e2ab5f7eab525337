"""The progress line of a job whose output goes to a log file. Open MPI hands every process
a pseudo-terminal, even when mpirun's own output is a file, so only the environment can ask
for a plain line there."""

import os
import shutil
import subprocess
import sys

import pytest

MPIRUN = shutil.which("mpirun")

SWEEP = """
from mpi4py import MPI
import _ferrosim
_ferrosim.run_parallel_metropolis([2.0] * 4, 4, 5, 0, 1, 3, {out!r}, False, False)
"""


@pytest.mark.skipif(MPIRUN is None, reason="needs mpirun")
@pytest.mark.parametrize(
    "environment, escapes",
    [
        ({"TERM": "xterm"}, True),
        ({"TERM": "xterm", "NO_COLOR": "1"}, False),
        ({"TERM": "dumb"}, False),
    ],
)
def test_job_log_is_plain_when_the_environment_asks(tmp_path, environment, escapes):
    env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "TERM")}
    env.update(environment, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    log = tmp_path / "run.log"
    with open(log, "wb") as out:
        subprocess.run(
            [
                MPIRUN,
                "--oversubscribe",
                "-n",
                "2",
                sys.executable,
                "-c",
                SWEEP.format(out=str(tmp_path)),
            ],
            env=env,
            stdout=out,
            stderr=subprocess.PIPE,
            timeout=300,
            check=True,
        )
    text = log.read_text()
    assert ("[" + "=" * 50 + "] [") in text and "Running simulations..." in text, text
    assert ("\x1b[" in text) == escapes, text

"""What the tests that start the campaign program as a process give it."""

import os
from pathlib import Path


def program_environment(tmp, **extra):
    """The test's own environment for the program: one OpenMP thread, figures without a
    screen, a plain progress line, mpirun allowed as root, and the temporary folder (where
    the scratch folder lands) inside the test's ``tmp``, so that the test can see it."""
    env = dict(
        os.environ,
        OMP_NUM_THREADS="1",
        MPLBACKEND="Agg",
        NO_COLOR="1",
        OMPI_ALLOW_RUN_AS_ROOT="1",
        OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
        TMPDIR=str(tmp),
        **extra,
    )
    env.pop("PYTHONPATH", None)
    env.pop("DEMO_STATUS_FILE", None)
    return env


def ranks_of(program, out):
    """PIDs of the processes of ``program`` (not mpirun) that write into ``out``."""
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            words = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if str(program).encode() in words and str(out).encode() in words:
            if not words[0].endswith(b"mpirun"):
                pids.append(int(entry.name))
    return pids

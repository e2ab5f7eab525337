"""The scratch folder of the averaged runs in the temporary directory: the sweep always
makes out_dir/L_<L>, and those runs save nothing in it.

Each is named after the process that made it (its PID and start time), so that a later
run can remove those of demonstrations that were killed."""

from __future__ import annotations

import os
import shutil
import tempfile
from pathlib import Path

from ..shared.paths import SCRATCH_PREFIX
from .process_identity import process_identity


def make_scratch() -> str:
    """A fresh scratch folder named after this process; those of demonstrations that were
    killed, whose process is gone, are removed first."""
    root = Path(tempfile.gettempdir())
    for folder in root.glob(f"{SCRATCH_PREFIX}*-*-*"):
        owner = folder.name[len(SCRATCH_PREFIX) :].split("-")[:2]
        if all(p.isdigit() for p in owner) and folder.is_dir():
            if process_identity(int(owner[0])) != owner[1]:
                shutil.rmtree(folder, ignore_errors=True)
    me = os.getpid()
    return tempfile.mkdtemp(prefix=f"{SCRATCH_PREFIX}{me}-{process_identity(me)}-")


def remove_scratch(folder: str) -> None:
    shutil.rmtree(folder, ignore_errors=True)

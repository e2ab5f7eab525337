"""The sweep's checkpoint folder of each call, journal/checkpoints/call_NNNN/: the module
keeps there the records of the call's finished temperatures and the states of its running
ones, so that a killed campaign loses at most --checkpoint-seconds of each process's work.
The folder lives until the call's file is journaled; a resumed campaign gives the same
folder to the same call, which continues from it."""

from __future__ import annotations

import os
import re
from collections.abc import Sequence
from pathlib import Path

from ..shared.display import shown
from ..shared.paths import (
    call_checkpoint_folder,
    last_snapshot_step,
    make_checkpoint_folder,
    remove_checkpoints,
    snapshot_file,
)

#: The module's names in a checkpoint folder: the folder's settings, a finished
#: temperature's record and a running temperature's state, by global index.
SWEEP_STATE = "sweep.state"
RECORD_FILE = re.compile(r"record-(\d+)\.state")
RUN_FILE = re.compile(r"run-(\d+)\.state")


def _indices(folder: Path, pattern: re.Pattern[str]) -> list[int]:
    with os.scandir(folder) as entries:
        return sorted(
            int(match.group(1))
            for entry in entries
            if (match := pattern.fullmatch(entry.name)) and entry.is_file(follow_symlinks=False)
        )


def prepare(out: Path, number: int) -> tuple[Path, str | None]:
    """The checkpoint folder of call ``number``, made when missing (OutputFolderError when
    a link or a file is in its way), and a line for the user when it holds an earlier
    run's work that the call continues from."""
    folder = make_checkpoint_folder(out, number)
    if not (folder / SWEEP_STATE).is_file():
        return folder, None
    records, states = _indices(folder, RECORD_FILE), _indices(folder, RUN_FILE)
    return folder, (
        f"  continuing from {shown(folder)}: {_count(len(records), 'finished run')} and "
        f"{_count(len(states), 'running state')} kept"
    )


def _count(number: int, what: str) -> str:
    return f"{number} {what}{'' if number == 1 else 's'}"


def finished(out: Path, number: int) -> None:
    """The call is journaled: its checkpoints are no longer needed."""
    remove_checkpoints(out, number)


def forget_records_without_snapshots(
    out: Path, number: int, root: Path, L: int, temps: Sequence[float], steps: int, interval: int
) -> None:
    """Removes the kept record of every snapshot run whose last configuration is no longer
    under ``root`` (snapshots/ was cleared between the runs), so that the call runs it
    again; the module itself checks the configurations of a running state."""
    folder = call_checkpoint_folder(out, number)
    if folder.is_symlink() or not folder.is_dir():
        return
    last = last_snapshot_step(steps, interval)
    for index in _indices(folder, RECORD_FILE):
        if index < len(temps) and not snapshot_file(root, L, temps[index], last).is_file():
            (folder / f"record-{index}.state").unlink(missing_ok=True)

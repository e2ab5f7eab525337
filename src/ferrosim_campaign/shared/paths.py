"""Every name the demonstration gives to a file or folder, in one place.

The output folder holds the demonstration's own files only under these names, so that a
later run can tell its own leftovers from anything else a user keeps there.
"""

from __future__ import annotations

import errno
import fnmatch
import os
from pathlib import Path

RECORDS_FILE = "records.json"
RESULTS_CSV = "results.csv"
RESULTS_JSON = "results.json"
SUMMARY_FILE = "summary.txt"
#: The resume journal: one file of options and one file per finished sweep call.
JOURNAL_DIR = "journal"
JOURNAL_OPTIONS = "options.json"
#: Inside journal/: one checkpoint folder per sweep call that is running or was stopped,
#: where the module keeps finished records and running states until the call is journaled.
CHECKPOINT_DIR = "checkpoints"
SNAPSHOT_DIR = "snapshots"
#: The lock that one campaign (or re-analysis) at a time holds on the output folder.
LOCK_FILE = ".demo.lock"
#: Prefix of the scratch folder in the temporary directory (the averaged runs save nothing,
#: but the sweep makes a lattice folder for them).
SCRATCH_PREFIX = "ferrosim-demo-"
#: Prefix of the hidden folder in the output folder where a report is made before it is
#: moved in.
REPORT_STAGING_PREFIX = ".report-"

#: The figures the report may draw, without ".png".
FIGURE_STEMS: tuple[str, ...] = (
    "magnetization",
    "energy",
    "specific_heat",
    "susceptibility",
    "binder",
    "xi_over_L",
    "observables",
    "correlation_function",
    "crossings",
    "collapse",
    "exponents",
    "autocorrelation",
    "snapshots",
)

#: Files of an analysis: written afresh by every run and re-analysis.
REPORT_FILES: tuple[str, ...] = (
    RESULTS_CSV,
    RESULTS_JSON,
    SUMMARY_FILE,
    *(stem + ".png" for stem in FIGURE_STEMS),
)


def figure_file(folder: Path, stem: str) -> Path:
    """The file of one of the report's figures (a name of FIGURE_STEMS)."""
    if stem not in FIGURE_STEMS:
        raise ValueError(f"{stem} is not a figure of the report")
    return folder / f"{stem}.png"


def temperature_text(t: float) -> str:
    """The three-decimal text of a temperature folder, as the sweep writes it."""
    return f"{t:.3f}"


def lattice_folder(root: Path, L: int) -> Path:
    return root / f"L_{L}"


def temperature_folder(root: Path, L: int, t: float) -> Path:
    return lattice_folder(root, L) / f"T_{temperature_text(t)}"


def snapshot_file(root: Path, L: int, t: float, step: int) -> Path:
    """A configuration saved by a snapshot run under ``root`` (the snapshots folder)."""
    return temperature_folder(root, L, t) / f"step_{step}.npy"


def last_snapshot_step(steps: int, interval: int) -> int:
    """The step of the last configuration a run of ``steps`` steps saves."""
    return (steps - 1) // interval * interval


def journal_folder(out: Path) -> Path:
    return out / JOURNAL_DIR


def journal_call_file(out: Path, number: int) -> Path:
    return journal_folder(out) / f"call_{number:04d}.json"


def journal_decision_file(out: Path, stage: int) -> Path:
    """The decision made after stage ``stage - 1``, for stage ``stage``."""
    return journal_folder(out) / f"decision_{stage}.json"


def checkpoint_root(out: Path) -> Path:
    return journal_folder(out) / CHECKPOINT_DIR


def call_checkpoint_folder(out: Path, number: int) -> Path:
    """The sweep's checkpoint folder of one call; the name matches its call file's."""
    return checkpoint_root(out) / f"call_{number:04d}"


class OutputFolderError(Exception):
    """The output folder holds something where the demonstration keeps its own files."""


def check_own_folders(out: Path, snapshot_size: int | None, snapshot_temps: list[float]) -> None:
    """Raises OutputFolderError when ``out`` is not a folder, or a folder the run writes
    into (journal/, its checkpoint folders, and with a snapshot size the snapshot call's
    folders) is a symbolic link or something else than a folder: every write stays inside
    ``out``."""
    if not out.is_dir():
        if out.is_symlink():
            raise OutputFolderError(
                f"--output {out} is a symbolic link to {os.readlink(out)}, which is not a "
                "folder: give a folder, or a path where one can be made"
            )
        if out.exists():
            raise OutputFolderError(f"--output {out} exists and is not a folder")
        return  # made by the run
    own = [journal_folder(out), *checkpoint_folders(out)]
    if snapshot_size is not None:
        root = out / SNAPSHOT_DIR
        own += [root, lattice_folder(root, snapshot_size)]
        own += [temperature_folder(root, snapshot_size, t) for t in snapshot_temps]
    for path in own:
        if path.is_symlink():
            raise OutputFolderError(
                f"{path} is a symbolic link: the demonstration writes only inside {out} and "
                "follows no link out of it; move the link away, or choose another output folder"
            )
        if path.exists() and not path.is_dir():
            raise OutputFolderError(
                f"{path} is in the way of the demonstration's folder of that name: move it away"
            )


def checkpoint_folders(out: Path) -> list[Path]:
    """journal/checkpoints/ and the call folders under it (links and files of those
    names included, for the caller to refuse), as far as they exist."""
    root = checkpoint_root(out)
    if not os.path.lexists(root):
        return []
    if root.is_symlink() or not root.is_dir():
        return [root]
    return [root, *sorted(root.glob("call_*"))]


def make_checkpoint_folder(out: Path, number: int) -> Path:
    """Makes the checkpoint folder of call ``number`` (and journal/checkpoints/) when
    missing, and returns it; OutputFolderError when one of them, or journal/, is a link or
    no folder: the sweep opens the folder it is given by its name, so none of these names
    may lead out of ``out``."""
    folder = call_checkpoint_folder(out, number)
    for path in (journal_folder(out), checkpoint_root(out), folder):
        if path.is_symlink():
            raise OutputFolderError(
                f"{path} is a symbolic link: the demonstration keeps its checkpoints inside "
                f"{out} and follows no link out of it; move the link away"
            )
        try:
            path.mkdir()
        except FileExistsError:
            if not path.is_dir():
                raise OutputFolderError(
                    f"{path} is in the way of the demonstration's folder of that name: move it away"
                ) from None
    return folder


_FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC


def _own_subfolder(parent: int, name: str) -> int | None:
    """The descriptor of folder ``name`` in ``parent``, or None when it is a symbolic link,
    not a folder, or gone: those are left alone."""
    try:
        return os.open(name, _FOLDER | os.O_NOFOLLOW, dir_fd=parent)
    except OSError as error:
        if error.errno in (errno.ELOOP, errno.ENOTDIR, errno.ENOENT):
            return None
        raise


def _subfolders(folder: int, pattern: str) -> list[str]:
    with os.scandir(folder) as entries:
        return [e.name for e in entries if fnmatch.fnmatchcase(e.name, pattern)]


def _remove_empty(parent: int, name: str) -> None:
    try:
        os.rmdir(name, dir_fd=parent)
    except OSError:
        pass  # not empty: it holds something else


def remove_stale_snapshots(out: Path) -> None:
    """Removes the saved configurations of an earlier snapshot call (step_*.npy under
    snapshots/L_*/T_*) and the folders they leave empty; nothing else.

    Every folder is opened relative to its parent without following a symbolic link, so a
    link anywhere under snapshots/ (to an archive, say) is left as it is, and nothing is
    deleted outside ``out``, even when a link replaces a folder during the clean-up.
    """
    try:
        top = os.open(out, _FOLDER)
    except FileNotFoundError:
        return
    try:
        root = _own_subfolder(top, SNAPSHOT_DIR)
        if root is None:
            return
        try:
            _remove_snapshot_tree(root)
        finally:
            os.close(root)
        _remove_empty(top, SNAPSHOT_DIR)
    finally:
        os.close(top)


def _remove_snapshot_tree(root: int) -> None:
    for lattice_name in _subfolders(root, "L_*"):
        lattice = _own_subfolder(root, lattice_name)
        if lattice is None:
            continue
        try:
            for temperature_name in _subfolders(lattice, "T_*"):
                temperature = _own_subfolder(lattice, temperature_name)
                if temperature is None:
                    continue
                try:
                    for step in _subfolders(temperature, "step_*.npy"):
                        try:
                            # A link of that name goes, not what it points to.
                            os.unlink(step, dir_fd=temperature)
                        except (IsADirectoryError, FileNotFoundError):
                            pass  # a folder of that name is not a saved configuration
                finally:
                    os.close(temperature)
                _remove_empty(lattice, temperature_name)
        finally:
            os.close(lattice)
        _remove_empty(root, lattice_name)


def remove_checkpoints(out: Path, number: int | None = None) -> None:
    """Removes the checkpoint folder of call ``number`` (every call's when None) with the
    files the sweep kept in it, then journal/checkpoints/ when that is left empty.

    As for the snapshots, every folder is opened relative to its parent without following
    a symbolic link: a link at one of these names is left as it is, and nothing outside
    ``out`` is touched. A folder inside a call's folder is not the sweep's and stays.
    """
    try:
        journal = os.open(journal_folder(out), _FOLDER | os.O_NOFOLLOW)
    except OSError as error:
        if error.errno in (errno.ELOOP, errno.ENOTDIR, errno.ENOENT):
            return
        raise
    try:
        root = _own_subfolder(journal, CHECKPOINT_DIR)
        if root is None:
            return
        try:
            names = (
                _subfolders(root, "call_*")
                if number is None
                else [call_checkpoint_folder(out, number).name]
            )
            for name in names:
                call = _own_subfolder(root, name)
                if call is None:
                    continue
                try:
                    with os.scandir(call) as entries:
                        for entry in entries:
                            if not entry.is_dir(follow_symlinks=False):
                                os.unlink(entry.name, dir_fd=call)
                finally:
                    os.close(call)
                _remove_empty(root, name)
        finally:
            os.close(root)
        _remove_empty(journal, CHECKPOINT_DIR)
    finally:
        os.close(journal)

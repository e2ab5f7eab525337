"""The resume journal: the options of a campaign and the records of each finished call.

Every file is written whole (a temporary file in the same folder, flushed and synced, then
renamed over the final name), so a kill at any moment leaves either the old file or the new
one. A rerun of the same command reads the journal and skips the calls it holds.
"""

from __future__ import annotations

import json
import os
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

from .paths import JOURNAL_OPTIONS, journal_call_file, journal_folder

#: Bumped whenever the plan or the seeds change, so that an old journal is not mixed in.
JOURNAL_VERSION = 2


class JournalError(Exception):
    """A journal that cannot be used: the message says why and what to do."""


def write_whole(path: Path, text: str) -> None:
    """Writes ``text`` to ``path`` so that the file is either absent, the old one, or whole."""
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    with open(temporary, "w") as stream:
        stream.write(text)
        stream.flush()
        os.fsync(stream.fileno())
    os.replace(temporary, path)
    folder = os.open(path.parent, os.O_RDONLY)
    try:
        os.fsync(folder)  # the rename itself survives a power cut
    finally:
        os.close(folder)


def _describe(name: str, value: Any) -> str:
    if isinstance(value, list):
        return " ".join(map(str, value)) if value else "(none)"
    return str(value)


def compare_options(out: Path, options: Mapping[str, Any]) -> None:
    """Raises JournalError when the journal in ``out`` was made with other options."""
    path = journal_folder(out) / JOURNAL_OPTIONS
    if not path.exists():
        return
    try:
        stored = json.loads(path.read_text())
        version, recorded = stored["version"], stored["options"]
        if not isinstance(recorded, dict):
            raise TypeError("options is not an object")
    except (OSError, ValueError, KeyError, TypeError, RecursionError) as error:
        raise JournalError(
            f"the journal {path} is unreadable ({type(error).__name__}): "
            "add --restart to start afresh"
        ) from None
    if version != JOURNAL_VERSION:
        raise JournalError(
            f"the journal in {journal_folder(out)} comes from another version of the "
            "demonstration: add --restart to start afresh"
        )
    if any(n.startswith("snapshot_") for n in options) and not any(
        n.startswith("snapshot_") for n in recorded
    ):
        raise JournalError(
            f"the journal in {journal_folder(out)} was made with --no-snapshots: run the "
            "same command to resume, or add --restart to start afresh"
        )
    for name, value in options.items():
        if recorded.get(name) != value:
            flag = "--" + name.replace("_", "-")
            raise JournalError(
                f"the journal in {journal_folder(out)} was made with {flag} "
                f"{_describe(name, recorded.get(name))}, not {_describe(name, value)}: "
                "run the same command to resume, or add --restart to start afresh"
            )
    extra = sorted(set(recorded) - set(options))
    if extra and all(name.startswith("snapshot_") for name in extra):
        raise JournalError(
            f"the journal in {journal_folder(out)} was made with the snapshot runs, not "
            "--no-snapshots: run the same command to resume, or add --restart to start afresh"
        )
    if extra:
        raise JournalError(
            f"the journal in {journal_folder(out)} was made with --{extra[0].replace('_', '-')}"
            ": run the same command to resume, or add --restart to start afresh"
        )


def clear(out: Path) -> None:
    """Removes the journal's own files (nothing else in its folder)."""
    folder = journal_folder(out)
    if not folder.is_dir():
        return
    for path in folder.iterdir():
        if path.name == JOURNAL_OPTIONS or (
            path.name.startswith(("call_", ".call_", "." + JOURNAL_OPTIONS))
        ):
            path.unlink()
    try:
        folder.rmdir()
    except OSError:
        pass  # something else lives there: leave it


def start(out: Path, options: Mapping[str, Any]) -> None:
    folder = journal_folder(out)
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / JOURNAL_OPTIONS
    if not path.exists():
        write_whole(path, json.dumps({"version": JOURNAL_VERSION, "options": dict(options)}))


def write_call(
    out: Path,
    number: int,
    seed_base: int,
    temps: Sequence[float],
    records: Sequence[Any],
    seconds: float = 0.0,
    cpu_seconds: Sequence[float] | None = None,
) -> None:
    document = {
        "call": number,
        "seed_base": seed_base,
        "temps": list(temps),
        "seconds": round(seconds, 3),
        "cpu_seconds": list(cpu_seconds or []),
        "records": records,
    }
    write_whole(journal_call_file(out, number), json.dumps(document))


def read_call(
    out: Path, number: int, seed_base: int, temps: Sequence[float]
) -> tuple[list[dict[str, Any]], float] | None:
    """The records of a journaled call and the seconds it took, or None when the call
    has not finished."""
    path = journal_call_file(out, number)
    if not path.exists():
        return None
    try:
        document = json.loads(path.read_text())
        records = document["records"]
        ok = (
            document["call"] == number
            and document["seed_base"] == seed_base
            and document["temps"] == list(temps)
            and isinstance(records, list)
            and len(records) == len(temps)
            and all(isinstance(r, dict) and r.get("T") == t for r, t in zip(records, temps))
        )
        seconds = float(document.get("seconds", 0.0))
    except (OSError, ValueError, KeyError, TypeError, RecursionError):
        ok = False
    if not ok:
        raise JournalError(
            f"the journal file {path} does not belong to this campaign or is damaged: "
            "add --restart to start afresh"
        )
    return records, seconds

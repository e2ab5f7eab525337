"""The resume journal: the options of a campaign and the records of each finished call.

Every file is written whole (a temporary file in the same folder, flushed and synced, then
renamed over the final name), so a kill at any moment leaves either the old file or the new
one. A rerun of the same command reads the journal and skips the calls it holds.

Each call file carries the settings that decided its runs (size, algorithm, run length,
equilibration, seed base, the runs in the order of the sweep) and the records; a call is
reused only when those settings are the plan's own for that call number, so a journal
whose options file is lost cannot lend its calls to a campaign of other settings.
"""

from __future__ import annotations

import dataclasses
import errno
import json
import os
import re
import stat
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from ..shared.paths import (
    JOURNAL_OPTIONS,
    journal_call_file,
    journal_decision_file,
    journal_folder,
    remove_checkpoints,
)
from ..shared.records import record_problem
from ..shared.whole_file import write_whole

#: Bumped whenever the journal's files, the plan or the seeds change, so that an old
#: journal is not mixed in. Version 1 had call files without their settings, and Wolff
#: runs without their equilibration in sweeps; version 2 passed each call's runs in an
#: interleaved order of costs, so its runs had other seeds; version 3 planned every call
#: from the options alone, with no stages and their decisions.
JOURNAL_VERSION = 4

RESTART = "add --restart to start afresh"
CALL_NAME = re.compile(r"call_(\d+)\.json")


class JournalError(Exception):
    """A journal that cannot be used: the message says why and what to do."""


def _read_document(path: Path) -> Any:
    """The JSON of a journal file, read without following a link; ValueError, OSError or
    RecursionError when it is not a whole regular file of JSON."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise ValueError("a symbolic link, not a file of the journal") from None
        raise
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):
        os.close(descriptor)
        raise ValueError("not a regular file")
    with os.fdopen(descriptor, "rb") as stream:
        return json.loads(stream.read().decode("utf-8"))


def _reason(error: BaseException) -> str:
    if isinstance(error, RecursionError):
        return "nested too deeply"
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__


def _version_problem(where: str, version: Any) -> str | None:
    """The message for a journal file of another version, or None for this one's."""
    if version == JOURNAL_VERSION and type(version) is int:
        return None
    if type(version) is int and 0 < version < JOURNAL_VERSION:
        return (
            f"{where} was written by an earlier version of the demonstration (journal "
            f"version {version}, this one writes {JOURNAL_VERSION}): {RESTART}"
        )
    return f"{where} comes from another version of the demonstration: {RESTART}"


def _describe(name: str, value: Any) -> str:
    if isinstance(value, list):
        return " ".join(map(str, value)) if value else "(none)"
    return str(value)


def compare_options(out: Path, options: Mapping[str, Any]) -> None:
    """Raises JournalError when the journal in ``out`` was made with other options."""
    path = journal_folder(out) / JOURNAL_OPTIONS
    if not os.path.lexists(path):
        return
    try:
        stored = _read_document(path)
        if not isinstance(stored, dict) or "version" not in stored:
            raise ValueError("not the options of a journal")
    except (OSError, ValueError, RecursionError) as error:
        raise JournalError(
            f"the journal file {path} is damaged ({_reason(error)}): {RESTART}"
        ) from None
    problem = _version_problem(f"the journal in {journal_folder(out)}", stored["version"])
    if problem:
        raise JournalError(problem)
    recorded = stored.get("options")
    if not isinstance(recorded, dict):
        raise JournalError(f"the journal file {path} is damaged (no options): {RESTART}")
    if any(n.startswith("snapshot_") for n in options) and not any(
        n.startswith("snapshot_") for n in recorded
    ):
        raise JournalError(
            f"the journal in {journal_folder(out)} was made with --no-snapshots: run the "
            f"same command to resume, or {RESTART}"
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
    """Removes the journal's own files and the sweeps' checkpoint folders (nothing else in
    its folder)."""
    folder = journal_folder(out)
    if folder.is_symlink() or not folder.is_dir():
        return
    remove_checkpoints(out)
    for path in folder.iterdir():
        own = path.name == JOURNAL_OPTIONS or path.name.startswith(
            ("call_", ".call_", "decision_", ".decision_", "." + JOURNAL_OPTIONS)
        )
        if own and (path.is_symlink() or not path.is_dir()):
            path.unlink()
    try:
        folder.rmdir()
    except OSError:
        pass  # something else lives there: leave it


def start(out: Path, options: Mapping[str, Any]) -> None:
    folder = journal_folder(out)
    if folder.is_symlink():
        raise JournalError(f"{folder} is a symbolic link: the journal is kept inside {out}")
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / JOURNAL_OPTIONS
    if not os.path.lexists(path):
        write_whole(path, json.dumps({"version": JOURNAL_VERSION, "options": dict(options)}))


@dataclass(frozen=True)
class Expected:
    """What the call file of one planned call must hold to be reused."""

    number: int
    #: Everything that decides the call's runs, as JSON gives it back.
    settings: dict[str, Any]
    #: Per record, in the order of the runs: keys and the values they must have.
    labels: list[dict[str, Any]]
    #: Whether each record must hold every number the analysis reads.
    measured: bool


def _as_json(value: Any) -> Any:
    return json.loads(json.dumps(value))


def averaged_call(call: Any) -> Expected:
    """The call file of a planned averaged call (a plan.Call): every field of the call
    but its number, and each run's place in the campaign, in the order of the sweep."""
    settings: dict[str, Any] = {"kind": "averages"}
    for f in dataclasses.fields(call):
        if f.name not in ("number", "runs"):
            settings[f.name] = getattr(call, f.name)
    settings["runs"] = [
        {f.name: getattr(run, f.name) for f in dataclasses.fields(run) if f.name != "cost"}
        for run in call.runs
    ]
    labels = [
        {
            "T": run.T,
            "L": call.L,
            "replica_set": run.replica_set,
            "length_index": run.length_index,
            "steps": run.steps,
            "seed": call.seed_of(position),
            "algorithm": call.algorithm,
        }
        for position, run in enumerate(call.runs)
    ]
    return Expected(call.number, _as_json(settings), labels, measured=True)


def snapshot_call(number: int, temps: Sequence[float], **settings: Any) -> Expected:
    """The call file of the snapshot call: one run per temperature, made with ``settings``."""
    document = {"kind": "snapshots", "temps": list(temps), **settings}
    return Expected(number, _as_json(document), [{"T": t} for t in temps], measured=False)


def write_call(
    out: Path,
    expected: Expected,
    records: Sequence[Any],
    seconds: float = 0.0,
    cpu_seconds: Sequence[float] | None = None,
) -> None:
    document = {
        "version": JOURNAL_VERSION,
        "call": expected.number,
        "settings": expected.settings,
        "seconds": round(seconds, 3),
        "cpu_seconds": list(cpu_seconds or []),
        "records": records,
    }
    write_whole(journal_call_file(out, expected.number), json.dumps(document))


def _difference(stored: Any, expected: Mapping[str, Any]) -> str:
    """The first setting in which a call file differs from the plan, as words."""
    if not isinstance(stored, dict):
        return "no settings"
    for name, value in expected.items():
        if name not in stored:
            return f"no '{name}'"
        if stored[name] != value:
            if isinstance(value, (list, dict)) or isinstance(stored[name], (list, dict)):
                return f"other {name}"
            return f"{name} {stored[name]}, not {value}"
    return f"also '{sorted(set(stored) - set(expected))[0]}'"


def _record_problem(
    index: int, record: Any, label: Mapping[str, Any], measured: bool
) -> str | None:
    if not isinstance(record, dict):
        return f"record {index} is not an object"
    if measured:
        problem = record_problem(record)
        if problem:
            return f"record {index} {problem}"
    for key, value in label.items():
        if record.get(key) != value:
            return f"record {index} has {key} {record.get(key)!r}, not {value!r}"
    return None


def read_call(out: Path, expected: Expected) -> tuple[list[dict[str, Any]], float, float] | None:
    """The records of a journaled call, the seconds it took and its processes' CPU seconds
    in all, or None when the call has not finished; JournalError when its file is damaged
    or made for another call."""
    path = journal_call_file(out, expected.number)
    if not os.path.lexists(path):
        return None

    def damaged(reason: str) -> JournalError:
        return JournalError(f"the journal file {path} is damaged ({reason}): {RESTART}")

    try:
        document = _read_document(path)
    except (OSError, ValueError, RecursionError) as error:
        raise damaged(_reason(error)) from None
    if not isinstance(document, dict):
        raise damaged("not a JSON object")
    if "version" not in document and "records" in document:
        raise JournalError(_version_problem(f"the journal file {path}", 1) or "")
    problem = _version_problem(f"the journal file {path}", document.get("version"))
    if problem:
        raise JournalError(problem)
    if document.get("call") != expected.number or document.get("settings") != expected.settings:
        difference = (
            f"call {document.get('call')!r}"
            if document.get("call") != expected.number
            else _difference(document.get("settings"), expected.settings)
        )
        raise JournalError(
            f"the journal file {path} was made for another campaign than this command's "
            f"call {expected.number} ({difference}): run the command that made it to "
            f"resume, or {RESTART}"
        )
    records, seconds = document.get("records"), document.get("seconds", 0.0)
    if not isinstance(records, list) or len(records) != len(expected.labels):
        raise damaged(f"not {len(expected.labels)} records")
    for index, (record, label) in enumerate(zip(records, expected.labels)):
        problem = _record_problem(index, record, label, expected.measured)
        if problem:
            raise damaged(problem)
    if not isinstance(seconds, (int, float)) or isinstance(seconds, bool) or not seconds >= 0:
        raise damaged("no seconds")
    cpu = document.get("cpu_seconds", [])
    if not isinstance(cpu, list) or not all(
        isinstance(c, (int, float)) and not isinstance(c, bool) and c >= 0 for c in cpu
    ):
        raise damaged("no CPU seconds")
    return records, float(seconds), float(sum(cpu))


def try_read_call(
    out: Path, expected: Expected
) -> tuple[tuple[list[dict[str, Any]], float, float] | None, str | None]:
    """read_call's result and None, or None and the message of its JournalError."""
    try:
        return read_call(out, expected), None
    except JournalError as error:
        return None, str(error)


def check_calls(out: Path, expected: Sequence[Expected], unused: Sequence[int] = ()) -> None:
    """Reads every call file of the journal in full: JournalError for the first one that is
    damaged, of another version, or not a call of this plan. ``unused`` numbers a call
    this run leaves alone (the snapshot call of a run without snapshots)."""
    folder = journal_folder(out)
    if folder.is_symlink() or not folder.is_dir():
        return
    planned = {e.number: e for e in expected}
    first, last = min(planned), max(planned)
    names = sorted(p.name for p in folder.iterdir() if p.name.startswith("call_"))
    for name in names:
        match = CALL_NAME.fullmatch(name)
        number = int(match.group(1)) if match else None
        if number is not None and journal_call_file(out, number).name != name:
            number = None  # call_7.json: not a name the journal gives
        if number in unused:
            continue
        if number not in planned:
            raise JournalError(
                f"the journal file {folder / name} is not a call of this campaign (its "
                f"calls are call_{first:04d}.json to call_{last:04d}.json): move it "
                f"away, or {RESTART}"
            )
        read_call(out, planned[number])


def write_decision(out: Path, stage: int, made_from: Sequence[int], decision: Any) -> None:
    """Journals the decision for ``stage``, made from the calls whose seed bases are
    ``made_from`` (so that it is reused only by the campaign of those calls)."""
    document = {
        "version": JOURNAL_VERSION,
        "stage": stage,
        "made_from": list(made_from),
        "decision": decision,
    }
    write_whole(journal_decision_file(out, stage), json.dumps(document))


def read_decision(out: Path, stage: int, made_from: Sequence[int]) -> Any | None:
    """The journaled decision for ``stage`` (its JSON), or None when it is not made yet;
    JournalError when its file is damaged, of another version or of other calls."""
    path = journal_decision_file(out, stage)
    if not os.path.lexists(path):
        return None
    try:
        document = _read_document(path)
    except (OSError, ValueError, RecursionError) as error:
        raise JournalError(
            f"the journal file {path} is damaged ({_reason(error)}): {RESTART}"
        ) from None
    if not isinstance(document, dict) or "decision" not in document:
        raise JournalError(f"the journal file {path} is damaged (no decision): {RESTART}")
    problem = _version_problem(f"the journal file {path}", document.get("version"))
    if problem:
        raise JournalError(problem)
    if document.get("stage") != stage or document.get("made_from") != list(made_from):
        raise JournalError(
            f"the journal file {path} was made for another campaign than this command's "
            f"stage {stage}: run the command that made it to resume, or {RESTART}"
        )
    return document["decision"]

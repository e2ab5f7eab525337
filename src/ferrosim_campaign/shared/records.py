"""records.json, the campaign's records and parameters: writing it, and reading it back with
one clear error for a missing, damaged or foreign file.

The keys a record must hold for the analysis are a part of the sweep's record (the stub's
_TemperatureRecord; a test holds them to it) and of the labels the campaign adds.
"""

from __future__ import annotations

import json
import math
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

from .whole_file import write_whole

#: What every record must hold for the analysis, and of which kind: numbers and a list of
#: numbers of the sweep's record, the side L, and two labels of the campaign.
RECORD_NUMBERS = (
    "T",
    "mean_mag",
    "mean_ene",
    "susceptibility",
    "specific_heat",
    "binder",
    "correlation_length",
)
RECORD_INTEGERS = ("L", "replica_set", "steps")
RECORD_LISTS = ("correlation_function",)
PARAMETER_KEYS = (
    "profile",
    "algorithm",
    "sizes",
    "temperatures",
    "run_lengths",
    "steps_unit",
    "replica_sets",
    "processes",
    "simulation_seconds",
)


class RecordsError(Exception):
    """records.json cannot be analysed; the message names the file and the reason."""


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _problem(document: Any) -> str | None:
    if not isinstance(document, dict):
        return "it is not a JSON object"
    parameters, records = document.get("parameters"), document.get("records")
    if not isinstance(parameters, dict):
        return "it has no 'parameters' object"
    missing = [key for key in PARAMETER_KEYS if key not in parameters]
    if missing:
        return f"its parameters lack '{missing[0]}'"
    if not isinstance(records, list) or not records:
        return "it has no records"
    for index, record in enumerate(records):
        problem = record_problem(record)
        if problem is not None:
            return f"record {index} {problem}"
    return None


def record_problem(record: Any) -> str | None:
    """What keeps one record from the analysis ("has no number 'binder'"), or None."""
    if not isinstance(record, dict):
        return "is not an object"
    for key in RECORD_INTEGERS:
        if not isinstance(record.get(key), int) or isinstance(record.get(key), bool):
            return f"has no integer '{key}'"
    for key in RECORD_NUMBERS:
        if not _is_number(record.get(key)):
            return f"has no number '{key}'"
    for key in RECORD_LISTS:
        values = record.get(key)
        if not isinstance(values, list) or not all(_is_number(v) for v in values):
            return f"has no list of numbers '{key}'"
    return None


def load_records(path: Path) -> tuple[dict[str, Any], list[dict[str, Any]]]:
    """The parameters and records of ``path``; RecordsError when they cannot be used."""
    try:
        text = path.read_text()
    except FileNotFoundError:
        raise RecordsError(f"{path} does not exist: there is nothing to re-analyse") from None
    except (OSError, UnicodeDecodeError) as error:
        raise RecordsError(f"{path} cannot be read: {error}") from None
    try:
        document = json.loads(text)
    except (ValueError, RecursionError) as error:
        reason = "nested too deeply" if isinstance(error, RecursionError) else str(error)
        raise RecordsError(f"{path} is not valid JSON ({reason})") from None
    problem = _problem(document)
    if problem is not None:
        raise RecordsError(f"{path} is not a records file of the demonstration: {problem}")
    return document["parameters"], document["records"]


def write_records(
    path: Path, parameters: Mapping[str, Any], records: Sequence[Mapping[str, Any]]
) -> None:
    document = {"parameters": dict(parameters), "records": list(records)}
    write_whole(path, json.dumps(document, indent=1) + "\n")

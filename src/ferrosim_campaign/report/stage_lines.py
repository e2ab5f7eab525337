"""The summary's lines on the campaign's stages: where each decision put the next stage's
points, and the CPU seconds spent per stage and per size (from the journal's calls)."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any


def placement_lines(parameters: Mapping[str, Any]) -> list[str]:
    lines = []
    for entry in parameters.get("placement") or []:
        where = (
            f"T = {entry['centre']:.4f} +- {entry['error']:.4f} ({entry['note']})"
            if entry["found"]
            else f"no crossing found ({entry['note']}): around T = {entry['centre']:.4f}"
        )
        lines.append(f"stage {entry['stage']} points placed around the campaign's estimate {where}")
    return lines


def cpu_lines(parameters: Mapping[str, Any]) -> list[str]:
    entries = parameters.get("cpu_seconds") or []
    if not entries:
        return []
    stages: dict[tuple[int, str], float] = {}
    sizes: dict[int, float] = {}
    for e in entries:
        key = (int(e["stage"]), str(e["stage_name"]))
        stages[key] = stages.get(key, 0.0) + float(e["seconds"])
        sizes[int(e["L"])] = sizes.get(int(e["L"]), 0.0) + float(e["seconds"])
    total = sum(stages.values()) or 1.0
    by_stage = ", ".join(
        f"{stage} {name} {seconds:.1f} s ({100 * seconds / total:.0f} %)"
        for (stage, name), seconds in sorted(stages.items())
    )
    by_size = ", ".join(
        f"L = {L} {seconds:.1f} s ({100 * seconds / total:.0f} %)"
        for L, seconds in sorted(sizes.items())
    )
    return [
        f"CPU seconds of the sweep calls (all processes): by stage {by_stage}; by size {by_size}"
    ]


def stage_lines(parameters: Mapping[str, Any]) -> list[str]:
    return placement_lines(parameters) + cpu_lines(parameters)

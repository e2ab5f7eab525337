"""Durations as the options write them: 3600, 90s, 45m, 1h30m, 1:30:00 or 30:00."""

from __future__ import annotations

import argparse
import math
import re

_DURATION_PARTS = re.compile(r"(?:(\d+(?:\.\d*)?)h)?(?:(\d+(?:\.\d*)?)m)?(?:(\d+(?:\.\d*)?)s?)?")


def parse_duration(text: str) -> float:
    """Seconds of a duration: 3600, 90s, 45m, 1h30m, 1:30:00 or 30:00."""
    value = text.strip().lower()
    seconds: float | None = None
    if ":" in value:
        parts = value.split(":")
        if 2 <= len(parts) <= 3 and all(p.isdigit() for p in parts):
            seconds = 0.0
            for part in parts:
                seconds = seconds * 60 + int(part)
    else:
        match = _DURATION_PARTS.fullmatch(value)
        if match and value and any(match.groups()):
            h, m, s = (float(g) if g else 0.0 for g in match.groups())
            seconds = h * 3600 + m * 60 + s
    if seconds is None or not math.isfinite(seconds) or seconds <= 0:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a positive duration such as 3600, 90s, 45m, 1h30m or 1:30:00"
        )
    return seconds

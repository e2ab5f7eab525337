"""What tells a running process apart from a later one with the same PID, read from /proc."""

from __future__ import annotations

from pathlib import Path


def process_identity(pid: int) -> str:
    """The start time of a process in clock ticks since boot, which tells a reused PID
    apart; "" when no such process runs (or it cannot be read, or it has ended)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return ""
    fields = stat.rsplit(")", 1)[-1].split()
    return "" if fields[0] in ("Z", "X") else fields[19]  # a zombie has ended

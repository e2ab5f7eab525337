"""How evenly a finished campaign kept its processes busy, read from its journal.

    python tools/demo_balance.py DIR [DIR ...]

For each call the journal holds the wall seconds and each process's CPU seconds in the
sweep. A process that has finished its share and waits uses no CPU, so the CPU seconds
measure the work of each share even when other programs share the machine: the balance
is the work of all processes over P times the largest share, summed over the calls.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

from ferrosim_campaign.shared.paths import journal_folder


def summary(folder: Path) -> str:
    calls = [json.loads(p.read_text()) for p in sorted(journal_folder(folder).glob("call_*.json"))]
    calls = [c for c in calls if c.get("cpu_seconds")]
    if not calls:
        return f"{folder}: no call with CPU seconds in the journal"
    processes = len(calls[0]["cpu_seconds"])
    wall = sum(c["seconds"] for c in calls)
    work = sum(sum(c["cpu_seconds"]) for c in calls)
    critical = sum(max(c["cpu_seconds"]) for c in calls)
    return (
        f"{folder}: P = {processes}, {len(calls)} calls, wall {wall:.1f} s, CPU in sweeps "
        f"{work:.1f} s, largest share per call summed {critical:.1f} s, balance "
        f"{work / (processes * critical):.3f}"
    )


def main(argv: list[str]) -> int:
    for name in argv:
        print(summary(Path(name)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

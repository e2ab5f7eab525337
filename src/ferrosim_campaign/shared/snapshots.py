"""Reading back the configurations that the snapshot runs saved."""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path
from typing import Any

from .paths import last_snapshot_step, snapshot_file


def load_snapshots(
    folder: Path, L: int, temps: Sequence[float], steps: int, interval: int
) -> tuple[dict[float, Any], str | None]:
    """The last configuration of each snapshot run under ``folder`` (the snapshots folder),
    each an int32 array of L x L, and what is wrong with them (a file missing, unreadable
    or of another type or shape) or None."""
    import numpy as np

    last = last_snapshot_step(steps, interval)
    snapshots: dict[float, Any] = {}
    for t in temps:
        path = snapshot_file(folder, L, t, last)
        try:
            spins = np.load(path)
        except (OSError, ValueError, EOFError) as error:
            return snapshots, f"{path}: {getattr(error, 'strerror', None) or error}"
        if spins.dtype != np.int32 or spins.shape != (L, L):
            return snapshots, f"unexpected snapshot at T = {t}: {spins.dtype}, {spins.shape}"
        snapshots[float(t)] = spins
    return snapshots, None

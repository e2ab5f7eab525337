"""Where the campaign puts its next points: the crossing of U and xi/L estimated from the
records of a stage, with an uncertainty, and the <m^2> it measured.

The estimate uses the campaign's own data only. With replica sets enough for local fits
(stage 1) it is the crossing of the largest pair of sizes that has one, from the local fits
of fss.py with their jackknife errors; otherwise (the pilot's scan) it is the sign change
of the difference of the curves (fss.rough_crossing), whose uncertainty is the spread of
the pairs' and quantities' crossings, at least half the scan's step there. Without a
crossing in the scanned range, or with crossings of the pairs that disagree (noise where
the curves saturate), it says so, and the centre is the middle of the range.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from .fss import CROSSING_QUANTITIES, Crossing, find_crossing, rough_crossing
from .pooling import Point, pool_records, sizes_of

#: A crossing counts when its uncertainty is at most this fraction of the scanned range.
CONSISTENT = 0.1


@dataclass(frozen=True)
class Centre:
    T: float
    error: float
    found: bool
    note: str


def _grid_step(points: Sequence[Point], L: int, T: float) -> float:
    """The temperature step of size L's points around T."""
    temps = np.array(sorted(p.T for p in points if p.L == L))
    i = int(np.clip(np.searchsorted(temps, T), 1, temps.size - 1))
    return float(temps[i] - temps[i - 1])


def _fitted(points: Sequence[Point]) -> Centre | None:
    """The crossings of the largest pair of sizes whose local fits cross."""
    sizes = sizes_of(points)
    n_samples = points[0].replica_sets
    for small, large in reversed(list(zip(sizes, sizes[1:]))):
        found = [
            c
            for key, _ in CROSSING_QUANTITIES
            if isinstance(c := find_crossing(points, small, large, key, n_samples), Crossing)
        ]
        if found and all(math.isfinite(c.error) for c in found):
            temps = [c.T for c in found]
            spread = 0.5 * (max(temps) - min(temps))
            error = max(max(c.error for c in found), spread)
            return Centre(float(np.mean(temps)), error, True, f"local fits, L = {small}/{large}")
    return None


def _rough(points: Sequence[Point]) -> Centre | None:
    """The sign changes of every pair and quantity; the largest pair's give the centre."""
    sizes = sizes_of(points)
    by_pair: list[tuple[int, int, list[float]]] = []
    for small, large in zip(sizes, sizes[1:]):
        temps = [rough_crossing(points, small, large, key) for key, _ in CROSSING_QUANTITIES]
        found = [t for t in temps if t is not None]
        if found:
            by_pair.append((small, large, found))
    if not by_pair:
        return None
    small, large, last = by_pair[-1]
    centre = float(np.mean(last))
    everything = [t for _, _, found in by_pair for t in found]
    spread = float(np.std(everything)) if len(everything) > 1 else 0.0
    error = max(spread, 0.5 * _grid_step(points, large, centre))
    return Centre(centre, error, True, f"sign change of the curves, L = {small}/{large}")


def estimate_centre(points: Sequence[Point], fitted: bool = True) -> Centre:
    """The crossing temperature the points show (local fits first when ``fitted``)."""
    low, high = min(p.T for p in points), max(p.T for p in points)
    found = (_fitted(points) if fitted else None) or _rough(points)
    # Outside the crossing the curves of all sizes meet where they saturate, and noise
    # there gives sign changes that disagree between pairs: no crossing either.
    if found is not None and low <= found.T <= high and found.error <= CONSISTENT * (high - low):
        return found
    return Centre(
        0.5 * (low + high),
        0.5 * (high - low),
        False,
        f"the curves of U and xi/L show no consistent crossing between T = {low:.4f} "
        f"and {high:.4f}",
    )


def measured_m2(points: Sequence[Point]) -> dict[str, list[list[float]]]:
    """Per size, (T, <m^2>) of every point."""
    table: dict[str, list[list[float]]] = {}
    for p in sorted(points, key=lambda p: (p.L, p.T)):
        value = p.value["m2_mean"]
        if math.isfinite(value) and value > 0:
            table.setdefault(str(p.L), []).append([p.T, float(value)])
    return table


def decision_of(stage: int, records: Sequence[Mapping[str, Any]]) -> dict[str, Any]:
    """The decision the records of ``stage`` give the next stage, as JSON data. The pilot
    (stage 0), with two replica sets, gives the rough estimate only."""
    points = pool_records(records)
    centre = estimate_centre(points, fitted=stage > 0)
    return {
        "centre": centre.T,
        "error": centre.error,
        "found": centre.found,
        "note": centre.note,
        "m2": measured_m2(points),
    }

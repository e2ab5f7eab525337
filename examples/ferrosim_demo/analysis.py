"""Replica averages, standard errors and the Binder-cumulant estimate of T_c.

A sweep record is one dict per simulated temperature, with the keys "T", "L", the scalar
observables of ``SCALAR_KEYS`` and the list "correlation_function". Every (L, T) point of a
demonstration is simulated as several independent replicas (same temperature, different
seeds); a point reports the replica mean of each observable with its standard error.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]

#: The scalar observables of a record besides T and L, in record order.
SCALAR_KEYS: tuple[str, ...] = (
    "mean_mag",
    "mean_ene",
    "binder",
    "susceptibility",
    "specific_heat",
    "correlation_length",
)


def mean_and_error(values: Sequence[float] | FloatArray) -> tuple[float, float]:
    """Mean of independent samples and its standard error s / sqrt(n) (s with n - 1).

    One sample has no error estimate: its error is NaN.
    """
    data = np.asarray(values, dtype=np.float64)
    if data.ndim != 1 or data.size == 0:
        raise ValueError("need a non-empty one-dimensional list of samples")
    mean = float(np.mean(data))
    if data.size == 1:
        return mean, math.nan
    return mean, float(np.std(data, ddof=1) / math.sqrt(data.size))


@dataclass(frozen=True)
class Point:
    """The replica average of one lattice size and temperature."""

    L: int
    T: float
    replicas: int
    mean: dict[str, float]
    error: dict[str, float]
    correlation: FloatArray
    correlation_error: FloatArray

    @property
    def sites(self) -> int:
        return self.L * self.L

    def energy_per_site(self) -> tuple[float, float]:
        """The mean energy per site and its error (records hold lattice totals)."""
        return self.mean["mean_ene"] / self.sites, self.error["mean_ene"] / self.sites


def average_replicas(records: Iterable[Mapping[str, Any]]) -> list[Point]:
    """Groups records by (L, T), exact values, and averages each group.

    The points come sorted by L, then by T. Correlation functions are averaged entry by
    entry; all replicas of one point must have the same number of entries.
    """
    groups: dict[tuple[int, float], list[Mapping[str, Any]]] = {}
    for record in records:
        groups.setdefault((int(record["L"]), float(record["T"])), []).append(record)
    points = []
    for (L, T), group in sorted(groups.items()):
        mean: dict[str, float] = {}
        error: dict[str, float] = {}
        for key in SCALAR_KEYS:
            mean[key], error[key] = mean_and_error([float(r[key]) for r in group])
        lengths = {len(r["correlation_function"]) for r in group}
        if len(lengths) != 1:
            raise ValueError(f"L = {L}, T = {T}: correlation functions of different lengths")
        corr = np.array([r["correlation_function"] for r in group], dtype=np.float64)
        corr_mean = corr.mean(axis=0)
        if len(group) > 1:
            corr_err = corr.std(axis=0, ddof=1) / math.sqrt(len(group))
        else:
            corr_err = np.full_like(corr_mean, math.nan)
        points.append(Point(L, T, len(group), mean, error, corr_mean, corr_err))
    return points


def sizes_of(points: Iterable[Point]) -> list[int]:
    return sorted({p.L for p in points})


def curve(points: Iterable[Point], L: int, key: str) -> tuple[FloatArray, FloatArray, FloatArray]:
    """Temperatures, means and errors of one observable for one size, in order of T.

    ``key`` is a record key or "energy_per_site".
    """
    chosen = sorted((p for p in points if p.L == L), key=lambda p: p.T)
    temps = np.array([p.T for p in chosen], dtype=np.float64)
    if key == "energy_per_site":
        pairs = [p.energy_per_site() for p in chosen]
    else:
        pairs = [(p.mean[key], p.error[key]) for p in chosen]
    values = np.array([v for v, _ in pairs], dtype=np.float64)
    errors = np.array([e for _, e in pairs], dtype=np.float64)
    return temps, values, errors


@dataclass(frozen=True)
class Crossing:
    """Where the Binder cumulants of two lattice sizes cross."""

    L_small: int
    L_large: int
    T: float
    error: float
    bracket: tuple[float, float]


def binder_crossing(points: Sequence[Point], L_small: int, L_large: int) -> Crossing | None:
    """The temperature where the Binder cumulants of two sizes cross, or None.

    Below T_c the larger lattice has the larger cumulant (both tend to 2/3), above T_c the
    smaller one (both tend to 0), so the difference d(T) = U_large - U_small changes sign
    from positive to negative at the crossing. Where both cumulants flatten out, noise (or
    a lattice that has not ordered yet) can make d change sign as well. Each change from
    d >= 0 to d <= 0 between neighbouring temperatures shared by both sizes is therefore
    scored by the evidence around it: the largest sum of significances d / sigma(d) over a
    run of temperatures ending at its lower side, plus the largest sum of -d / sigma(d) over
    a run starting at its upper side (plain d when some error is unknown). The best scored
    change is the crossing; d is interpolated linearly between its two temperatures, and the
    error comes from the standard errors of d there.
    """
    if L_small == L_large:
        raise ValueError("need two different lattice sizes")
    small = {p.T: p for p in points if p.L == L_small}
    large = {p.T: p for p in points if p.L == L_large}
    temps = sorted(set(small) & set(large))
    d = np.array([large[t].mean["binder"] - small[t].mean["binder"] for t in temps])
    sigma = np.array(
        [math.hypot(large[t].error["binder"], small[t].error["binder"]) for t in temps])
    if not np.all(np.isfinite(d)):
        return None
    weights = d / sigma if np.all(np.isfinite(sigma) & (sigma > 0)) else d
    prefix = np.concatenate(([0.0], np.cumsum(weights)))  # prefix[k] = sum of weights[:k]
    best: int | None = None
    best_score = -math.inf
    for i in range(len(temps) - 1):
        if not (d[i] >= 0.0 >= d[i + 1] and d[i] > d[i + 1]):
            continue
        below = prefix[i + 1] - prefix[: i + 1].min()  # best run ... i
        above = prefix[i + 1] - prefix[i + 2 :].min()  # best run i + 1 ...
        if below + above > best_score:
            best, best_score = i, below + above
    if best is None:
        return None
    t0, t1 = temps[best], temps[best + 1]
    d0, d1 = float(d[best]), float(d[best + 1])
    s0, s1 = float(sigma[best]), float(sigma[best + 1])
    drop = d0 - d1
    width = t1 - t0
    t_cross = t0 + width * d0 / drop
    # T = t0 + width d0 / (d0 - d1): dT/dd0 = -width d1 / drop^2, dT/dd1 = width d0 / drop^2.
    error = width * math.hypot(d1 * s0, d0 * s1) / drop**2
    return Crossing(L_small, L_large, t_cross, error, (t0, t1))


def estimate_tc(points: Sequence[Point]) -> Crossing | None:
    """The Binder crossing of the two largest sizes among the points (None if < 2 sizes)."""
    sizes = sizes_of(points)
    if len(sizes) < 2:
        return None
    return binder_crossing(points, sizes[-2], sizes[-1])

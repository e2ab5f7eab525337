"""Finite-size scaling, first step: local fits of one size's curve and the crossings of the
curves of successive sizes.

Every quantity here is a function of the pooled point estimates. It is computed once from
the full data and once from each leave-one-out sample (one replica set left out at every
point at once), and its statistical error is the jackknife error over those samples, so the
correlations between crossings and fits that share data are carried along.

A crossing of U_L and U_L' (and of xi/L) is the root of the difference of two local
polynomials in T, each a weighted least-squares fit through the points of its size near
the crossing. A crossing is only kept where both sizes have points on both sides of it:
one found at the first or last temperature of a grid, or beyond it, is an artefact of the
grid (an unequilibrated low-temperature point, say), not a crossing, and the pair is
reported as unused with the reason.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from .analysis import FloatArray, Point, curve, jackknife_error, sizes_of

#: Exact exponents of the 2-D Ising universality class.
EXACT_EXPONENTS: dict[str, float] = {
    "gamma_over_nu": 7.0 / 4.0,
    "one_over_nu": 1.0,
    "beta_over_nu": 1.0 / 8.0,
}

#: Universal values at T_c of the periodic square lattice, approached by the crossings.
CRITICAL_VALUES: dict[str, float] = {"binder": 0.61069, "xi_over_L": 0.905049}

CROSSING_QUANTITIES: tuple[tuple[str, str], ...] = (("binder", "U"), ("xi_over_L", "xi/L"))

#: Points of each size needed on each side of a crossing for it to count.
POINTS_EACH_SIDE = 2


# ---------------------------------------------------------------- local fits


@dataclass(frozen=True)
class LocalFit:
    """A weighted polynomial in (T - centre) through the points of one size in a window."""

    L: int
    key: str
    lo: float
    hi: float
    centre: float
    degree: int

    def coefficients(self, points: Sequence[Point], sample: int | None) -> FloatArray:
        t, v, e = curve(points, self.L, self.key, sample)
        keep = (t >= self.lo) & (t <= self.hi) & np.isfinite(v)
        weights = 1.0 / np.where(np.isfinite(e[keep]) & (e[keep] > 0), e[keep], np.inf)
        if not np.any(np.isfinite(weights) & (weights > 0)):
            weights = np.ones(int(keep.sum()))
        return np.asarray(
            np.polyfit(t[keep] - self.centre, v[keep], self.degree, w=weights), dtype=np.float64
        )

    def value(self, points: Sequence[Point], sample: int | None, T: float) -> float:
        return float(np.polyval(self.coefficients(points, sample), T - self.centre))

    def slope(self, points: Sequence[Point], sample: int | None, T: float) -> float:
        return float(np.polyval(np.polyder(self.coefficients(points, sample)), T - self.centre))


def local_fit(
    points: Sequence[Point], L: int, key: str, centre: float, half_width: float, min_points: int = 6
) -> LocalFit | None:
    """A window around ``centre``, widened until it holds ``min_points`` points of size L.

    Degree 3 with 6 or more points, 2 with fewer (at least 4 points are needed).
    """
    t_all, v_all, _ = curve(points, L, key)
    t = t_all[np.isfinite(v_all)]
    if t.size < 4:
        return None
    h = half_width
    for _ in range(40):
        inside = int(np.sum(np.abs(t - centre) <= h))
        if inside >= min_points or inside == t.size:
            break
        h *= 1.2
    inside = int(np.sum(np.abs(t - centre) <= h))
    if inside < 4:
        return None
    return LocalFit(L, key, centre - h, centre + h, centre, 3 if inside >= 6 else 2)


# ---------------------------------------------------------------- crossings


def _finite_curve(points: Sequence[Point], L: int, key: str) -> tuple[FloatArray, ...]:
    t, v, e = curve(points, L, key)
    keep = np.isfinite(v)
    return t[keep], v[keep], e[keep]


def rough_crossing(points: Sequence[Point], L_small: int, L_large: int, key: str) -> float | None:
    """Where Q_large - Q_small changes sign from + to - along the larger size's points.

    Below T_c the larger lattice has the larger U and xi/L, above T_c the smaller one. The
    smaller size's curve is interpolated linearly onto the larger size's temperatures.
    Where noise makes the difference change sign several times, the change with the most
    evidence around it wins: the largest sum of d/sigma over a run just below it plus the
    largest sum of -d/sigma over a run just above.
    """
    ts, vs, es = _finite_curve(points, L_small, key)
    tl, vl, el = _finite_curve(points, L_large, key)
    if ts.size < 2:
        return None
    keep = (tl >= ts.min()) & (tl <= ts.max())
    tl, vl, el = tl[keep], vl[keep], el[keep]
    if tl.size < 2:
        return None
    d = vl - np.interp(tl, ts, vs)
    sigma = np.hypot(el, np.interp(tl, ts, es))
    weights = d / sigma if np.all(np.isfinite(sigma) & (sigma > 0)) else d
    prefix = np.concatenate(([0.0], np.cumsum(weights)))
    best, best_score = None, -math.inf
    for i in range(tl.size - 1):
        if not (d[i] >= 0.0 >= d[i + 1] and d[i] > d[i + 1]):
            continue
        score = (prefix[i + 1] - prefix[: i + 1].min()) + (prefix[i + 1] - prefix[i + 2 :].min())
        if score > best_score:
            best, best_score = i, score
    if best is None:
        return None
    t0, t1, d0, d1 = tl[best], tl[best + 1], d[best], d[best + 1]
    return float(t0 + (t1 - t0) * d0 / (d0 - d1))


@dataclass
class Crossing:
    """The crossing of one quantity for one pair of sizes, with its jackknife samples."""

    key: str
    L_small: int
    L_large: int
    T: float
    error: float
    samples: FloatArray
    value: float  # the common value of the quantity at the crossing
    fits: tuple[LocalFit, LocalFit]
    value_error: float = math.nan
    value_samples: FloatArray | None = None


@dataclass(frozen=True)
class UnusedPair:
    """A pair of sizes that gave no crossing of one quantity, and why."""

    key: str
    L_small: int
    L_large: int
    reason: str


def _root_near(
    fit_a: LocalFit, fit_b: LocalFit, points: Sequence[Point], sample: int | None, guess: float
) -> float:
    ca = fit_a.coefficients(points, sample)
    cb = fit_b.coefficients(points, sample)
    # Both polynomials in (T - centre) with the same centre.
    n = max(ca.size, cb.size)
    diff = np.pad(cb, (n - cb.size, 0)) - np.pad(ca, (n - ca.size, 0))
    roots = np.roots(diff) + fit_a.centre
    lo, hi = max(fit_a.lo, fit_b.lo), min(fit_a.hi, fit_b.hi)
    real = [float(r.real) for r in roots if abs(r.imag) < 1e-12 and lo <= r.real <= hi]
    if not real:
        return math.nan
    return min(real, key=lambda r: abs(r - guess))


def _edge_problem(points: Sequence[Point], sizes: Sequence[int], key: str, T: float) -> str | None:
    """Why a crossing at T is not inside both grids, or None when it is."""
    for L in sizes:
        t, _, _ = _finite_curve(points, L, key)
        below, above = int(np.sum(t < T)), int(np.sum(t > T))
        if min(below, above) < POINTS_EACH_SIDE:
            side = "lowest" if below < above else "highest"
            return (
                f"crossing at T = {T:.4f} lies at the {side} temperatures of L = {L} "
                f"({below} point(s) below it, {above} above; {POINTS_EACH_SIDE} needed on each side)"
            )
    return None


def find_crossing(
    points: Sequence[Point], L_small: int, L_large: int, key: str, n_samples: int
) -> Crossing | UnusedPair:
    def unused(reason: str) -> UnusedPair:
        return UnusedPair(key, L_small, L_large, reason)

    guess = rough_crossing(points, L_small, L_large, key)
    if guess is None:
        return unused("the curves do not cross (no change of sign from + to - over the grid)")
    problem = _edge_problem(points, (L_small, L_large), key, guess)
    if problem:
        return unused(problem)
    fits = []
    for L in (L_small, L_large):
        fit = local_fit(points, L, key, guess, 1.6 / L_large)
        if fit is None:
            return unused(f"too few points of L = {L} around T = {guess:.4f} for a local fit")
        fits.append(fit)
    # One centre for both, so that the difference of the coefficients is meaningful.
    fa, fb = fits
    T = _root_near(fa, fb, points, None, guess)
    if not math.isfinite(T):
        return unused(f"the local fits around T = {guess:.4f} do not cross inside their window")
    problem = _edge_problem(points, (L_small, L_large), key, T)
    if problem:
        return unused(problem)
    samples = np.array([_root_near(fa, fb, points, i, T) for i in range(n_samples)])
    if not np.all(np.isfinite(samples)):
        return unused("some leave-one-out samples have no crossing: the error is undefined")
    value_samples = np.array([fa.value(points, i, s) for i, s in enumerate(samples)])
    return Crossing(
        key,
        L_small,
        L_large,
        T,
        jackknife_error(samples),
        samples,
        fa.value(points, None, T),
        (fa, fb),
        jackknife_error(value_samples),
        value_samples,
    )


@dataclass
class CrossingSearch:
    found: list[Crossing]
    unused: list[UnusedPair]


def search_crossings(points: Sequence[Point], n_samples: int) -> CrossingSearch:
    """Crossings of U and of xi/L for every pair of successive sizes, and the pairs that
    gave none."""
    sizes = sizes_of(points)
    search = CrossingSearch([], [])
    for key, _ in CROSSING_QUANTITIES:
        for a, b in zip(sizes, sizes[1:]):
            result = find_crossing(points, a, b, key, n_samples)
            if isinstance(result, Crossing):
                search.found.append(result)
            else:
                search.unused.append(result)
    return search


def all_crossings(points: Sequence[Point], n_samples: int) -> list[Crossing]:
    """The crossings alone (see ``search_crossings`` for the pairs without one)."""
    return search_crossings(points, n_samples).found

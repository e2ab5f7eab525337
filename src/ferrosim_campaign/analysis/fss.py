"""Finite-size scaling, first step: local fits of one size's curve and the crossings of the
curves of successive sizes.

Every quantity here is a function of the pooled point estimates. It is computed once from
the full data and once from each leave-one-out sample (one replica set left out at every
point at once), and its statistical error is the jackknife error over those samples, so the
correlations between crossings and fits that share data are carried along.

A crossing of U_L and U_L' (and of xi/L) is the root of the difference of two local fits
in T (straight lines for U, quadratics for xi/L: CROSSING_DEGREE), each a least-squares fit
through the points of its size weighted by a Gaussian kernel centred on the crossing
itself, over the points within FIT_WINDOW / L of it. In the scaled variable (T - T_c) L
the curves of all sizes nearly coincide, and so do the kernels and the windows: a
low-degree fit misses the curvature of both curves alike, and the miss cancels in their
difference, while a straight line's value at the centre is far less noisy than a
quadratic's. That holds only where the points lie alike in (T - T_c) L at every size, as
the campaign's dense and coarse points do; points further out, spread differently at each
size, would bring a curvature error of their own.

A crossing is only kept where both sizes have points on both sides of it: one found at
the first or last temperature of a grid, or beyond it, is an artefact of the grid (an
unequilibrated low-temperature point, say), not a crossing, and the pair is
reported as unused with the reason.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np

from .pooling import FloatArray, Point, curve, jackknife_error, sizes_of, steps_of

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

#: Width of the kernel of a local fit of size L: KERNEL_WIDTH / L in T, that is about two
#: of the near-T_c grid steps (u = 0.5 in T = T_c + u/L) on each side.
KERNEL_WIDTH = 1.0
#: Degree of the local polynomial of each observable read at U = U* (exponents): U is
#: nearly straight there (a quadratic keeps the noise of its slope low and has one root
#: there); <|m|> bends more, and chi, rising steeply towards its peak, most: a cubic's
#: miss of its bend put gamma/nu +0.0008 high (1.7508 +- 0.0004 over twenty default
#: campaigns, 1.7515 +- 0.0004 in a --precise one), a quartic's mean is exact (1.7499 +-
#: 0.0008), at 1.8 times the error.
LOCAL_DEGREE: dict[str, int] = {
    "binder": 2,
    "xi_over_L": 3,
    "susceptibility_per_site": 4,
    "abs_m_mean": 3,
}
#: Degree of the local fits whose difference gives a crossing (see the module's text): a
#: straight line for U, which is nearly straight where it crosses; a quadratic for xi/L,
#: which bends more, and whose bend differs between small sizes (straight lines put the
#: xi/L crossings of L = 8/16 and 16/32 0.005 and 0.0015 below the quadratics', and T_c
#: 0.0001 low, half its error, over 40 campaigns).
CROSSING_DEGREE: dict[str, int] = {"binder": 1, "xi_over_L": 2}
#: The fits of a crossing, and the slope of U at U = U*, use only the points within
#: FIT_WINDOW / L of where the full data puts them: the same reach in (T - T_c) L at every
#: size. The window is chosen once, from the full data, so every leave-one-out sample is
#: fitted through the same points.
FIT_WINDOW = 2.0
#: A local fit needs this many points of its size with kernel weight above 1 %.
MIN_LOCAL_POINTS = 5
#: Self-consistency steps that move a local fit's centre onto the point it locates.
CENTRING_STEPS = 4


@dataclass(frozen=True)
class LocalFit:
    """A cubic in (T - centre) through the points of one size, weighted by a Gaussian
    kernel of width ``width`` around the centre.

    The kernel makes the fit a smooth function of the data and of the centre, with no
    window edge where a point drops in or out. The points' own errors are deliberately
    not used as weights: estimated from a few replica sets they scatter by tens of per
    cent, the points whose errors came out small get too much weight, and the jackknife
    error of the fit then falls short of its real scatter (by 1.6x for 8 sets). Each point
    is weighed by its steps instead (every run of every replica set), which are known
    exactly: a point of the dense runs of 5/3 the full length holds 5/3 of the
    information of a coarse one, a shortened --temps point a quarter.
    """

    L: int
    key: str
    centre: float
    width: float
    degree: int = 3

    def coefficients(self, points: Sequence[Point], sample: int | None) -> FloatArray:
        t, v, _ = curve(points, self.L, self.key, sample)
        keep = np.isfinite(v)
        t, v, steps = t[keep], v[keep], steps_of(points, self.L)[keep]
        kernel = np.exp(-0.5 * ((t - self.centre) / self.width) ** 2) * steps / steps.max()
        return np.asarray(
            np.polyfit(t - self.centre, v, self.degree, w=np.sqrt(kernel)), dtype=np.float64
        )

    def value(self, points: Sequence[Point], sample: int | None, T: float) -> float:
        return float(np.polyval(self.coefficients(points, sample), T - self.centre))

    def slope(self, points: Sequence[Point], sample: int | None, T: float) -> float:
        return float(np.polyval(np.polyder(self.coefficients(points, sample)), T - self.centre))


def local_fit(
    points: Sequence[Point], L: int, key: str, centre: float, degree: int | None = None
) -> LocalFit | None:
    """The kernel fit of size L around ``centre``, or None without enough points there."""
    width = KERNEL_WIDTH / L
    t, v, _ = curve(points, L, key)
    t = t[np.isfinite(v)]
    if int(np.sum(np.abs(t - centre) <= 3.03 * width)) < MIN_LOCAL_POINTS:
        return None
    return LocalFit(L, key, centre, width, LOCAL_DEGREE.get(key, 3) if degree is None else degree)


def within_window(points: Sequence[Point], sizes: Sequence[int], T: float) -> list[Point]:
    """The points, those of ``sizes`` only within FIT_WINDOW / L of T."""
    return [p for p in points if p.L not in sizes or abs(p.T - T) * p.L <= FIT_WINDOW + 1e-9]


def centred_root(
    make: Callable[[float], tuple[LocalFit, ...] | None],
    root: Callable[[tuple[LocalFit, ...], float], float],
    start: float,
) -> tuple[float, tuple[LocalFit, ...]] | None:
    """The point a family of local fits locates, with their centre moved onto it.

    ``make(c)`` builds the fits around c, ``root(fits, guess)`` locates the point with
    them. A few steps c <- root make the estimate nearly independent of where the search
    started, so that it is a smooth function of the data.
    """
    centre = start
    fits = make(centre)
    for _ in range(CENTRING_STEPS):
        if fits is None:
            return None
        found = root(fits, centre)
        if not math.isfinite(found):
            return None
        centre = found
        fits = make(centre)
    if fits is None:
        return None
    found = root(fits, centre)
    return (found, fits) if math.isfinite(found) else None


def nearest_real_root(coefficients: FloatArray, centre: float, guess: float, reach: float) -> float:
    """The real root of a polynomial in (T - centre) nearest ``guess``, within ``reach``."""
    roots = np.roots(coefficients) + centre
    real = [float(r.real) for r in roots if abs(r.imag) < 1e-12 and abs(r.real - guess) <= reach]
    return min(real, key=lambda r: abs(r - guess)) if real else math.nan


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
    evidence around it wins (strongest_sign_change).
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
    return strongest_sign_change(tl, d, np.hypot(el, np.interp(tl, ts, es)))


def strongest_sign_change(t: FloatArray, d: FloatArray, sigma: FloatArray) -> float | None:
    """Where d changes sign from + to - along t (interpolated linearly), the change with
    the most evidence around it: the largest sum of d/sigma over a run of points just
    below it plus the largest sum of -d/sigma over a run just above. A lone noisy point
    far from the real change has little; a point sitting on the change has none of its
    own, and its neighbours speak for it."""
    weights = d / sigma if np.all(np.isfinite(sigma) & (sigma > 0)) else d
    prefix = np.concatenate(([0.0], np.cumsum(weights)))
    best, best_score = None, -math.inf
    for i in range(t.size - 1):
        if not (d[i] >= 0.0 >= d[i + 1] and d[i] > d[i + 1]):
            continue
        score = (prefix[i + 1] - prefix[: i + 1].min()) + (prefix[i + 1] - prefix[i + 2 :].min())
        if score > best_score:
            best, best_score = i, score
    if best is None:
        return None
    t0, t1, d0, d1 = t[best], t[best + 1], d[best], d[best + 1]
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


def _difference_root(
    fits: tuple[LocalFit, ...], points: Sequence[Point], sample: int | None, guess: float
) -> float:
    small, large = fits
    diff = np.asarray(
        np.polysub(large.coefficients(points, sample), small.coefficients(points, sample)),
        dtype=np.float64,
    )
    return nearest_real_root(diff, small.centre, guess, 2.0 * large.width)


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
    """The crossing of Q_small and Q_large: the root of the difference of their local fits,
    the fits centred on it, found again for every leave-one-out sample. It is found first
    with every point, then again with the points within the fit window around it."""

    def unused(reason: str) -> UnusedPair:
        return UnusedPair(key, L_small, L_large, reason)

    guess = rough_crossing(points, L_small, L_large, key)
    if guess is None:
        return unused("the curves do not cross (no change of sign from + to - over the grid)")
    problem = _edge_problem(points, (L_small, L_large), key, guess)
    if problem:
        return unused(problem)

    def locate(
        chosen: Sequence[Point], sample: int | None, start: float
    ) -> tuple[float, tuple[LocalFit, ...]] | None:
        def make(centre: float) -> tuple[LocalFit, ...] | None:
            fits = tuple(
                local_fit(chosen, L, key, centre, CROSSING_DEGREE[key]) for L in (L_small, L_large)
            )
            return None if None in fits else fits  # type: ignore[return-value]

        def root(fits: tuple[LocalFit, ...], g: float) -> float:
            return _difference_root(fits, chosen, sample, g)

        return centred_root(make, root, start)

    first = locate(points, None, guess)
    if first is None:
        return unused(f"the local fits around T = {guess:.4f} do not cross near it")
    points = within_window(points, (L_small, L_large), first[0])
    full = locate(points, None, first[0])
    if full is None:
        return unused(f"the local fits around T = {first[0]:.4f} do not cross near it")
    T, fits = full
    problem = _edge_problem(points, (L_small, L_large), key, T)
    if problem:
        return unused(problem)
    per_sample = [locate(points, i, T) for i in range(n_samples)]
    if any(r is None for r in per_sample):
        return unused("some leave-one-out samples have no crossing: the error is undefined")
    samples = np.array([r[0] for r in per_sample if r is not None])
    # The common value there is read off the smaller size's curve with its own degree:
    # a straight line would miss its curvature, which only the difference cancels.
    shaped = local_fit(points, L_small, key, T)
    if shaped is None:
        return unused(f"too few points of L = {L_small} around the crossing for its value")
    value_samples = np.array([shaped.value(points, i, t) for i, t in enumerate(samples)])
    small_fit, large_fit = fits
    return Crossing(
        key,
        L_small,
        L_large,
        T,
        jackknife_error(samples),
        samples,
        shaped.value(points, None, T),
        (small_fit, large_fit),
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

"""Finite-size scaling: T_c from extrapolated crossings, and the critical exponents.

Every quantity here is a function of the pooled point estimates. It is computed once from
the full data and once from each leave-one-out sample (one replica set left out at every
point at once), and its statistical error is the jackknife error over those samples, so the
correlations between crossings and fits that share data are carried along.

Forms used (x = 1/L, L the smaller size of a pair):

- crossing of U_L and U_L' (and of xi/L): the root of the difference of two local
  polynomials in T, each weighted least squares through the points of its size near the
  crossing;
- T_x(L) = T_c + a_Q x^w, jointly for both quantities Q with a common T_c, w = 1/nu + omega
  = 11/4 (omega = 7/4 from the analytic background of chi); the systematic error is the
  largest shift of T_c when w is set to 2 or 3.5, or when the smallest pair is left out;
- ln chi_max(L) = ln A + (gamma/nu) ln L + c/L, that is A L^(gamma/nu) (1 + c/L) to first
  order, with the peak heights of local parabolas: the peak sits at
  a fixed (T - T_c) L away from 0, where the analytic terms of the temperature scaling
  field give corrections of order 1/L (a plain power law with fewer than four sizes);
- |dU/dT|(L) at T_c = A L^(1/nu); <|m|>(L) at T_c = A L^(-beta/nu): straight lines in
  log-log. For the exponents the systematic error is the shift when the smallest size is
  left out, combined with the shift when T_c moves by its systematic error.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

import numpy as np

from .analysis import FloatArray, Point, curve, jackknife_error, sizes_of

#: Exact exponents of the 2-D Ising universality class.
EXACT_EXPONENTS: dict[str, float] = {
    "gamma_over_nu": 7.0 / 4.0,
    "one_over_nu": 1.0,
    "beta_over_nu": 1.0 / 8.0,
}

#: Correction exponent w of the crossings, and the alternatives behind the systematic error.
SHIFT_EXPONENT = 2.75
SHIFT_EXPONENT_ALTERNATIVES = (2.0, 3.5)

CROSSING_QUANTITIES: tuple[tuple[str, str], ...] = (("binder", "U"), ("xi_over_L", "xi/L"))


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
        keep = (t >= self.lo) & (t <= self.hi)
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
    t = np.array(sorted(p.T for p in points if p.L == L))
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


def rough_crossing(points: Sequence[Point], L_small: int, L_large: int, key: str) -> float | None:
    """Where Q_large - Q_small changes sign from + to - along the larger size's points.

    Below T_c the larger lattice has the larger U and xi/L, above T_c the smaller one. The
    smaller size's curve is interpolated linearly onto the larger size's temperatures.
    Where noise makes the difference change sign several times, the change with the most
    evidence around it wins: the largest sum of d/sigma over a run just below it plus the
    largest sum of -d/sigma over a run just above.
    """
    ts, vs, es = curve(points, L_small, key)
    tl, vl, el = curve(points, L_large, key)
    keep = (tl >= ts.min()) & (tl <= ts.max())
    tl, vl, el = tl[keep], vl[keep], el[keep]
    if tl.size < 2:
        return None
    d = vl - np.interp(tl, ts, vs)
    sigma = np.hypot(el, np.interp(tl, ts, es))
    if not np.all(np.isfinite(d)):
        return None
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


def find_crossing(
    points: Sequence[Point], L_small: int, L_large: int, key: str, n_samples: int
) -> Crossing | None:
    guess = rough_crossing(points, L_small, L_large, key)
    if guess is None:
        return None
    fits = []
    for L in (L_small, L_large):
        fit = local_fit(points, L, key, guess, 1.6 / L_large)
        if fit is None:
            return None
        fits.append(fit)
    # One centre for both, so that the difference of the coefficients is meaningful.
    fa, fb = fits
    T = _root_near(fa, fb, points, None, guess)
    if not math.isfinite(T):
        return None
    samples = np.array([_root_near(fa, fb, points, i, T) for i in range(n_samples)])
    if not np.all(np.isfinite(samples)):
        return None
    return Crossing(
        key,
        L_small,
        L_large,
        T,
        jackknife_error(samples),
        samples,
        fa.value(points, None, T),
        (fa, fb),
    )


def all_crossings(points: Sequence[Point], n_samples: int) -> list[Crossing]:
    """Crossings of U and of xi/L for every pair of successive sizes that has one."""
    sizes = sizes_of(points)
    found = []
    for key, _ in CROSSING_QUANTITIES:
        for a, b in zip(sizes, sizes[1:]):
            c = find_crossing(points, a, b, key, n_samples)
            if c is not None:
                found.append(c)
    return found


# ---------------------------------------------------------------- T_c extrapolation


def fit_tc(crossings: Sequence[Crossing], w: float, sample: int | None) -> tuple[float, float]:
    """T_c and chi-square of T_x = T_c + a_Q L_small^(-w), a common T_c for all quantities.

    Weighted by the crossings' jackknife errors.
    """
    keys = sorted({c.key for c in crossings})
    rows, targets, weights = [], [], []
    for c in crossings:
        row = [1.0] + [c.L_small**-w if c.key == k else 0.0 for k in keys]
        rows.append(row)
        targets.append(c.T if sample is None else c.samples[sample])
        weights.append(1.0 / c.error if c.error > 0 else 1.0)
    A = np.array(rows) * np.array(weights)[:, None]
    y = np.array(targets) * np.array(weights)
    solution, *_ = np.linalg.lstsq(A, y, rcond=None)
    chi2 = float(np.sum((A @ solution - y) ** 2))
    return float(solution[0]), chi2


@dataclass
class TcEstimate:
    T: float
    statistical: float
    systematic: float
    chi2: float
    dof: int
    w: float
    alternatives: dict[str, float]
    crossings: list[Crossing]
    samples: FloatArray
    amplitudes: dict[str, float] = field(default_factory=dict)

    @property
    def total(self) -> float:
        return math.hypot(self.statistical, self.systematic)


def estimate_tc(crossings: Sequence[Crossing], n_samples: int) -> TcEstimate | None:
    """The extrapolated T_c; a single crossing is taken as it stands (no systematic error)."""
    if not crossings:
        return None
    keys = sorted({c.key for c in crossings})
    n_params = 1 + len(keys)
    if len(crossings) < n_params + 1:
        # Too few crossings to fit shifts: the crossing of the largest pair(s), averaged.
        largest = max(c.L_small for c in crossings)
        chosen = [c for c in crossings if c.L_small == largest]
        T = float(np.mean([c.T for c in chosen]))
        samples = np.mean([c.samples for c in chosen], axis=0)
        return TcEstimate(
            T,
            jackknife_error(samples),
            math.nan,
            math.nan,
            0,
            math.nan,
            {},
            list(crossings),
            samples,
        )
    T, chi2 = fit_tc(crossings, SHIFT_EXPONENT, None)
    samples = np.array([fit_tc(crossings, SHIFT_EXPONENT, i)[0] for i in range(n_samples)])
    alternatives = {
        f"w = {w:g}": fit_tc(crossings, w, None)[0] for w in SHIFT_EXPONENT_ALTERNATIVES
    }
    smallest = min(c.L_small for c in crossings)
    rest = [c for c in crossings if c.L_small != smallest]
    if len(rest) >= n_params + 1 and {c.key for c in rest} == set(keys):
        alternatives[f"without L = {smallest}"] = fit_tc(rest, SHIFT_EXPONENT, None)[0]
    systematic = max(abs(v - T) for v in alternatives.values())
    estimate = TcEstimate(
        T,
        jackknife_error(samples),
        systematic,
        chi2,
        len(crossings) - n_params,
        SHIFT_EXPONENT,
        alternatives,
        list(crossings),
        samples,
    )
    estimate.amplitudes = _amplitudes(crossings, T)
    return estimate


def _amplitudes(crossings: Sequence[Crossing], tc: float) -> dict[str, float]:
    """a_Q of the main fit, for drawing it: least squares of T_x - T_c on L^-w."""
    result = {}
    for key in {c.key for c in crossings}:
        chosen = [c for c in crossings if c.key == key]
        x = np.array([c.L_small**-SHIFT_EXPONENT for c in chosen])
        y = np.array([c.T - tc for c in chosen])
        w = np.array([1.0 / c.error**2 if c.error > 0 else 1.0 for c in chosen])
        result[key] = float(np.sum(w * x * y) / np.sum(w * x * x))
    return result


# ---------------------------------------------------------------- exponents


@dataclass
class Exponent:
    name: str
    value: float
    statistical: float
    systematic: float
    exact: float
    sizes: list[int]
    per_size: dict[int, float]
    per_size_error: dict[int, float]
    note: str

    @property
    def total(self) -> float:
        """Statistical and systematic errors combined; the statistical one alone when the
        systematic one could not be estimated (two sizes, no T_c systematic)."""
        if not math.isfinite(self.systematic):
            return self.statistical
        return math.hypot(self.statistical, self.systematic)

    @property
    def deviation_in_errors(self) -> float:
        return abs(self.value - self.exact) / self.total if self.total > 0 else math.inf


def _log_slope(sizes: Sequence[int], values: Sequence[float]) -> float:
    """Slope of the least-squares line of ln value against ln L."""
    x = np.log(np.asarray(sizes, dtype=np.float64))
    y = np.log(np.abs(np.asarray(values, dtype=np.float64)))
    return float(np.polyfit(x, y, 1)[0])


def _power_with_correction(
    sizes: Sequence[int], values: Sequence[float], errors: Sequence[float]
) -> float:
    """The exponent p of ln value = ln A + p ln L + c/L, weighted least squares.

    The form is A L^p (1 + c/L) to first order in 1/L, and linear in its parameters, so
    every leave-one-out sample has one well-defined answer.
    """
    L = np.asarray(sizes, dtype=np.float64)
    y = np.log(np.asarray(values, dtype=np.float64))
    w = np.asarray(values, dtype=np.float64) / np.asarray(errors, dtype=np.float64)
    A = np.column_stack((np.ones_like(L), np.log(L), 1.0 / L)) * w[:, None]
    solution, *_ = np.linalg.lstsq(A, y * w, rcond=None)
    return float(solution[1])


def chi_peak(points: Sequence[Point], L: int, sample: int | None, fit: LocalFit | None) -> float:
    """Peak height of chi at size L: the vertex of a local parabola, or the largest point."""
    t, v, _ = curve(points, L, "susceptibility_per_site", sample)
    if fit is None:
        return float(v.max())
    c = fit.coefficients(points, sample)
    if c[0] < 0:
        vertex = -c[1] / (2 * c[0])
        if fit.lo - fit.centre <= vertex <= fit.hi - fit.centre:
            return float(np.polyval(c, vertex))
    return float(v[(t >= fit.lo) & (t <= fit.hi)].max())


def _peak_fit(points: Sequence[Point], L: int) -> LocalFit | None:
    t, v, _ = curve(points, L, "susceptibility_per_site")
    top = float(t[int(np.argmax(v))])
    fit = local_fit(points, L, "susceptibility_per_site", top, 0.8 / L, min_points=5)
    if fit is None:
        return None
    return LocalFit(fit.L, fit.key, fit.lo, fit.hi, fit.centre, 2)


def _exponent(
    name: str,
    sizes: list[int],
    per_sample: Callable[[int | None, float, list[int]], float],
    per_size: Callable[[int | None, float], dict[int, float]],
    tc: TcEstimate,
    n_samples: int,
    note: str,
) -> Exponent:
    value = per_sample(None, tc.T, sizes)
    samples = np.array([per_sample(i, float(tc.samples[i]), sizes) for i in range(n_samples)])
    shifts = []
    if len(sizes) >= 3:
        shifts.append(abs(per_sample(None, tc.T, sizes[1:]) - value))
    if math.isfinite(tc.systematic) and tc.systematic > 0:
        shifts.append(
            max(
                abs(per_sample(None, tc.T + s, sizes) - value)
                for s in (-tc.systematic, tc.systematic)
            )
        )
    systematic = float(math.hypot(*shifts)) if shifts else math.nan
    full = per_size(None, tc.T)
    size_samples = [per_size(i, float(tc.samples[i])) for i in range(n_samples)]
    errors = {L: jackknife_error(np.array([s[L] for s in size_samples])) for L in full}
    return Exponent(
        name,
        value,
        jackknife_error(samples),
        systematic,
        EXACT_EXPONENTS[name],
        sizes,
        full,
        errors,
        note,
    )


def estimate_exponents(
    points: Sequence[Point], tc: TcEstimate, n_samples: int, min_size: int = 0
) -> list[Exponent]:
    """gamma/nu, 1/nu and beta/nu over the sizes >= min_size (all sizes if fewer than 2).

    All sizes by default: leaving the smallest out is what the systematic error measures.
    """
    sizes = [L for L in sizes_of(points) if L >= min_size]
    if len(sizes) < 2:
        sizes = sizes_of(points)
    if len(sizes) < 2:
        return []
    peak_fits = {L: _peak_fit(points, L) for L in sizes}
    near = {
        key: {L: local_fit(points, L, key, tc.T, 1.6 / L, min_points=5) for L in sizes}
        for key in ("binder", "abs_m_mean")
    }
    if any(f is None for fits in near.values() for f in fits.values()):
        return []

    def peaks(sample: int | None, _t: float) -> dict[int, float]:
        return {L: chi_peak(points, L, sample, peak_fits[L]) for L in sizes}

    def slopes(sample: int | None, t: float) -> dict[int, float]:
        return {L: abs(near["binder"][L].slope(points, sample, t)) for L in sizes}  # type: ignore[union-attr]

    def magnetizations(sample: int | None, t: float) -> dict[int, float]:
        return {L: near["abs_m_mean"][L].value(points, sample, t) for L in sizes}  # type: ignore[union-attr]

    peak_errors = {L: e for L, e in zip(sizes, _peak_errors(points, sizes, peak_fits, n_samples))}

    def gamma(sample: int | None, t: float, chosen: list[int]) -> float:
        p = peaks(sample, t)
        if len(chosen) < 4:  # the corrected form needs one size more than its parameters
            return _log_slope(chosen, [p[L] for L in chosen])
        return _power_with_correction(
            chosen, [p[L] for L in chosen], [peak_errors[L] for L in chosen]
        )

    def one_over_nu(sample: int | None, t: float, chosen: list[int]) -> float:
        s = slopes(sample, t)
        return _log_slope(chosen, [s[L] for L in chosen])

    def beta(sample: int | None, t: float, chosen: list[int]) -> float:
        m = magnetizations(sample, t)
        return -_log_slope(chosen, [m[L] for L in chosen])

    return [
        _exponent(
            "gamma_over_nu",
            sizes,
            gamma,
            peaks,
            tc,
            n_samples,
            "ln chi_max = ln A + (gamma/nu) ln L + c/L over the peak heights",
        ),
        _exponent(
            "one_over_nu", sizes, one_over_nu, slopes, tc, n_samples, "|dU/dT| at T_c = A L^(1/nu)"
        ),
        _exponent(
            "beta_over_nu",
            sizes,
            beta,
            magnetizations,
            tc,
            n_samples,
            "<|m|> at T_c = A L^(-beta/nu)",
        ),
    ]


def _peak_errors(
    points: Sequence[Point], sizes: Sequence[int], fits: dict[int, LocalFit | None], n_samples: int
) -> list[float]:
    errors = []
    for L in sizes:
        s = np.array([chi_peak(points, L, i, fits[L]) for i in range(n_samples)])
        e = jackknife_error(s)
        errors.append(e if math.isfinite(e) and e > 0 else 1.0)
    return errors

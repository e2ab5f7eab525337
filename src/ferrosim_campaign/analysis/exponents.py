"""The critical exponents gamma/nu, 1/nu and beta/nu from the sizes at fixed U = U*.

For each size L the temperature T*_L where its Binder cumulant equals the universal value
U* = 0.61069 of the periodic square lattice is found (a local quadratic through the
points near it), and there chi, |dU/dT| and <|m|> are read off the local fits of each
observable through the points within the fit window around it (see fixed_binder_point).
At fixed U the scaling variable (T - T_c) L^(1/nu) is fixed as well, so

    chi(T*_L) ~ L^(gamma/nu),   |dU/dT|(T*_L) ~ L^(1/nu),   <|m|>(T*_L) ~ L^(-beta/nu),

without the 1/L terms that the analytic temperature dependence of the scaling field gives
at a fixed T or at a susceptibility peak, and without using T_c or its error at all. The
leading correction left is L^-omega with omega = 7/4, so with four sizes or more the fit is
ln Q = ln A + p ln L + c L^(-7/4) (least squares, unweighted: the errors of ln Q are alike
over the sizes), with fewer sizes a plain power law. Statistical error: the jackknife error
of p (the whole chain repeated on every leave-one-out sample). Systematic error: the same
fit with omega = 2 in place of 7/4, and with the next analytic correction (L^-4) added to
the leading one, a shift counting only for the part of it that noise cannot explain (as
for T_c, see systematic).
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field

import numpy as np

from .fss import (
    CRITICAL_VALUES,
    EXACT_EXPONENTS,
    POINTS_EACH_SIDE,
    LocalFit,
    centred_root,
    local_fit,
    nearest_real_root,
    strongest_sign_change,
    within_window,
)
from .pooling import FloatArray, Point, curve, jackknife_error, sizes_of
from .probability import chi2_survival
from .systematic import Alternative, judge_alternatives, systematic_error, total_error

U_STAR = CRITICAL_VALUES["binder"]

#: name -> (observable, sign of the exponent in Q ~ L^(sign p), what Q is)
QUANTITIES: dict[str, tuple[str, float, str]] = {
    "gamma_over_nu": ("susceptibility_per_site", 1.0, "chi at U = U*"),
    "one_over_nu": ("binder", 1.0, "|dU/dT| at U = U*"),
    "beta_over_nu": ("abs_m_mean", -1.0, "<|m|> at U = U*"),
}

#: Correction exponents of the central fit (four sizes or more) and of the alternatives.
CENTRAL_CORRECTION: tuple[float, ...] = (1.75,)
ALTERNATIVE_CORRECTIONS: dict[str, tuple[float, ...]] = {
    "omega = 2": (2.0,),
    "omega = 7/4 and the next analytic correction, omega = 4": (1.75, 4.0),
}


@dataclass
class FixedBinderPoint:
    """T*_L and the local fits of one size, and its per-sample values."""

    L: int
    T: FloatArray  # [1 + samples]: the full estimate, then the leave-one-out ones
    values: dict[str, FloatArray]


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
    corrections: tuple[float, ...] = ()
    coefficients: list[float] = field(default_factory=list)
    chi2: float = math.nan
    dof: int = 0
    alternatives: list[Alternative] = field(default_factory=list)
    temperatures: dict[int, float] = field(default_factory=dict)
    samples: FloatArray = field(default_factory=lambda: np.zeros(0))  # leave-one-out values

    @property
    def total(self) -> float:
        return total_error(self.statistical, self.systematic)

    @property
    def deviation_in_errors(self) -> float:
        return abs(self.value - self.exact) / self.total if self.total > 0 else math.inf

    @property
    def p_value(self) -> float:
        return chi2_survival(self.chi2, self.dof) if self.dof > 0 else math.nan

    def model(self, L: FloatArray) -> FloatArray:
        """The fitted Q(L), for drawing."""
        a, p, *c = self.coefficients
        log_q = a + p * np.log(L) + sum(ci * L**-w for ci, w in zip(c, self.corrections))
        return np.asarray(np.exp(log_q), dtype=np.float64)


def _rough_t_star(points: Sequence[Point], L: int) -> float | None:
    """Where U - U* changes sign from + to - between successive points, the change with
    the most evidence around it (fss.strongest_sign_change: a short noisy run far above
    T_c that lands above U* does not outweigh the points around T*)."""
    t, v, e = curve(points, L, "binder")
    keep = np.isfinite(v)
    return strongest_sign_change(t[keep], v[keep] - U_STAR, e[keep])


def _binder_root(
    fits: tuple[LocalFit, ...], points: Sequence[Point], sample: int | None, guess: float
) -> float:
    fit = fits[0]
    c = fit.coefficients(points, sample).copy()
    c[-1] -= U_STAR
    return nearest_real_root(c, fit.centre, guess, 2.0 * fit.width)


FIXED_U_OBSERVABLES = ("binder", "susceptibility_per_site", "abs_m_mean")


def fixed_binder_point(points: Sequence[Point], L: int, n_samples: int) -> FixedBinderPoint | None:
    """T*_L where U_L = U*, and there |dU/dT|, chi and <|m|>, for the full data and every
    leave-one-out sample (each with its own T*_L and fits centred on it), from the points
    of size L within the fit window around the full data's T*_L.

    The local fits take in the curves' higher terms as far as their points reach; points
    reaching further at one size than at another (the --temps near T_c of a small size,
    coarse points placed around a pilot's centre far off) would bend the sizes' values
    apart and bias the exponents (gamma/nu by +0.0012 and beta/nu by -0.0003 over twenty
    default campaigns, 2.5 and 3 of their standard errors). In the window the points reach
    alike in (T - T_c) L, and so does that error. T*_L of the full data is found first
    with every point, as a crossing is."""
    first = _fixed_binder_point(points, L, n_samples)
    if first is None:
        return None
    return _fixed_binder_point(within_window(points, (L,), float(first.T[0])), L, n_samples)


def _fixed_binder_point(points: Sequence[Point], L: int, n_samples: int) -> FixedBinderPoint | None:
    guess = _rough_t_star(points, L)
    if guess is None:
        return None
    t = np.array([p.T for p in points if p.L == L])
    if min(int(np.sum(t < guess)), int(np.sum(t > guess))) < POINTS_EACH_SIDE:
        return None

    def make(centre: float) -> tuple[LocalFit, ...] | None:
        fits = tuple(local_fit(points, L, key, centre) for key in FIXED_U_OBSERVABLES)
        return None if None in fits else fits  # type: ignore[return-value]

    results = []
    start = guess
    for sample in [None, *range(n_samples)]:
        found = centred_root(make, lambda f, g: _binder_root(f, points, sample, g), start)
        if found is None:
            return None
        T, fits = found
        results.append(
            (
                T,
                abs(fits[0].slope(points, sample, T)),
                fits[1].value(points, sample, T),
                fits[2].value(points, sample, T),
            )
        )
        if sample is None:
            start = T
    table = np.array(results)
    values = {
        "binder": table[:, 1],
        "susceptibility_per_site": table[:, 2],
        "abs_m_mean": table[:, 3],
    }
    return FixedBinderPoint(L, table[:, 0], values)


def _power_fit(
    sizes: Sequence[int], log_q: FloatArray, errors: FloatArray, corrections: tuple[float, ...]
) -> tuple[FloatArray, float]:
    """Coefficients [ln A, p, c...] of ln Q = ln A + p ln L + sum c L^-w for every row of
    log_q ([1 + samples, size]), unweighted; and the chi^2 of row 0 with the errors.

    The errors of ln Q are alike over the sizes, and weights estimated from a few replica
    sets would make the jackknife error of p fall short of its scatter."""
    L = np.asarray(sizes, dtype=np.float64)
    A = np.column_stack([np.ones_like(L), np.log(L), *(L**-w for w in corrections)])
    coefficients = log_q @ np.linalg.pinv(A).T
    usable = np.isfinite(errors) & (errors > 0)
    residuals = (log_q[0] - A @ coefficients[0]) / np.where(usable, errors, np.nan)
    chi2 = float(np.sum(residuals**2)) if L.size > A.shape[1] else math.nan
    return coefficients, chi2


def _exponent(
    name: str,
    found: Sequence[FixedBinderPoint],
    n_samples: int,
    extra: Mapping[str, Exponent] | None = None,
) -> Exponent:
    key, sign, what = QUANTITIES[name]
    sizes = [f.L for f in found]
    q = np.array([f.values[key] for f in found]).T  # [1 + samples, size]
    log_q = np.log(np.abs(q))
    errors = np.array([jackknife_error(log_q[1:, i]) for i in range(len(sizes))])
    central = CENTRAL_CORRECTION if len(sizes) >= 2 + len(CENTRAL_CORRECTION) + 1 else ()
    coefficients, chi2 = _power_fit(sizes, log_q, errors, central)
    p = sign * coefficients[:, 1]
    forms = ALTERNATIVE_CORRECTIONS if central else {"omega = 7/4": CENTRAL_CORRECTION}
    others = {
        label: sign * _power_fit(sizes, log_q, errors, form)[0][:, 1]
        for label, form in forms.items()
        if len(sizes) >= 2 + len(form)
    }
    for label, exponent in (extra or {}).items():
        if exponent.sizes == sizes and exponent.samples.size == n_samples:
            others[label] = np.concatenate(([exponent.value], exponent.samples))
    alternatives = judge_alternatives(p, others)
    fitted = f"ln Q = ln A + p ln L + c L^-{central[0]:g}" if central else "ln Q = ln A + p ln L"
    return Exponent(
        name=name,
        value=float(p[0]),
        statistical=jackknife_error(p[1:]),
        systematic=systematic_error(alternatives),
        exact=EXACT_EXPONENTS[name],
        sizes=sizes,
        per_size={L: float(q[0, i]) for i, L in enumerate(sizes)},
        per_size_error={L: jackknife_error(q[1:, i]) for i, L in enumerate(sizes)},
        note=f"{what}, Q = {'L^p' if sign > 0 else 'L^-p'}; {fitted}",
        corrections=central,
        coefficients=[float(c) for c in coefficients[0]],
        chi2=chi2,
        dof=len(sizes) - 2 - len(central),
        alternatives=alternatives,
        temperatures={f.L: float(f.T[0]) for f in found},
        samples=np.asarray(p[1:], dtype=np.float64),
    )


@dataclass
class ExponentSearch:
    exponents: list[Exponent]
    skipped: dict[int, str]  # sizes without a point at U = U*, and why
    reason: str = ""  # why there are no exponents, when there are none


def estimate_exponents(
    points: Sequence[Point],
    n_samples: int,
    extra: Mapping[str, ExponentSearch | None] | None = None,
) -> ExponentSearch:
    """gamma/nu, 1/nu and beta/nu over every size that reaches U = U* inside its grid.

    ``extra`` holds the exponents of other analyses of the same runs, judged as
    alternatives beside the other fit forms when they used the same sizes."""
    found, skipped = [], {}
    for L in sizes_of(points):
        point = fixed_binder_point(points, L, n_samples)
        if point is None:
            skipped[L] = f"U of L = {L} does not pass U* = {U_STAR} inside its temperatures"
        else:
            found.append(point)
    if len(found) < 3:
        reason = (
            f"exponents need three sizes that reach U = U* inside their temperatures; "
            f"{len(found)} do"
        )
        return ExponentSearch([], skipped, reason)
    by_name: dict[str, dict[str, Exponent]] = {name: {} for name in QUANTITIES}
    for label, search in (extra or {}).items():
        for exponent in search.exponents if search else []:
            by_name[exponent.name][label] = exponent
    return ExponentSearch(
        [_exponent(name, found, n_samples, by_name[name]) for name in QUANTITIES], skipped
    )

"""T_c from the crossings: extrapolation to the infinite lattice, with calibrated errors.

The crossing of the curves of L and of the next size drifts as T_x(L) = T_c + a_Q L^-w,
L the smaller size, w = 1/nu + omega. For the 2-D model omega = 7/4 leads (the analytic
background of the susceptibility), so w = 11/4; omega = 2 (the leading irrelevant field)
and higher analytic terms follow.

- U and xi/L are fitted apart, each by least squares (weighted by its crossings' errors
  smoothed as a power of L) with its own T_c and amplitude; T_c is U's where its crossings
  leave a degree of freedom, else the two averaged (see _weights). Their crossings
  share replica sets (a U and a xi/L crossing of one pair correlate strongly), so a joint
  fit weighted as if independent would misjudge both the estimate's error and its chi^2.
- Statistical error: the jackknife error of the combined T_c, the whole chain repeated on
  every leave-one-out sample.
- Goodness of fit: the correlated chi^2 of the residuals of both fits and of T_c(U) -
  T_c(xi/L), with their jackknife covariance; its p-value is Hotelling's, since that
  covariance comes from a few replica sets.
- Systematic error: the same chain with omega = 2 in place of 7/4, and with the next
  analytic correction (omega = 4, a term L^-(1/nu + 4)) added to the leading one. A shift
  counts only for the part of it that noise cannot explain (see systematic); the
  systematic error is the largest over the alternatives. Leaving the smallest pair out is
  not among them: with three pairs that shift is mostly noise, which the statistical error
  already holds.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field

import numpy as np

from .fss import CROSSING_QUANTITIES, Crossing
from .pooling import FloatArray, jackknife_error
from .probability import correlated_chi2_p_value
from .systematic import Alternative, judge_alternatives, systematic_error, total_error

#: The drift exponents w = 1/nu + omega of each form: the central one and the alternatives.
CENTRAL_FORM: tuple[float, ...] = (2.75,)
ALTERNATIVE_FORMS: dict[str, tuple[float, ...]] = {
    "omega = 2": (3.0,),
    "omega = 7/4 and the next analytic correction, omega = 4": (2.75, 5.0),
}


@dataclass
class TcEstimate:
    T: float
    statistical: float
    systematic: float
    chi2: float
    dof: int
    p_value: float
    w: float
    alternatives: list[Alternative]
    crossings: list[Crossing]
    samples: FloatArray
    per_quantity: dict[str, tuple[float, float]] = field(default_factory=dict)
    amplitudes: dict[str, float] = field(default_factory=dict)
    weights: dict[str, float] = field(default_factory=dict)

    @property
    def total(self) -> float:
        return total_error(self.statistical, self.systematic)

    @property
    def form(self) -> str:
        chosen = "T_c of U" if self.weights.get("xi_over_L", 1.0) == 0.0 else "the two T_c averaged"
        return (
            f"T_x(L) = T_c + a_Q L^-{self.w:g} for U and xi/L apart, L the smaller size of a "
            f"pair, {chosen}"
        )


@dataclass(frozen=True)
class NoTc:
    """No reliable T_c, and why (one line)."""

    reason: str


def _design(crossings: Sequence[Crossing], form: tuple[float, ...]) -> FloatArray:
    x = np.array([[c.L_small**-w for w in form] for c in crossings])
    return np.column_stack((np.ones(len(crossings)), x))


def smoothed_errors(crossings: Sequence[Crossing]) -> FloatArray:
    """The crossings' errors smoothed as a power of L: ln error = a + b ln L, fitted.

    Errors estimated from a few replica sets scatter by tens of per cent; used as weights
    as they stand, they overweight the crossings whose errors came out small and make the
    fit's jackknife error fall short of its scatter. Their trend with L is what the
    weights need.
    """
    errors = np.array([c.error for c in crossings])
    if not np.all(np.isfinite(errors) & (errors > 0)):
        return np.ones(len(crossings))
    if len(crossings) < 3:
        return errors
    x = np.log([c.L_small for c in crossings])
    slope, intercept = np.polyfit(x, np.log(errors), 1)
    return np.asarray(np.exp(intercept + slope * x), dtype=np.float64)


def _weighted_solver(crossings: Sequence[Crossing], form: tuple[float, ...]) -> FloatArray:
    """The matrix P with parameters = P @ crossing temperatures (fixed weights from the
    smoothed errors), so that every leave-one-out sample is fitted with the same map."""
    A = _design(crossings, form)
    w = 1.0 / smoothed_errors(crossings) ** 2
    Aw = A * w[:, None]
    return np.asarray(np.linalg.pinv(A.T @ Aw) @ Aw.T, dtype=np.float64)


def _by_quantity(crossings: Sequence[Crossing]) -> dict[str, list[Crossing]]:
    groups: dict[str, list[Crossing]] = {}
    for key, _ in CROSSING_QUANTITIES:
        chosen = sorted((c for c in crossings if c.key == key), key=lambda c: c.L_small)
        if chosen:
            groups[key] = chosen
    return groups


def _temperatures(crossings: Sequence[Crossing]) -> FloatArray:
    """[1 + samples, crossing]: the full estimate in row 0, then each leave-one-out one."""
    return np.array([[c.T, *c.samples] for c in crossings]).T


def _quantity_tc(
    groups: dict[str, list[Crossing]], form: tuple[float, ...]
) -> dict[str, FloatArray]:
    """T_c of each quantity, full and per sample, for the quantities the form can fit."""
    result = {}
    for key, chosen in groups.items():
        if len(chosen) < 1 + len(form):
            continue
        P = _weighted_solver(chosen, form)
        result[key] = _temperatures(chosen) @ P[0]
    return result


def _weights(groups: dict[str, list[Crossing]], central: dict[str, FloatArray]) -> dict[str, float]:
    """T_c of U alone where its crossings leave a degree of freedom of their own, else the
    two T_c averaged (equal weights: their errors are alike, and weights estimated from a
    few sets would make the combined error too small, see smoothed_errors).

    Over independent campaigns T_c of U and of xi/L hardly correlate (r = -0.1 over twenty
    default campaigns), while within one campaign their leave-one-out samples do (r = 0.65
    on average): where the later stages' points lie follows from the campaign's own
    first stages, and moves the two local fits apart differently, which no leave-one-out
    sample sees. Their average is then more precise than its jackknife error says (run-to-
    run spread 0.65 of it), and carries xi/L's slight bias (-0.0001); U alone is calibrated
    (spread 1.04 of its error). xi/L stays in the fit's chi^2 as a check."""
    if "binder" in central and len(groups["binder"]) >= 2 + len(CENTRAL_FORM):
        return {k: 1.0 if k == "binder" else 0.0 for k in central}
    return {k: 1.0 for k in central}


def _combine(per_quantity: dict[str, FloatArray], weights: dict[str, float]) -> FloatArray:
    total = sum(weights[k] for k in per_quantity)
    return np.asarray(sum(weights[k] * v for k, v in per_quantity.items()) / total)


def _residual_vector(groups: dict[str, list[Crossing]], form: tuple[float, ...]) -> FloatArray:
    """[1 + samples, residual]: fit residuals of each quantity, then T_c(U) - T_c(xi/L)."""
    parts, tcs = [], []
    for chosen in groups.values():
        P = _weighted_solver(chosen, form)
        y = _temperatures(chosen)
        parts.append(y - (y @ P.T) @ _design(chosen, form).T)
        tcs.append(y @ P[0])
    if len(tcs) == 2:
        parts.append((tcs[0] - tcs[1])[:, None])
    return np.concatenate(parts, axis=1)


def correlated_chi2(vectors: FloatArray, dof: int) -> float:
    """r^T C^+ r with C the jackknife covariance of r, restricted to its dof largest
    directions (the residuals of a fit span only n - parameters of them)."""
    r, samples = vectors[0], vectors[1:]
    S = samples.shape[0]
    if dof <= 0 or S - 1 < dof:
        return math.nan
    deviations = samples - samples.mean(axis=0)
    C = (S - 1) / S * deviations.T @ deviations
    values, vectors_ = np.linalg.eigh(C)
    order = np.argsort(values)[::-1][:dof]
    if not np.all(values[order] > 0):
        return math.nan
    projected = vectors_[:, order].T @ r
    return float(np.sum(projected**2 / values[order]))


def _dof(groups: dict[str, list[Crossing]], form: tuple[float, ...]) -> int:
    return sum(len(c) - 1 - len(form) for c in groups.values()) + len(groups) - 1


def _too_few(groups: dict[str, list[Crossing]]) -> str:
    counts = ", ".join(f"{label}: {len(groups.get(key, []))}" for key, label in CROSSING_QUANTITIES)
    return (
        f"too few crossings to extrapolate ({counts}); T_c + a_Q L^-{CENTRAL_FORM[0]:g} "
        "needs three crossings of one quantity or two of each"
    )


def _pairs(crossings: Sequence[Crossing]) -> set[tuple[str, int]]:
    return {(c.key, c.L_small) for c in crossings}


def estimate_tc(
    crossings: Sequence[Crossing],
    n_samples: int,
    extra: Mapping[str, TcEstimate | NoTc] | None = None,
) -> TcEstimate | NoTc:
    """The extrapolated T_c, or the reason why there is none.

    ``extra`` holds T_c from other analyses of the same runs, judged as alternatives
    beside the other fit forms when they used the same crossings."""
    if not crossings:
        return NoTc("no pair of sizes has a usable crossing of U or xi/L")
    groups = {k: v for k, v in _by_quantity(crossings).items() if len(v) >= 1 + len(CENTRAL_FORM)}
    if not groups or _dof(groups, CENTRAL_FORM) < 1:
        return NoTc(_too_few(_by_quantity(crossings)))
    used = [c for chosen in groups.values() for c in chosen]
    central = _quantity_tc(groups, CENTRAL_FORM)
    errors = {k: jackknife_error(v[1:]) for k, v in central.items()}
    weights = _weights(groups, central)
    combined = _combine(central, weights)
    others = {}
    for name, form in ALTERNATIVE_FORMS.items():
        other = _quantity_tc(groups, form)
        if set(other) == set(central):
            others[name] = _combine(other, weights)
    for name, estimate in (extra or {}).items():
        if isinstance(estimate, TcEstimate) and _pairs(estimate.crossings) == _pairs(used):
            others[name] = np.concatenate(([estimate.T], estimate.samples))
    alternatives = judge_alternatives(combined, others)
    dof = _dof(groups, CENTRAL_FORM)
    chi2 = correlated_chi2(_residual_vector(groups, CENTRAL_FORM), dof)
    estimate = TcEstimate(
        T=float(combined[0]),
        statistical=jackknife_error(combined[1:]),
        systematic=systematic_error(alternatives),
        chi2=chi2,
        dof=dof,
        p_value=correlated_chi2_p_value(chi2, dof, n_samples),
        w=CENTRAL_FORM[0],
        alternatives=alternatives,
        crossings=used,
        samples=np.asarray(combined[1:], dtype=np.float64),
        per_quantity={k: (float(v[0]), errors[k]) for k, v in central.items()},
        weights={k: weights[k] / sum(weights.values()) for k in weights},
    )
    for key, chosen in groups.items():
        estimate.amplitudes[key] = float(
            _weighted_solver(chosen, CENTRAL_FORM)[1] @ _temperatures(chosen)[0]
        )
    return estimate

"""Tail probabilities of the Student t and chi-square distributions.

Errors here are jackknife errors over a handful of replica sets (8 by default, 3 in the
quick profile), so "N errors off" is read against a Student t with sets - 1 degrees of
freedom, not a Gaussian. Both tails come from the regularized incomplete beta and gamma
functions, evaluated by their continued fractions.
"""

from __future__ import annotations

import math
from collections.abc import Callable

_EPS = 1e-15
_TINY = 1e-300


def _beta_fraction(a: float, b: float, x: float) -> float:
    """The continued fraction of I_x(a, b) (modified Lentz), good for x < (a+1)/(a+b+2)."""
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1.0)
    d = 1.0 / (d if abs(d) > _TINY else _TINY)
    h = d
    for m in range(1, 400):
        for numerator in (
            m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
            -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1)),
        ):
            d = 1.0 + numerator * d
            d = 1.0 / (d if abs(d) > _TINY else _TINY)
            c = 1.0 + numerator / c
            c = c if abs(c) > _TINY else _TINY
            h *= c * d
        if abs(c * d - 1.0) < _EPS:
            break
    return h


def incomplete_beta(a: float, b: float, x: float) -> float:
    """The regularized incomplete beta function I_x(a, b), 0 <= x <= 1."""
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    log_front = (
        math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b) + a * math.log(x) + b * math.log1p(-x)
    )
    if x < (a + 1.0) / (a + b + 2.0):
        return math.exp(log_front) * _beta_fraction(a, b, x) / a
    return 1.0 - math.exp(log_front) * _beta_fraction(b, a, 1.0 - x) / b


def student_t_two_sided(t: float, dof: float) -> float:
    """P(|X| >= |t|) for a Student t variable with dof degrees of freedom."""
    if not math.isfinite(t):
        return 0.0
    if dof <= 0:
        return math.nan
    return incomplete_beta(0.5 * dof, 0.5, dof / (dof + t * t))


def _gamma_series(a: float, x: float) -> float:
    total = term = 1.0 / a
    for n in range(1, 1000):
        term *= x / (a + n)
        total += term
        if abs(term) < abs(total) * _EPS:
            break
    return total * math.exp(-x + a * math.log(x) - math.lgamma(a))


def _gamma_fraction(a: float, x: float) -> float:
    b = x + 1.0 - a
    c, d = 1.0 / _TINY, 1.0 / b
    h = d
    for i in range(1, 1000):
        an = -i * (i - a)
        b += 2.0
        d = an * d + b
        d = 1.0 / (d if abs(d) > _TINY else _TINY)
        c = b + an / c
        c = c if abs(c) > _TINY else _TINY
        h *= d * c
        if abs(d * c - 1.0) < _EPS:
            break
    return h * math.exp(-x + a * math.log(x) - math.lgamma(a))


def chi2_survival(chi2: float, dof: float) -> float:
    """P(X >= chi2) for a chi-square variable with dof degrees of freedom."""
    if dof <= 0 or chi2 <= 0:
        return 1.0
    if not math.isfinite(chi2):
        return 0.0
    a, x = 0.5 * dof, 0.5 * chi2
    if x < a + 1.0:
        return 1.0 - _gamma_series(a, x)
    return _gamma_fraction(a, x)


def f_survival(f: float, dof_1: float, dof_2: float) -> float:
    """P(X >= f) for an F variable with (dof_1, dof_2) degrees of freedom."""
    if dof_1 <= 0 or dof_2 <= 0:
        return math.nan
    if f <= 0:
        return 1.0
    if not math.isfinite(f):
        return 0.0
    return incomplete_beta(0.5 * dof_2, 0.5 * dof_1, dof_2 / (dof_2 + dof_1 * f))


def correlated_chi2_p_value(chi2: float, dof: int, sets: int) -> float:
    """P-value of a chi-square formed with a covariance estimated from ``sets`` replica sets.

    With the covariance of a mean estimated from S sets, the chi-square of p residuals is
    Hotelling's T^2, and T^2 (S - p) / (p (S - 1)) follows F(p, S - p): heavier-tailed than
    chi-square(p), which would flag good fits as bad. Undefined (nan) for S <= p.
    """
    if dof <= 0 or not math.isfinite(chi2):
        return math.nan
    if sets <= dof:
        return math.nan
    return f_survival(chi2 * (sets - dof) / (dof * (sets - 1)), dof, sets - dof)


def _tail_inverse(tail: Callable[[float], float], p: float, start: float) -> float:
    """The x >= 0 with tail(x) = p, for a tail falling monotonically from 1 at 0: the
    bracket doubled from ``start`` until it holds x, then bisected."""
    low, high = 0.0, start
    while tail(high) > p:
        low, high = high, 2.0 * high
    for _ in range(200):
        middle = 0.5 * (low + high)
        if tail(middle) > p:
            low = middle
        else:
            high = middle
        if high - low <= 1e-12 * high:
            break
    return 0.5 * (low + high)


def student_t_critical(p: float, dof: float) -> float:
    """The t with P(|X| >= t) = p for a Student t with dof degrees of freedom."""
    if not (0.0 < p < 1.0) or dof <= 0:
        return math.nan
    return _tail_inverse(lambda t: student_t_two_sided(t, dof), p, 1.0)


def chi2_critical(p: float, dof: float) -> float:
    """The chi^2 with P(X >= chi^2) = p for a chi-square variable with dof degrees of
    freedom."""
    if not (0.0 < p < 1.0) or dof <= 0:
        return math.nan
    return _tail_inverse(lambda x: chi2_survival(x, dof), p, max(1.0, dof))


def chi2_equivalent(chi2: float, dof: float, variance_dof: float) -> float:
    """The chi-square value with the tail probability of ``chi2`` formed with a variance
    estimated with variance_dof degrees of freedom (chi2 / dof follows F(dof,
    variance_dof), heavier-tailed than chi-square(dof) / dof).

    Summed over independent points, these follow chi-square with the summed dof, which
    the raw values do not: their estimated variances make the sum's tail heavier."""
    if not math.isfinite(chi2) or chi2 <= 0.0:
        return chi2
    p = f_survival(chi2 / dof, dof, variance_dof)
    if p <= 0.0:
        return math.inf
    return chi2 if p >= 1.0 else chi2_critical(p, dof)

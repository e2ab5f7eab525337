"""Data collapse: the scaled curves of all sizes and a number for how well they fall on one.

The quality S is the mean, over every point and every other size whose scaled curve
covers its x, of (y - y_other(x))^2 / (dy^2 + dy_other^2), y_other interpolated linearly
between that size's two neighbouring points. A perfect collapse with honest errors gives
S near 1 (a little above, from the curvature the interpolation misses; only gaps up to
MAX_GAP are interpolated); wrong exponents or T_c, or corrections to scaling at the
smallest sizes, give S >> 1.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from . import exact
from .fss import EXACT_EXPONENTS
from .pooling import FloatArray, Point, curve, sizes_of
from .result import Analysis
from .tc_fit import TcEstimate

#: The collapse is measured where the scaling form holds: |x| = |T - T_c| L^(1/nu) below this.
X_RANGE = 3.0
#: Only gaps of at most this width in x are interpolated: across wider ones a straight line
#: misses the curvature by more than the errors.
MAX_GAP = 0.75


@dataclass(frozen=True)
class CollapseSettings:
    tc: float
    one_over_nu: float
    gamma_over_nu: float
    source: str  # "fitted" or "exact"


def collapse_settings(analysis: Analysis) -> CollapseSettings:
    """The fitted T_c and exponents when the run has them, else the exact ones."""
    exponents = {
        e.name: e.value for e in (analysis.exponents.exponents if analysis.exponents else [])
    }
    if isinstance(analysis.tc, TcEstimate) and {"one_over_nu", "gamma_over_nu"} <= set(exponents):
        return CollapseSettings(
            analysis.tc.T, exponents["one_over_nu"], exponents["gamma_over_nu"], "fitted"
        )
    return CollapseSettings(
        exact.TC, EXACT_EXPONENTS["one_over_nu"], EXACT_EXPONENTS["gamma_over_nu"], "exact"
    )


def scaled_curve(
    points: Sequence[Point], L: int, key: str, settings: CollapseSettings, y_exponent: float
) -> tuple[FloatArray, FloatArray, FloatArray]:
    """x = (T - T_c) L^(1/nu), y = Q L^(-y_exponent) and its error, finite points only."""
    t, v, e = curve(points, L, key)
    keep = np.isfinite(v)
    scale = float(L) ** -y_exponent
    x = (t[keep] - settings.tc) * float(L) ** settings.one_over_nu
    return x, v[keep] * scale, e[keep] * scale


def collapse_quality(
    points: Sequence[Point], key: str, settings: CollapseSettings, y_exponent: float
) -> float:
    curves = {L: scaled_curve(points, L, key, settings, y_exponent) for L in sizes_of(points)}
    terms = []
    for L, (x, y, dy) in curves.items():
        for other, (xo, yo, dyo) in curves.items():
            if other == L or xo.size < 2:
                continue
            for xi, yi, di in zip(x, y, dy):
                if abs(xi) > X_RANGE or not xo[0] <= xi <= xo[-1]:
                    continue
                j = int(np.clip(np.searchsorted(xo, xi), 1, xo.size - 1))
                if xo[j] - xo[j - 1] > MAX_GAP:
                    continue
                f = (xi - xo[j - 1]) / (xo[j] - xo[j - 1])
                y_other = (1 - f) * yo[j - 1] + f * yo[j]
                d_other = math.hypot((1 - f) * dyo[j - 1], f * dyo[j])
                variance = di**2 + d_other**2
                if variance > 0:
                    terms.append((yi - y_other) ** 2 / variance)
    return float(np.mean(terms)) if terms else math.nan

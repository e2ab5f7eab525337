"""The systematic error of an estimate from alternative fits: only what noise cannot explain.

Each alternative fit repeats the estimate's chain with another form; its shift d from the
central estimate has a statistical error sigma_d, the jackknife error of the difference
(the two fits share their data, so sigma_d is far below either fit's error). A shift within
its noise says nothing about the forms: counting it anyway adds noise that the statistical
error already holds, and over many runs makes the total error too large.

A nonnegative systematic error cannot average to zero on pure noise unless it is zero
almost always. So a shift counts only where noise is unlikely to reach it: beyond t_c
sigma_d, with t_c the two-sided Student t critical value (sets - 1 dof) at FALSE_ALARM
divided over the alternatives, so that on pure noise the chance that any of them counts is
at most FALSE_ALARM. What counts is the part beyond that reach, sqrt(d^2 - (t_c sigma_d)^2):
it starts from zero at the critical value (no jump between neighbouring data), keeps the
mean added variance on noise at about 0.02 sigma_d^2 with 8 sets (counting sqrt(d^2 -
sigma_d^2) beyond 2 sigma_d would add 0.3 to 0.6 sigma_d^2), and tends to |d| for a shift
far beyond its noise. The systematic error is the largest counted over the alternatives.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

import numpy as np

from .pooling import FloatArray, jackknife_error
from .probability import student_t_critical

#: On pure noise, the chance that any alternative's shift counts.
FALSE_ALARM = 0.01


@dataclass(frozen=True)
class Alternative:
    name: str
    value: float
    shift: float
    shift_error: float
    critical: float  # t_c: the shift counts beyond this many of its errors
    counted: float  # the part of the shift beyond t_c shift_error; nan if that is unknown


def counted_shift(shift: float, shift_error: float, critical: float) -> float:
    """sqrt(shift^2 - (critical shift_error)^2) beyond the critical value, else 0."""
    if not (math.isfinite(shift) and math.isfinite(shift_error) and math.isfinite(critical)):
        return math.nan
    reach = critical * shift_error
    return math.sqrt(shift * shift - reach * reach) if abs(shift) > reach else 0.0


def critical_t(alternatives: int, sets: int) -> float:
    """t_c for this many alternatives judged on jackknife errors from this many sets."""
    if alternatives < 1:
        return math.nan
    return student_t_critical(FALSE_ALARM / alternatives, sets - 1)


def judge_alternatives(central: FloatArray, others: Mapping[str, FloatArray]) -> list[Alternative]:
    """Each alternative's shift from the central estimate and the part of it that counts.

    Every array is [1 + samples]: the full estimate, then its leave-one-out ones."""
    critical = critical_t(len(others), central.size - 1)
    judged = []
    for name, other in others.items():
        d = np.asarray(other - central, dtype=np.float64)
        error = jackknife_error(d[1:])
        judged.append(
            Alternative(
                name,
                float(other[0]),
                float(d[0]),
                error,
                critical,
                counted_shift(float(d[0]), error, critical),
            )
        )
    return judged


def total_error(statistical: float, systematic: float) -> float:
    """Statistical and systematic errors added in quadrature; a systematic error that
    could not be found adds nothing."""
    if not math.isfinite(systematic):
        return statistical
    return math.hypot(statistical, systematic)


def systematic_error(alternatives: Sequence[Alternative]) -> float:
    """The largest counted shift; nan when no alternative could be judged."""
    counted = [a.counted for a in alternatives if math.isfinite(a.counted)]
    return max(counted) if counted else math.nan

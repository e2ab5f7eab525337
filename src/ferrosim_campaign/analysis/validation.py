"""The simulated energy and specific heat against the exact values of the same finite torus.

For every (L, T) that ran, z = (simulated - exact) / jackknife error. With errors from S
replica sets z follows a Student t with S - 1 degrees of freedom, whose rms is
sqrt((S - 1) / (S - 3)): honest errors give about that, an rms well above it means errors
too small or a biased simulation.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from . import exact_torus
from .pooling import Point
from .probability import chi2_survival

#: observable key -> index in exact_torus.energy_and_specific_heat's result
CHECKED: dict[str, int] = {"energy_per_site_mean": 0, "specific_heat_per_site": 1}


@dataclass
class ExactCheck:
    key: str
    points: int
    rms_z: float
    chi2: float
    max_abs_z: float
    worst: tuple[int, float]  # (L, T) of the largest |z|
    expected_rms: float

    @property
    def p_value(self) -> float:
        return chi2_survival(self.chi2, self.points)


def exact_values(points: Sequence[Point]) -> dict[tuple[int, float], tuple[float, float]]:
    """Exact <E>/N and C/N at every point's (L, T)."""
    return {(p.L, p.T): exact_torus.energy_and_specific_heat(p.L, p.T) for p in points}


def student_rms(sets: int) -> float:
    dof = sets - 1
    return math.sqrt(dof / (dof - 2)) if dof > 2 else math.inf


def check_against_exact(
    points: Sequence[Point], exact: dict[tuple[int, float], tuple[float, float]] | None = None
) -> list[ExactCheck]:
    exact = exact if exact is not None else exact_values(points)
    checks = []
    for key, index in CHECKED.items():
        z, where = [], []
        for p in points:
            error = p.error[key]
            if not (math.isfinite(error) and error > 0):
                continue
            z.append((p.value[key] - exact[(p.L, p.T)][index]) / error)
            where.append((p.L, p.T))
        if not z:
            continue
        za = np.array(z)
        worst = int(np.argmax(np.abs(za)))
        checks.append(
            ExactCheck(
                key=key,
                points=za.size,
                rms_z=float(np.sqrt(np.mean(za**2))),
                chi2=float(np.sum(za**2)),
                max_abs_z=float(abs(za[worst])),
                worst=where[worst],
                expected_rms=student_rms(points[0].replica_sets),
            )
        )
    return checks

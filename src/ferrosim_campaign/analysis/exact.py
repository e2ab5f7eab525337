"""Exact infinite-lattice results for the square-lattice Ising model (coupling 1, k_B = 1).

Onsager's solution gives the critical temperature, the internal energy per site and, with
Yang's result, the spontaneous magnetization per site. The complete elliptic integral that
the energy needs is computed here from the arithmetic-geometric mean.
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

from ..shared.physics import TC, yang_magnetization

__all__ = ["TC", "agm", "elliptic_k", "energy_per_site", "spontaneous_magnetization"]


FloatArray = npt.NDArray[np.float64]


def agm(a: float, b: float) -> float:
    """Arithmetic-geometric mean of two non-negative numbers."""
    if a < 0.0 or b < 0.0:
        raise ValueError("the arithmetic-geometric mean needs non-negative numbers")
    for _ in range(64):
        if abs(a - b) <= 1e-15 * max(a, b):
            break
        a, b = 0.5 * (a + b), math.sqrt(a * b)
    return 0.5 * (a + b)


def elliptic_k(k: float) -> float:
    """Complete elliptic integral of the first kind, K(k) = int_0^{pi/2} dt / sqrt(1 - k^2 sin^2 t).

    ``k`` is the modulus, 0 <= k <= 1; K(1) is infinite.
    """
    if not 0.0 <= k <= 1.0:
        raise ValueError(f"the modulus must lie in [0, 1], got {k}")
    if k == 1.0:
        return math.inf
    return math.pi / (2.0 * agm(1.0, math.sqrt((1.0 - k) * (1.0 + k))))


def _energy_one(T: float) -> float:
    if T <= 0.0:
        raise ValueError(f"the temperature must be positive, got {T}")
    two_beta = 2.0 / T
    # 2 tanh^2(2 beta) - 1 vanishes at T_c, where K(k) diverges; their product goes to 0.
    factor = 2.0 * math.tanh(two_beta) ** 2 - 1.0
    k = min(1.0, 2.0 * math.sinh(two_beta) / math.cosh(two_beta) ** 2)
    elliptic = 0.0 if k == 1.0 else (2.0 / math.pi) * factor * elliptic_k(k)
    return -(1.0 / math.tanh(two_beta)) * (1.0 + elliptic)


def _magnetization_one(T: float) -> float:
    if T <= 0.0:
        raise ValueError(f"the temperature must be positive, got {T}")
    return yang_magnetization(T)


def energy_per_site(T: npt.ArrayLike) -> FloatArray:
    """Onsager's internal energy per site u(T) of the infinite lattice (between -2 and 0)."""
    temps = np.asarray(T, dtype=np.float64)
    return np.asarray(np.vectorize(_energy_one, otypes=[np.float64])(temps), dtype=np.float64)


def spontaneous_magnetization(T: npt.ArrayLike) -> FloatArray:
    """Yang's spontaneous magnetization per site: (1 - sinh(2/T)^-4)^(1/8) below T_c, else 0."""
    temps = np.asarray(T, dtype=np.float64)
    return np.asarray(
        np.vectorize(_magnetization_one, otypes=[np.float64])(temps), dtype=np.float64
    )

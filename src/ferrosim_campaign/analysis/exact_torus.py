"""Exact energy and specific heat of the finite L x L Ising torus (coupling 1, k_B = 1).

Kaufman's partition function of the m x n lattice with periodic boundaries is

    Z = 1/2 (2 sinh 2K)^(mn/2) (Z_1 + Z_2 + Z_3 + Z_4),
    Z_1 = prod_{r<n} 2 cosh(m g_{2r+1} / 2),   Z_2 = prod_{r<n} 2 sinh(m g_{2r+1} / 2),
    Z_3 = prod_{r<n} 2 cosh(m g_{2r} / 2),     Z_4 = prod_{r<n} 2 sinh(m g_{2r} / 2),

with K = 1/T, cosh g_l = cosh 2K coth 2K - cos(pi l / n) for l >= 1 and
g_0 = 2K + ln tanh K, which changes sign at T_c (Ferdinand and Fisher's form). The energy
and specific heat are the first two derivatives of ln Z in K, taken here analytically
term by term, so they keep full precision at every size; the one factor that vanishes at
T_c, sinh(m g_0 / 2), is carried as a value rather than as a logarithm.
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]


def _gammas(K: float, n: int) -> tuple[FloatArray, FloatArray, FloatArray]:
    """g_l and its first two derivatives in K for l = 0 .. 2n - 1."""
    s2, c2 = math.sinh(2 * K), math.cosh(2 * K)
    index = np.arange(2 * n)
    # f = cosh 2K coth 2K = sinh 2K + 1 / sinh 2K, and its K-derivatives.
    f = s2 + 1.0 / s2
    f1 = 2 * c2 - 2 * c2 / s2**2
    f2 = 4 * s2 - 4 / s2 + 8 * c2**2 / s2**3  # d/dK of f1
    cosh_g = f - np.cos(np.pi * index / n)
    g = np.arccosh(np.maximum(cosh_g, 1.0))
    sinh_g = np.sinh(g)
    with np.errstate(divide="ignore", invalid="ignore"):
        g1 = f1 / sinh_g
        g2 = (f2 - cosh_g * g1**2) / sinh_g
    g[0] = 2 * K + math.log(math.tanh(K))
    g1[0] = 2 + 2 / s2
    g2[0] = -4 * c2 / s2**2
    return g, g1, g2


def _term(
    x: FloatArray, x1: FloatArray, x2: FloatArray, odd: bool
) -> tuple[float, float, float, float]:
    """(log scale s, z, z', z'') of prod_k 2 cosh(x_k) (odd=False) or 2 sinh(x_k) (odd=True),
    the product being exp(s) * z, its derivatives exp(s) * z' and exp(s) * z''.

    Every factor but the first is taken in logarithms (its x_k > 0); the first may be the
    one with x_0 = m g_0 / 2 that passes through zero, so it is kept as a plain value.
    """
    rest, r1, r2 = x[1:], x1[1:], x2[1:]
    if odd:
        log_rest = np.sum(rest + np.log1p(-np.exp(-2 * rest)))
        ratio = 1.0 / np.tanh(rest)  # coth
        curvature = 1.0 - ratio**2
    else:
        log_rest = np.sum(rest + np.log1p(np.exp(-2 * rest)))
        ratio = np.tanh(rest)
        curvature = 1.0 - ratio**2
    d1 = float(np.sum(ratio * r1))  # (ln R)'
    d2 = float(np.sum(curvature * r1**2 + ratio * r2))  # (ln R)''
    R1, R2 = d1, d2 + d1 * d1  # R'/R and R''/R
    a, a1, a2 = float(x[0]), float(x1[0]), float(x2[0])
    # First factor h = 2 cosh a or 2 sinh a over exp(|a|), to keep it in range.
    shift = abs(a)
    e_plus, e_minus = math.exp(a - shift), math.exp(-a - shift)
    h_even, h_odd = e_plus + e_minus, e_plus - e_minus  # 2cosh, 2sinh, scaled
    h, h_other = (h_odd, h_even) if odd else (h_even, h_odd)
    h1 = h_other * a1
    h2 = h * a1 * a1 + h_other * a2
    s = float(log_rest) + shift
    return s, h, h1 + h * R1, h2 + 2 * h1 * R1 + h * R2


def log_z_derivatives(L: int, T: float) -> tuple[float, float]:
    """(d ln Z / dK, d^2 ln Z / dK^2) of the L x L torus at temperature T."""
    if L < 2:
        raise ValueError(f"the lattice side must be at least 2, got {L}")
    if not T > 0:
        raise ValueError(f"the temperature must be positive, got {T}")
    K = 1.0 / T
    g, g1, g2 = _gammas(K, L)
    odd_l, even_l = slice(1, None, 2), slice(0, None, 2)
    half = 0.5 * L
    terms = []
    for chosen, odd in ((odd_l, False), (odd_l, True), (even_l, False), (even_l, True)):
        x, x1, x2 = half * g[chosen], half * g1[chosen], half * g2[chosen]
        terms.append(_term(x, x1, x2, odd))
    top = max(t[0] for t in terms)
    z = sum(math.exp(s - top) * v for s, v, _, _ in terms)
    z1 = sum(math.exp(s - top) * v for s, _, v, _ in terms)
    z2 = sum(math.exp(s - top) * v for s, _, _, v in terms)
    N = L * L
    s2 = math.sinh(2 * K)
    c2 = math.cosh(2 * K)
    # ln of the prefactor (N/2) ln(2 sinh 2K): derivatives N coth 2K and -2N / sinh^2 2K.
    d1 = z1 / z + N * c2 / s2
    d2 = z2 / z - (z1 / z) ** 2 - 2 * N / s2**2
    return d1, d2


def energy_and_specific_heat(L: int, T: float) -> tuple[float, float]:
    """<E>/N and C/N of the L x L torus at temperature T."""
    d1, d2 = log_z_derivatives(L, T)
    N = L * L
    K = 1.0 / T
    return -d1 / N, K * K * d2 / N


def energy_per_site(L: int, T: npt.ArrayLike) -> FloatArray:
    temps = np.atleast_1d(np.asarray(T, dtype=np.float64))
    return np.array([energy_and_specific_heat(L, float(t))[0] for t in temps])


def specific_heat_per_site(L: int, T: npt.ArrayLike) -> FloatArray:
    temps = np.atleast_1d(np.asarray(T, dtype=np.float64))
    return np.array([energy_and_specific_heat(L, float(t))[1] for t in temps])

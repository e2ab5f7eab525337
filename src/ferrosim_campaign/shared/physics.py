"""The exact facts of the infinite square-lattice Ising model (coupling 1, k_B = 1) that
both the plan and the analysis use: the critical temperature and Yang's spontaneous
magnetization."""

from __future__ import annotations

import math

#: Critical temperature T_c = 2 / ln(1 + sqrt 2) = 2.269185..., in units of J / k_B.
TC: float = 2.0 / math.log1p(math.sqrt(2.0))


def yang_magnetization(T: float, power: int = 1) -> float:
    """Yang's spontaneous magnetization per site to the given power,
    (1 - sinh(2/T)^-4)^(power/8) below T_c, 0 at and above it (T > 0)."""
    if T >= TC:
        return 0.0
    return float(max(0.0, 1.0 - math.sinh(2.0 / T) ** -4) ** (power / 8))

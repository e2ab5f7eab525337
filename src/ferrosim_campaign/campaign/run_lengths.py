"""The run-length policy: how many steps each run of a replica set makes at each size and
temperature, how long it equilibrates, and what it is expected to cost.

Run lengths. A Wolff step flips one cluster, which at high temperature holds a few spins,
so a fixed number of clusters is a long run at and below T_c and a few lattice sweeps far
above it. Each temperature therefore gets its own length from the expected cluster size
N <m^2>, interpolated from the <m^2> the campaign's earlier stages measured at that size
(the plan never uses a known critical temperature): the profile's cluster count, doubled up to MAX_DOUBLINGS times until the run
covers at least far_sweeps(steps) lattice sweeps; where even that is too short the
clusters are too small to be worth their measurement (each step measures the whole
lattice), and the temperature is simulated by Metropolis sweeps instead, which relax in a
few sweeps there.
"""

from __future__ import annotations

import bisect
import math
from collections.abc import Sequence
from dataclasses import dataclass

#: Replica set: every set holds one run of each of these lengths, as fractions of the
#: longest. What is left of a run's start-up transient biases its averages by an amount
#: proportional to 1/n, so runs of several lengths let the analysis measure that bias.
LENGTH_DIVISORS: tuple[int, ...] = (1, 2, 4)

#: Run lengths grow with L as (L / REFERENCE_SIZE) ** exponent.
REFERENCE_SIZE = 16
LENGTH_EXPONENT = {
    # Clusters per sweep at T_c grow as L^(2 - gamma/nu) = L^(1/4).
    "wolff": 0.25,
    # Local updates relax in about L^z sweeps, z = 2.17.
    "metropolis": 2.0,
}

#: A Wolff run's cluster count may be doubled this many times to reach far_sweeps.
MAX_DOUBLINGS = 2
#: Cost model per site, in microseconds, measured at L = 16 and 64 on one core: the
#: measurement after every step (spin sums and a transform), one flipped cluster spin, and
#: one Metropolis sweep. Only ratios matter: they balance the processes and scale the
#: time-limit forecast.
MEASURE_COST = 0.0036
FLIP_COST = 0.019
SWEEP_COST = 0.0064
#: The nominal <m^2> (forecast only): amplitude of k_B T chi above T_c,
#: chi ~ C0 t^(-7/4) with t = 1 - T_c / T, ...
CHI_AMPLITUDE = 0.9626
#: ... and <m^2> at T_c, which falls as L^(-1/4) times this.
M2_AT_TC = 1.08


def length_factor(L: int, algorithm: str) -> float:
    return float((L / REFERENCE_SIZE) ** LENGTH_EXPONENT[algorithm])


def run_lengths(L: int, steps: int, algorithm: str) -> list[int]:
    """Measurement steps of the runs of one replica set at side L, longest first."""
    longest = max(1, round(steps * length_factor(L, algorithm)))
    return [max(1, longest // d) for d in LENGTH_DIVISORS]


def equilibration_attempts(L: int, equ_sweeps: int, algorithm: str) -> int:
    """Single-spin attempts of a Metropolis equilibration: scaled sweeps times L * L."""
    return round(equ_sweeps * length_factor(L, algorithm)) * L * L


def far_sweeps(steps: int) -> int:
    """Lattice sweeps every run far from T_c covers at least (the longest run of a set)."""
    return max(1, steps // 4)


def interpolated_m2(measured: Sequence[tuple[float, float]], T: float) -> float:
    """<m^2> at T from measured (T, <m^2>) pairs of one size: linear in ln <m^2> between
    the nearest two, the end value beyond them."""
    table = sorted((t, m2) for t, m2 in measured if m2 > 0.0)
    if not table:
        return 1.0
    temps = [t for t, _ in table]
    i = bisect.bisect_left(temps, T)
    if i == 0:
        return table[0][1]
    if i == len(table):
        return table[-1][1]
    (t0, a), (t1, b) = table[i - 1], table[i]
    w = (T - t0) / (t1 - t0)
    return math.exp((1.0 - w) * math.log(a) + w * math.log(b))


def nominal_m2(L: int, T: float, centre: float) -> float:
    """A generic smooth <m^2> around a guessed critical temperature, for the forecast
    before anything is measured: a spontaneous magnetization below the centre, the
    susceptibility's leading form above, capped by a finite-size value at it."""
    N = L * L
    cap = float(M2_AT_TC * L**-0.25)
    if T < centre:
        return max((1.0 - (T / centre) ** 4) ** 0.25, cap)
    t = 1.0 - centre / T
    if t <= 0.0:
        return cap
    return float(min(cap, CHI_AMPLITUDE * t**-1.75 / N))


@dataclass(frozen=True)
class RunSettings:
    """How every run at one (L, T) is made: algorithm, the lengths of a replica set
    (longest first) and the equilibration in single-spin attempts."""

    algorithm: str
    lengths: tuple[int, ...]
    equ_attempts: int
    cost_per_step: float  # microseconds per measured step
    equ_cost: float
    #: Lattice sweeps' worth of flipped spins a Wolff run equilibrates with (None: the
    #: module's 200 clusters alone; 0 for Metropolis runs, which take equ_attempts).
    wolff_equ_sweeps: int | None = 0


def run_settings(
    L: int,
    T: float,
    args_steps: int,
    equ_sweeps: int,
    algorithm: str,
    wolff_equ_sweeps: int | None,
    m2: float,
) -> RunSettings:
    """How the runs at (L, T) are made, ``m2`` the expected <m^2> there."""
    N = L * L
    if algorithm == "metropolis":
        lengths = tuple(run_lengths(L, args_steps, algorithm))
        equ = equilibration_attempts(L, equ_sweeps, algorithm)
        return RunSettings(
            "metropolis", lengths, equ, N * (SWEEP_COST + MEASURE_COST), equ * SWEEP_COST
        )
    base = run_lengths(L, args_steps, "wolff")[0]
    wanted = far_sweeps(args_steps)
    for doublings in range(MAX_DOUBLINGS + 1):
        longest = base << doublings
        if longest * m2 >= wanted:
            lengths = tuple(max(1, longest // d) for d in LENGTH_DIVISORS)
            equ_cost = (wolff_equ_sweeps or 0) * N * FLIP_COST
            return RunSettings(
                "wolff",
                lengths,
                0,
                N * (MEASURE_COST + FLIP_COST * m2),
                equ_cost,
                wolff_equ_sweeps,
            )
    # Far above T_c: Metropolis sweeps after --equ-steps sweeps, not scaled with L, since
    # the correlation length there is a few sites whatever the lattice.
    lengths = tuple(max(1, wanted // d) for d in LENGTH_DIVISORS)
    equ = equ_sweeps * N
    return RunSettings(
        "metropolis", lengths, equ, N * (SWEEP_COST + MEASURE_COST), equ * SWEEP_COST
    )


def run_cost(
    L: int,
    T: float,
    steps: int,
    algorithm: str,
    equ_attempts: int,
    wolff_equ_sweeps: int | None,
    m2: float,
) -> float:
    """The model cost of one run of a given algorithm and length (the snapshot runs)."""
    N = L * L
    if algorithm == "wolff":
        flips = FLIP_COST * ((wolff_equ_sweeps or 0) * N)
        return steps * N * (MEASURE_COST + FLIP_COST * m2) + flips
    return steps * N * (SWEEP_COST + MEASURE_COST) + equ_attempts * SWEEP_COST

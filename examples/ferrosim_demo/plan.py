"""The call plan: every sweep call of a campaign, its runs, their lengths and their seeds.

The plan depends on the options alone (never on the number of processes or threads), so a
campaign split into calls, stopped and resumed, or run on another machine, makes the same
runs with the same seeds. The order of the calls is the order in which they run.

Run lengths. A Wolff step flips one cluster, which at high temperature holds a few spins,
so a fixed number of clusters is a long run at and below T_c and a few lattice sweeps far
above it. Each temperature therefore gets its own length from the expected cluster size
N <m^2>: the profile's cluster count, doubled up to MAX_DOUBLINGS times until the run
covers at least far_sweeps(steps) lattice sweeps; where even that is too short the
clusters are too small to be worth their measurement (each step measures the whole
lattice), and the temperature is simulated by Metropolis sweeps instead, which relax in a
few sweeps there.

Seeds. The module seeds run i of a call with seed_base + i. Each call's seed_base comes
from (seed, call number) through a 64-bit mixing function, so campaigns with different
seeds share no run seed (up to a chance of about 1e-5 for two default campaigns), and the
calls of one campaign never overlap: a base whose seed range would meet an earlier call's
is mixed again.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

from .options import (
    LENGTH_DIVISORS,
    TC,
    UINT32,
    equilibration_attempts,
    run_lengths,
    temperatures_for,
)

#: A Wolff run's cluster count may be doubled this many times to reach far_sweeps.
MAX_DOUBLINGS = 2
#: A call is split into groups of replica sets only while each part keeps this many runs:
#: about ten per process on 16 processes, which the cost-balanced order needs.
MIN_RUNS_PER_CALL = 160
#: Cost model per site, in microseconds, measured at L = 16 and 64 on one core: the
#: measurement after every step (spin sums and a transform), one flipped cluster spin, and
#: one Metropolis sweep. Only ratios matter: they balance the processes and scale the
#: time-limit forecast.
MEASURE_COST = 0.0036
FLIP_COST = 0.019
SWEEP_COST = 0.0064
#: Amplitude of k_B T chi above T_c, chi ~ C0 t^(-7/4) with t = 1 - T_c / T.
CHI_AMPLITUDE = 0.9626
#: <m^2> at T_c grows as L^(-1/4) times this (measured at L = 16 and 64).
M2_AT_TC = 1.08

_GOLDEN = (math.sqrt(5.0) - 1.0) / 2.0
_MASK64 = (1 << 64) - 1


def far_sweeps(steps: int) -> int:
    """Lattice sweeps every run far from T_c covers at least (the longest run of a set)."""
    return max(1, steps // 4)


def expected_m2(L: int, T: float) -> float:
    """A smooth estimate of <m^2> = <cluster size> / N: Yang's m_0^2 below T_c, the
    susceptibility's leading form above, capped by the finite-size value at T_c."""
    N = L * L
    cap = float(M2_AT_TC * L**-0.25)
    if T < TC:
        m0_squared = float((1.0 - math.sinh(2.0 / T) ** -4) ** 0.25)
        return max(m0_squared, cap)
    t = 1.0 - TC / T
    if t <= 0.0:
        return float(cap)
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
    wolff_equ_sweeps: int | None = None,
) -> RunSettings:
    N = L * L
    if algorithm == "metropolis":
        lengths = tuple(run_lengths(L, args_steps, algorithm))
        equ = equilibration_attempts(L, equ_sweeps, algorithm)
        return RunSettings(
            "metropolis", lengths, equ, N * (SWEEP_COST + MEASURE_COST), equ * SWEEP_COST
        )
    base = run_lengths(L, args_steps, "wolff")[0]
    m2 = expected_m2(L, T)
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
) -> float:
    """The model cost of one run of a given algorithm and length (the snapshot runs)."""
    N = L * L
    if algorithm == "wolff":
        flips = FLIP_COST * ((wolff_equ_sweeps or 0) * N)
        return steps * N * (MEASURE_COST + FLIP_COST * expected_m2(L, T)) + flips
    return steps * N * (SWEEP_COST + MEASURE_COST) + equ_attempts * SWEEP_COST


@dataclass(frozen=True)
class Run:
    """One run: where its record goes in records.json (L, T, replica set, length index)."""

    L: int
    T: float
    replica_set: int
    length_index: int
    cost: float


@dataclass(frozen=True)
class Call:
    """One collective sweep call; ``runs`` in the order passed to the sweep."""

    number: int
    L: int
    algorithm: str
    steps: int
    equ_attempts: int
    seed_base: int
    runs: tuple[Run, ...]
    #: What the sweep's wolff_equ_sweeps gets: None for Metropolis calls.
    wolff_equ_sweeps: int | None = None

    @property
    def temps(self) -> list[float]:
        return [run.T for run in self.runs]

    @property
    def cost(self) -> float:
        return sum(run.cost for run in self.runs)

    def seed_of(self, position: int) -> int:
        return (self.seed_base + position) % UINT32


def mix64(x: int) -> int:
    """A bijective 64-bit mixing function (the splitmix64 finaliser)."""
    x &= _MASK64
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & _MASK64
    return x ^ (x >> 31)


def seed_base_of(seed: int, call_number: int, attempt: int = 0) -> int:
    """The 32-bit seed base of a call: (seed, call number, attempt) mixed twice."""
    salt = mix64(((call_number << 8) | attempt) + 0x9E3779B97F4A7C15)
    return mix64(mix64(seed) ^ salt) >> 32


def _overlaps(base: int, count: int, taken: Sequence[tuple[int, int]]) -> bool:
    """Whether seeds base .. base + count - 1 (mod 2^32) meet one of the taken ranges."""
    for other, other_count in taken:
        if (base - other) % UINT32 < other_count or (other - base) % UINT32 < count:
            return True
    return False


def balanced_order(runs: Sequence[Run]) -> list[Run]:
    """The runs arranged so that every contiguous block holds a fair share of the cost.

    The sweep gives each process a contiguous block of the list. Runs ranked by cost are
    placed in the order of frac(rank * golden ratio): any stretch of the list then samples
    the ranks evenly (the three-distance theorem), for every number of processes at once,
    so the arrangement and therefore every seed need not depend on it.
    """
    ranked = sorted(range(len(runs)), key=lambda i: (-runs[i].cost, i))
    placed = sorted(range(len(runs)), key=lambda k: ((k * _GOLDEN) % 1.0, k))
    return [runs[ranked[k]] for k in placed]


def _replica_groups(replicas: int, runs_per_set: int) -> list[range]:
    """Contiguous groups of replica sets, as many as MIN_RUNS_PER_CALL allows."""
    parts = max(1, min(replicas, replicas * runs_per_set // MIN_RUNS_PER_CALL))
    bounds = [replicas * i // parts for i in range(parts + 1)]
    return [range(bounds[i], bounds[i + 1]) for i in range(parts)]


def build_plan(
    sizes: Sequence[int],
    temps: Sequence[float],
    near_tc: Sequence[float],
    replicas: int,
    steps: int,
    equ_sweeps: int,
    algorithm: str,
    seed: int,
    wolff_equ_sweeps: int | None = None,
) -> list[Call]:
    """Every averaged sweep call, in the order they run."""
    calls: list[Call] = []
    taken: list[tuple[int, int]] = []
    for L in sizes:
        groups: dict[tuple[str, int, int], list[tuple[float, int, float]]] = {}
        for T in temperatures_for(L, temps, near_tc):
            s = run_settings(L, T, steps, equ_sweeps, algorithm, wolff_equ_sweeps)
            for j, n in enumerate(s.lengths):
                cost = n * s.cost_per_step + s.equ_cost
                groups.setdefault((s.algorithm, n, s.equ_attempts), []).append((T, j, cost))
        # Longest runs first within a size; Wolff before Metropolis.
        for key in sorted(groups, key=lambda k: (k[0] != "wolff", -k[1], k[2])):
            members = groups[key]
            for sets in _replica_groups(replicas, len(members)):
                runs = [Run(L, T, r, j, cost) for r in sets for (T, j, cost) in members]
                number = len(calls)
                base = free_seed_base(seed, number, len(runs), taken)
                wolff_equ = wolff_equ_sweeps if key[0] == "wolff" else None
                calls.append(
                    Call(
                        number,
                        L,
                        key[0],
                        key[1],
                        key[2],
                        base,
                        tuple(balanced_order(runs)),
                        wolff_equ,
                    )
                )
    return calls


def free_seed_base(seed: int, number: int, count: int, taken: list[tuple[int, int]]) -> int:
    """The first seed base of call ``number`` whose ``count`` seeds meet no taken range;
    the range is then taken."""
    attempt = 0
    base = seed_base_of(seed, number)
    while _overlaps(base, count, taken):
        attempt += 1
        base = seed_base_of(seed, number, attempt)
    taken.append((base, count))
    return base


def snapshot_seed_base(seed: int, calls: Sequence[Call], count: int) -> int:
    """The seed base of the snapshot call, numbered after the averaged calls."""
    taken = [(call.seed_base, len(call.runs)) for call in calls]
    return free_seed_base(seed, len(calls), count, taken)

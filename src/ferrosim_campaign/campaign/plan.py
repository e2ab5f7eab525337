"""The calls of the plan: the sweep calls of a stage's sites, their runs and their seeds
(the sites come from stages.py, the lengths from run_lengths.py).

The plan depends on the options and on the journaled decisions of the earlier stages alone
(never on the number of processes or threads), so a campaign split into calls, stopped and
resumed, or run on another machine, makes the same runs with the same seeds. The order of the calls is the order in which they run; within a
call the runs are passed longest expected first, the order the sweep's job-wide queue wants.

Seeds. The module seeds run i of a call with seed_base + i. Each call's seed_base comes
from (seed, call number) through a 64-bit mixing function, so campaigns with different
seeds share no run seed (up to a chance of about 1e-5 for two default campaigns), and the
calls of one campaign never overlap: a base whose seed range would meet an earlier call's
is mixed again.
"""

from __future__ import annotations

import argparse
from collections.abc import Sequence
from dataclasses import dataclass

from .limits import UINT32
from .run_lengths import RunSettings, equilibration_attempts

#: A stop by SIGKILL loses the call that runs, so a call expected to cost more than this
#: (model microseconds of one core: an hour) is cut into groups of whole replica sets ...
MAX_CALL_COST = 3600e6
#: ... while each part keeps this many runs: four per process on 16 processes, so that the
#: cheap runs at the end of the queue still even out the processes' finishing times. Each
#: part ends with every process waiting for the last run, so calls are not cut further.
MIN_RUNS_PER_PART = 64
_MASK64 = (1 << 64) - 1


@dataclass(frozen=True)
class Run:
    """One run: where its record goes in records.json (L, T, replica set, length index)."""

    L: int
    T: float
    replica_set: int
    length_index: int
    #: Measurement steps of this run (the sweep's N_steps_per_temperature).
    steps: int
    cost: float


@dataclass(frozen=True)
class Call:
    """One collective sweep call; ``runs`` in the order passed to the sweep."""

    number: int
    L: int
    algorithm: str
    equ_attempts: int
    seed_base: int
    runs: tuple[Run, ...]
    #: What the sweep's wolff_equ_sweeps gets: None for Metropolis calls.
    wolff_equ_sweeps: int | None = None
    #: The campaign's stage the call belongs to (stages.py).
    stage: int = 0

    @property
    def temps(self) -> list[float]:
        return [run.T for run in self.runs]

    @property
    def steps(self) -> list[int]:
        """Each run's measurement steps, in the order of the runs."""
        return [run.steps for run in self.runs]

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


def longest_first(runs: Sequence[Run]) -> list[Run]:
    """The runs by expected cost, dearest first (ties in the order given).

    The sweep hands the runs out in the list's order to whichever thread of whichever
    process is free, so the cheap runs come last and fill the gaps while the dear ones end.
    """
    return sorted(runs, key=lambda run: -run.cost)


def replica_groups(replicas: int, runs_per_set: int, cost: float) -> list[range]:
    """Contiguous groups of replica sets: the fewest that keep each part's cost within
    MAX_CALL_COST, as long as every part keeps MIN_RUNS_PER_PART runs."""
    parts = 1
    while (
        cost * -(-replicas // parts) / replicas > MAX_CALL_COST
        and (replicas // (parts + 1)) * runs_per_set >= MIN_RUNS_PER_PART
    ):
        parts += 1
    bounds = [replicas * i // parts for i in range(parts + 1)]
    return [range(bounds[i], bounds[i + 1]) for i in range(parts)]


@dataclass(frozen=True)
class Site:
    """One (L, T) of a stage and how each of its replica sets' runs is made."""

    L: int
    T: float
    settings: RunSettings


def build_calls(
    sites: Sequence[Site],
    sizes: Sequence[int],
    replicas: int,
    seed: int,
    stage: int,
    first_number: int,
    taken: list[tuple[int, int]],
) -> list[Call]:
    """The sweep calls of one stage's sites, numbered from ``first_number``: per size (in
    the order of ``sizes``), one call per (algorithm, equilibration), each run with its own
    steps, dearest runs first and Wolff before Metropolis, cut into groups of whole replica
    sets when dear. ``taken`` holds the seed ranges of the earlier calls and gains these
    calls'."""
    calls: list[Call] = []
    for L in sizes:
        groups: dict[tuple[str, int], list[tuple[float, int, int, float]]] = {}
        for site in sorted((site for site in sites if site.L == L), key=lambda site: site.T):
            s = site.settings
            for j, n in enumerate(s.lengths):
                cost = n * s.cost_per_step + s.equ_cost
                groups.setdefault((s.algorithm, s.equ_attempts), []).append((site.T, j, n, cost))
        wolff_equ = {site.settings.algorithm: site.settings.wolff_equ_sweeps for site in sites}
        for key in sorted(groups, key=lambda k: (k[0] != "wolff", k[1])):
            members = groups[key]
            cost = replicas * sum(member[3] for member in members)
            for sets in replica_groups(replicas, len(members), cost):
                runs = [Run(L, T, r, j, n, c) for r in sets for (T, j, n, c) in members]
                number = first_number + len(calls)
                base = free_seed_base(seed, number, len(runs), taken)
                calls.append(
                    Call(
                        number,
                        L,
                        key[0],
                        key[1],
                        base,
                        tuple(longest_first(runs)),
                        wolff_equ[key[0]] if key[0] == "wolff" else None,
                        stage,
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


def wolff_equ_sweeps_of(args: argparse.Namespace) -> int | None:
    """What the sweep's wolff_equ_sweeps gets for the campaign's algorithm: None for
    Metropolis."""
    value: int = args.wolff_equ_sweeps
    return value if args.algorithm == "wolff" else None


def snapshot_equilibration(args: argparse.Namespace) -> int:
    """Single-spin attempts before a snapshot run measures (Metropolis only)."""
    if args.algorithm != "metropolis":
        return 0
    return equilibration_attempts(args.snapshot_size, args.equ_steps, args.algorithm)

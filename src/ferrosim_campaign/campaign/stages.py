"""The campaign's stages: where each stage puts its points and how long their runs are.

The campaign does not know its critical temperature: it finds it. Each stage's calls follow
from the options and from the decision made from the records of the stage before it (the
estimated crossing temperature with its uncertainty, and the <m^2> measured per size and
temperature, which sets the Wolff run lengths):

0. pilot: per size, short runs of two replica sets on a scan over the --temps range,
   giving a rough crossing and <m^2> everywhere;
1. the --temps points with their replica sets, in runs a quarter of the full length, an
   eighth below the centre (they feed the figures and the exact-lattice check only), and
   coarse points around the pilot's centre at full length, alike in (T - centre) L at
   every size;
2. the dense points T = centre + u/L of --near-tc around the refined centre.

Stages 1 and 2 make the records of records.json; the pilot's records serve its decision
alone. A decision is small JSON data, journaled like the calls, so a resumed campaign plans
the same calls.
"""

from __future__ import annotations

import argparse
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from .plan import Call, Site, build_calls, wolff_equ_sweeps_of
from .run_lengths import (
    FLIP_COST,
    MAX_DOUBLINGS,
    MEASURE_COST,
    SWEEP_COST,
    RunSettings,
    equilibration_attempts,
    far_sweeps,
    interpolated_m2,
    nominal_m2,
    run_lengths,
    run_settings,
)

PILOT, OVERVIEW, NEAR = 0, 1, 2
STAGES = (PILOT, OVERVIEW, NEAR)
STAGE_NAMES = {
    PILOT: "pilot",
    OVERVIEW: "overview and coarse points",
    NEAR: "dense near points",
}

#: The pilot: replica sets (two, the fewest that give an error), the temperature step of
#: its scan, and its run length as a fraction of the longest run of a set.
PILOT_SETS = 2
PILOT_SCAN_STEP = 0.025
PILOT_DIVISOR = 32
#: The --temps runs of stage 1 make this fraction of the full run length, unless they lie
#: within ANALYSIS_REACH / L of the pilot's centre, where the local fits of the analysis
#: (kernels of width 1/L, which weigh every point alike) would take their noise in.
#: Further out they feed the figures and the exact-lattice check only; below the centre,
#: where the runs are dearest (clusters of nearly the whole lattice) and U sits near 2/3,
#: far from U*, they make ORDERED_DIVISOR of it. Above it short runs would not do: a
#: Metropolis run of a few hundred sweeps at L = 64 gives a U anywhere from 0 to 0.6.
OVERVIEW_DIVISOR = 4
ORDERED_DIVISOR = 8
ANALYSIS_REACH = 3.0
#: Stage 2's runs at the two largest sizes, whose crossings decide T_c most, are this
#: many times longer (a fraction: numerator, denominator).
LARGEST_PAIR_FACTOR = (5, 3)


def largest_pair_steps(steps: int) -> int:
    return steps * LARGEST_PAIR_FACTOR[0] // LARGEST_PAIR_FACTOR[1]


#: Stage 1's coarse points: this many on each side of the pilot's centre, reaching
#: COARSE_REACH / L, alike in (T - centre) L at every size as the dense points are: the
#: analysis's straight-line fits need that (and weigh nothing beyond 2 / L). A size whose
#: crossing lies further out is placed by the smaller pairs' crossing. Without a
#: consistent crossing in the pilot they reach COARSE_ERRORS of its uncertainty instead,
#: at most COARSE_MAX_REACH / L.
COARSE_EACH_SIDE = 3
COARSE_REACH = 1.5
COARSE_ERRORS = 3.0
COARSE_MAX_REACH = 3.0
#: Temperatures of the plan are rounded to this many decimals (a stable, readable grid).
DECIMALS = 6


@dataclass(frozen=True)
class Decision:
    """What a stage's records decided for the next stage."""

    centre: float
    error: float
    #: Whether a crossing was found; without one the centre is the middle of the range.
    found: bool
    note: str
    #: Per size, measured (T, <m^2>) pairs.
    m2: dict[int, list[tuple[float, float]]]

    def as_json(self) -> dict[str, Any]:
        return {
            "centre": self.centre,
            "error": self.error,
            "found": self.found,
            "note": self.note,
            "m2": {str(L): [list(pair) for pair in pairs] for L, pairs in self.m2.items()},
        }


def _number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def decision_from_json(document: Any, sizes: Sequence[int]) -> Decision:
    """A decision read back; ValueError when it is not one for these sizes."""
    if not isinstance(document, Mapping):
        raise ValueError("not an object")
    centre, error, found = document.get("centre"), document.get("error"), document.get("found")
    if not (_number(centre) and _number(error) and isinstance(found, bool)):
        raise ValueError("no centre, error and found")
    centre, error = float(centre), float(error)  # type: ignore[arg-type]
    if error < 0:
        raise ValueError("a negative error")
    table = document.get("m2")
    if not isinstance(table, Mapping) or sorted(table) != sorted(str(L) for L in sizes):
        raise ValueError("no <m^2> for every size")
    m2: dict[int, list[tuple[float, float]]] = {}
    for L in sizes:
        pairs = table[str(L)]
        if not isinstance(pairs, list) or not all(
            isinstance(p, list) and len(p) == 2 and all(_number(v) for v in p) for p in pairs
        ):
            raise ValueError(f"bad <m^2> of L = {L}")
        m2[L] = [(float(t), float(v)) for t, v in pairs]
    return Decision(centre, error, found, str(document.get("note", "")), m2)


def scan_range(args: argparse.Namespace) -> tuple[float, float]:
    return min(args.temps), max(args.temps)


def pilot_temperatures(args: argparse.Namespace) -> list[float]:
    """The --temps and a scan between the lowest and highest of them."""
    low, high = scan_range(args)
    count = int(math.floor((high - low) / PILOT_SCAN_STEP + 1e-9))
    scan = {round(low + i * PILOT_SCAN_STEP, DECIMALS) for i in range(count + 1)}
    return sorted(scan | set(args.temps))


def nominal_decision(args: argparse.Namespace) -> Decision:
    """A stand-in for a decision not made yet (the forecast and the option checks): the
    middle of the range, <m^2> of a generic form around it. Never decides a run."""
    low, high = scan_range(args)
    centre = 0.5 * (low + high)
    m2 = {L: [(T, nominal_m2(L, T, centre)) for T in pilot_temperatures(args)] for L in args.sizes}
    return Decision(centre, 0.02 * centre, True, "nominal", m2)


def _pilot_settings(args: argparse.Namespace, L: int, T: float, centre: float) -> RunSettings:
    """One short run per replica set in the campaign's algorithm (Wolff: a plain cluster
    count, no doubling). Its cost, which orders the runs, comes from the nominal <m^2>."""
    n = max(4, run_lengths(L, args.steps, args.algorithm)[0] // PILOT_DIVISOR)
    N = L * L
    if args.algorithm == "wolff":
        sweeps = args.wolff_equ_sweeps
        per_step = N * (MEASURE_COST + FLIP_COST * nominal_m2(L, T, centre))
        return RunSettings("wolff", (n,), 0, per_step, sweeps * N * FLIP_COST, sweeps)
    equ = equilibration_attempts(L, args.equ_steps, "metropolis") // PILOT_DIVISOR
    return RunSettings("metropolis", (n,), equ, N * (SWEEP_COST + MEASURE_COST), equ * SWEEP_COST)


def coarse_temperatures(L: int, decision: Decision, args: argparse.Namespace) -> list[float]:
    """Stage 1's points of size L around the pilot's centre: reaching COARSE_REACH / L, or
    without a crossing in the pilot COARSE_ERRORS of its uncertainty (at least
    COARSE_REACH / L, at most COARSE_MAX_REACH / L and the scanned range's half-width)."""
    reach = COARSE_REACH / L
    if not decision.found:
        low, high = scan_range(args)
        wide = min(COARSE_ERRORS * decision.error, COARSE_MAX_REACH / L, 0.5 * (high - low))
        reach = max(reach, wide)
    step = reach / COARSE_EACH_SIDE
    temps = (
        round(decision.centre + k * step, DECIMALS)
        for k in range(-COARSE_EACH_SIDE, COARSE_EACH_SIDE + 1)
    )
    return [T for T in temps if T > 0]


def near_temperatures(L: int, decision: Decision, near_tc: Sequence[float]) -> list[float]:
    """Stage 2's points of size L: T = centre + u/L."""
    temps = (round(decision.centre + u / L, DECIMALS) for u in near_tc)
    return [T for T in temps if T > 0]


def stage_sites(
    args: argparse.Namespace, stage: int, decision: Decision | None, earlier: Sequence[Site] = ()
) -> list[Site]:
    """The sites of one stage; ``earlier`` the sites of stages 1 and on before it, whose
    temperatures it does not repeat."""
    wolff_equ = wolff_equ_sweeps_of(args)
    if stage == PILOT:
        centre = nominal_decision(args).centre
        return [
            Site(L, T, _pilot_settings(args, L, T, centre))
            for L in args.sizes
            for T in pilot_temperatures(args)
        ]
    assert decision is not None
    sites: list[Site] = []
    for L in args.sizes:
        seen = {site.T for site in earlier if site.L == L}

        def add(T: float, steps: int) -> None:
            if T in seen:
                return
            seen.add(T)
            m2 = interpolated_m2(decision.m2[L], T)
            settings = run_settings(L, T, steps, args.equ_steps, args.algorithm, wolff_equ, m2)
            sites.append(Site(L, T, settings))

        if stage == OVERVIEW:
            for T in sorted(set(args.temps)):
                inside = abs(T - decision.centre) <= ANALYSIS_REACH / L
                ordered = T < decision.centre
                add(T, args.steps if inside else overview_steps(args.steps, ordered))
            for T in coarse_temperatures(L, decision, args):
                add(T, args.steps)
        else:
            largest = L in sorted(args.sizes)[-2:]
            steps = largest_pair_steps(args.steps) if largest else args.steps
            for T in near_temperatures(L, decision, args.near_tc):
                add(T, steps)
    return sites


def overview_steps(steps: int, ordered: bool = False) -> int:
    return max(1, steps // (ORDERED_DIVISOR if ordered else OVERVIEW_DIVISOR))


@dataclass
class CampaignPlan:
    """The calls of the stages planned so far and the decisions they came from
    (decisions[k - 1] made after stage k - 1, for stage k)."""

    calls: list[Call]
    sites: list[Site]  # of stages 1 and on
    decisions: list[Decision]

    @property
    def complete(self) -> bool:
        return len(self.decisions) == len(STAGES) - 1

    def stage_calls(self, stage: int) -> list[Call]:
        return [call for call in self.calls if call.stage == stage]

    @property
    def centre(self) -> float:
        return self.decisions[-1].centre


def plan_stages(args: argparse.Namespace, decisions: Sequence[Decision]) -> CampaignPlan:
    """Stage 0 and every stage whose decision is given."""
    taken: list[tuple[int, int]] = []
    calls: list[Call] = []
    sites: list[Site] = []
    for stage in STAGES[: len(decisions) + 1]:
        decision = decisions[stage - 1] if stage > PILOT else None
        new = stage_sites(args, stage, decision, sites)
        if stage > PILOT:
            sites += new
        replicas = PILOT_SETS if stage == PILOT else args.replicas
        calls += build_calls(new, args.sizes, replicas, args.seed, stage, len(calls), taken)
    return CampaignPlan(calls, sites, list(decisions))


def nominal_plan(args: argparse.Namespace, decisions: Sequence[Decision]) -> CampaignPlan:
    """The given decisions, the later ones nominal: every stage's calls, for the forecast."""
    filled = list(decisions)
    while len(filled) < len(STAGES) - 1:
        filled.append(filled[-1] if filled else nominal_decision(args))
    return plan_stages(args, filled)


def snapshot_temperatures(args: argparse.Namespace, centre: float) -> list[float]:
    """The snapshot temperatures: as given, or by default around the campaign's estimate
    (any whose three-decimal text repeats an earlier one is left out)."""
    from .option_table import SNAPSHOT_AROUND

    if args.snapshot_temps is not None:
        return list(args.snapshot_temps)
    chosen: list[float] = []
    for T in (SNAPSHOT_AROUND[0], round(centre, 3), SNAPSHOT_AROUND[1]):
        if all(f"{T:.3f}" != f"{t:.3f}" for t in chosen):
            chosen.append(T)
    return chosen


def possible_settings(
    args: argparse.Namespace, L: int, steps: int | None = None
) -> list[RunSettings]:
    """Every way stages 1 and 2 may make the runs of size L (whatever <m^2> is measured),
    with another --steps if given: for the option checks before anything is measured."""
    steps = args.steps if steps is None else steps
    found: list[RunSettings] = []
    for n in (steps, overview_steps(steps), overview_steps(steps, True), largest_pair_steps(steps)):
        base = run_lengths(L, n, "wolff")[0]
        wanted = far_sweeps(n)
        # Enough clusters without doubling, each doubling, and too small clusters.
        for m2 in (1.0, *(wanted / (base << d) for d in range(MAX_DOUBLINGS + 1)), 0.0):
            found.append(
                run_settings(L, 1.0, n, args.equ_steps, args.algorithm, args.wolff_equ_sweeps, m2)
            )
    return found


def may_have_metropolis_runs(args: argparse.Namespace) -> bool:
    """Whether the plan may hold Metropolis runs (far above T_c Wolff gives way to them,
    wherever the measured <m^2> puts that)."""
    return any(s.algorithm == "metropolis" for L in args.sizes for s in possible_settings(args, L))

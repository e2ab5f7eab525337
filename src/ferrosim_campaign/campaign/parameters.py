"""The campaign's parameters as records.json and results.json give them: the options under
their keys of the option table (kept as stored files have them: replicas as
"replica_sets", --equ-steps as "equ_sweeps"), and what the plan made of them."""

from __future__ import annotations

import argparse
import os
from typing import Any

from .option_table import BY_NAME, OPTIONS, profile_name
from .run_lengths import run_lengths
from .stages import STAGE_NAMES, CampaignPlan, snapshot_temperatures


def run_plan_parameters(plan: CampaignPlan, sizes: list[int]) -> dict[str, list[dict[str, Any]]]:
    """Per size, how each temperature's runs were made."""
    rows: dict[str, list[dict[str, Any]]] = {str(L): [] for L in sizes}
    for site in sorted(plan.sites, key=lambda site: site.T):
        s = site.settings
        rows[str(site.L)].append(
            {
                "T": site.T,
                "algorithm": s.algorithm,
                "lengths": list(s.lengths),
                "equ_sweeps": s.equ_attempts // (site.L * site.L)
                if s.algorithm == "metropolis"
                else None,
            }
        )
    return rows


def placement_parameters(plan: CampaignPlan) -> list[dict[str, Any]]:
    """Each decision's centre: where the stage after it put its points."""
    return [
        {
            "stage": stage,
            "centre": d.centre,
            "error": d.error,
            "found": d.found,
            "note": d.note,
        }
        for stage, d in enumerate(plan.decisions, start=1)
    ]


def cpu_parameters(cpu: dict[tuple[int, int], float]) -> list[dict[str, Any]]:
    """The processes' CPU seconds per stage and size."""
    return [
        {"stage": stage, "stage_name": STAGE_NAMES[stage], "L": L, "seconds": cpu[(stage, L)]}
        for stage, L in sorted(cpu)
    ]


def _key(name: str) -> str:
    """The option's key in the parameters (the last part of a dotted one)."""
    key = BY_NAME[name].result
    assert key is not None, name
    return key.rsplit(".", 1)[-1]


def parameters_of(
    args: argparse.Namespace,
    processes: int,
    plan: CampaignPlan,
    cpu: dict[tuple[int, int], float],
) -> dict[str, Any]:
    """The parameters of a simulated campaign, in the order records.json has them."""
    wolff = args.algorithm == "wolff"
    temperatures = {str(L): sorted(s.T for s in plan.sites if s.L == L) for L in args.sizes}
    return {
        "profile": profile_name(args),
        _key("algorithm"): args.algorithm,
        _key("sizes"): args.sizes,
        _key("temps"): args.temps,
        _key("near_tc"): args.near_tc,
        "temperatures": temperatures,
        "placement": placement_parameters(plan),
        _key("replicas"): args.replicas,
        _key("steps"): args.steps,
        "run_lengths": {str(L): run_lengths(L, args.steps, args.algorithm) for L in args.sizes},
        "run_plan": run_plan_parameters(plan, args.sizes),
        "steps_unit": "clusters" if wolff else "sweeps",
        _key("equ_steps"): None if wolff else args.equ_steps,
        _key("wolff_equ_sweeps"): args.wolff_equ_sweeps if wolff else None,
        _key("seed"): args.seed,
        "processes": processes,
        "omp_num_threads": os.environ.get("OMP_NUM_THREADS"),
        "cpu_seconds": cpu_parameters(cpu),
        "snapshots": None
        if args.no_snapshots
        else {
            _key(o.name): snapshot_temperatures(args, plan.centre)
            if o.name == "snapshot_temps"
            else getattr(args, o.name)
            for o in OPTIONS
            if o.result is not None and o.result.startswith("snapshots.")
        },
    }

"""The campaign's parameters as records.json and results.json give them: the options under
their keys of the option table (kept as stored files have them: replicas as
"replica_sets", --equ-steps as "equ_sweeps"), and what the plan made of them."""

from __future__ import annotations

import argparse
import os
from typing import Any

from .option_table import BY_NAME, OPTIONS, profile_name
from .run_lengths import run_lengths, run_settings, temperatures_for


def run_plan_parameters(args: argparse.Namespace) -> dict[str, list[dict[str, Any]]]:
    """Per size, how each temperature's runs were made."""
    plan: dict[str, list[dict[str, Any]]] = {}
    for L in args.sizes:
        rows = []
        for T in temperatures_for(L, args.temps, args.near_tc):
            s = run_settings(L, T, args.steps, args.equ_steps, args.algorithm)
            rows.append(
                {
                    "T": T,
                    "algorithm": s.algorithm,
                    "lengths": list(s.lengths),
                    "equ_sweeps": s.equ_attempts // (L * L)
                    if s.algorithm == "metropolis"
                    else None,
                }
            )
        plan[str(L)] = rows
    return plan


def _key(name: str) -> str:
    """The option's key in the parameters (the last part of a dotted one)."""
    key = BY_NAME[name].result
    assert key is not None, name
    return key.rsplit(".", 1)[-1]


def parameters_of(args: argparse.Namespace, processes: int) -> dict[str, Any]:
    """The parameters of a simulated campaign, in the order records.json has them."""
    wolff = args.algorithm == "wolff"
    return {
        "profile": profile_name(args),
        _key("algorithm"): args.algorithm,
        _key("sizes"): args.sizes,
        _key("temps"): args.temps,
        _key("near_tc"): args.near_tc,
        "temperatures": {str(L): temperatures_for(L, args.temps, args.near_tc) for L in args.sizes},
        _key("replicas"): args.replicas,
        _key("steps"): args.steps,
        "run_lengths": {str(L): run_lengths(L, args.steps, args.algorithm) for L in args.sizes},
        "run_plan": run_plan_parameters(args),
        "steps_unit": "clusters" if wolff else "sweeps",
        _key("equ_steps"): None if wolff else args.equ_steps,
        _key("wolff_equ_sweeps"): args.wolff_equ_sweeps if wolff else None,
        _key("seed"): args.seed,
        "processes": processes,
        "omp_num_threads": os.environ.get("OMP_NUM_THREADS"),
        "snapshots": None
        if args.no_snapshots
        else {
            _key(o.name): getattr(args, o.name)
            for o in OPTIONS
            if o.result is not None and o.result.startswith("snapshots.")
        },
    }

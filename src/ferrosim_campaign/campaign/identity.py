"""The campaign's identity: the options that decide its runs and their seeds, which a
resumed campaign must match (the journal's options.json)."""

from __future__ import annotations

import argparse
from typing import Any

from .option_table import OPTIONS, Identity
from .stages import may_have_metropolis_runs


def _applies(identity: Identity, args: argparse.Namespace) -> bool:
    if identity is Identity.ALWAYS:
        return True
    if identity is Identity.WOLFF:
        return bool(args.algorithm == "wolff")
    if identity is Identity.METROPOLIS_RUNS:
        return may_have_metropolis_runs(args)
    return not args.no_snapshots


def campaign_options(args: argparse.Namespace) -> dict[str, Any]:
    """The options that decide the runs and their seeds, in the table's order of the kinds
    of identity: those of every campaign first."""
    return {
        option.name: getattr(args, option.name)
        for identity in Identity
        for option in OPTIONS
        if option.identity is identity and _applies(identity, args)
    }

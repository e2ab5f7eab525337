"""The parser of the campaign's options, made from the option table, and the profile
defaults filled in after parsing.

This module needs neither NumPy nor MPI, so that ``scripts/demo.sh`` can check the options
in a plain interpreter (``demo.py --check-options ...``) before it starts ``mpirun``: a bad
option then gives one message and exit status 2 instead of one message per process.
"""

from __future__ import annotations

import argparse
from collections.abc import Sequence
from typing import Any

from .checks import check_arguments
from .option_table import OPTIONS, PROFILE_FLAGS, PROFILES, Option, profile_name

PROGRAM = "demo.py"
#: Exit status of --check-options when the options only asked for help.
EXIT_HELP_SHOWN = 10

DESCRIPTION = (
    "Sweep the 2-D Ising model around its critical temperature with _ferrosim, pool "
    "independent replicas, locate the crossings of the Binder cumulant and of xi/L "
    "for successive sizes, extrapolate them to T_c, measure the exponents gamma/nu, "
    "1/nu and beta/nu, and write tables, results and figures into one folder. "
    "Temperatures are in units of J/k_B. Run it under mpirun to share the work "
    "between processes; scripts/demo.sh does that with one process per core."
)
EPILOG = (
    "Each replica set is three runs of n, n/2 and n/4 steps; the analysis "
    "averages them, counts the shift of the same analysis extrapolated in 1/n (which "
    "removes a start-up transient) in the systematic errors beyond its noise, and "
    "warns when the runs do not follow the 1/n form. Run lengths grow with L as "
    "(L/16)^(1/4) for Wolff and (L/16)^2 for Metropolis. Output: results.csv, "
    "results.json, records.json, summary.txt, figures (PNG), snapshots/ and the resume "
    "journal/; "
    "docs/demo.md describes them."
)


def _value_text(value: Any) -> str:
    if isinstance(value, list):
        return " ".join(map(str, value))
    return str(value)


def _profiles_text(option: Option) -> str:
    def text(value: Any) -> str:
        if isinstance(value, list) and len(value) > 6:
            return f"{len(value)} values from {min(value)} to {max(value)}"
        return _value_text(value)

    return "; ".join(
        f"{flag or profile} {text(option.profiles[profile])}"
        for profile, flag in PROFILE_FLAGS.items()
    )


def help_of(option: Option) -> str:
    """The option's help text, with its defaults written out."""
    if option.hidden:
        return argparse.SUPPRESS
    return option.help.format(
        default=_value_text(option.default),
        profiles=_profiles_text(option) if option.profiles else "",
    )


def _add(target: Any, option: Option) -> None:
    keywords: dict[str, Any] = {"help": help_of(option)}
    if option.switch:
        keywords["action"] = "store_true"
    else:
        for name in ("nargs", "metavar", "choices"):
            if getattr(option, name) is not None:
                keywords[name] = getattr(option, name)
        if option.kind is not None:
            keywords["type"] = option.kind
        if option.default is not None:
            keywords["default"] = option.default
    target.add_argument(*option.flags, **keywords)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM, allow_abbrev=False, description=DESCRIPTION, epilog=EPILOG
    )
    groups: dict[str, Any] = {}
    for option in OPTIONS:
        target: Any = parser
        if option.group is not None:
            if option.group not in groups:
                groups[option.group] = parser.add_mutually_exclusive_group()
            target = groups[option.group]
        _add(target, option)
    return parser


def fill_defaults(args: argparse.Namespace) -> None:
    """The chosen profile's value of every option left out."""
    for name, value in PROFILES[profile_name(args)].items():
        if getattr(args, name) is None:
            setattr(args, name, list(value) if isinstance(value, list) else value)


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    """Parses, fills the profile defaults and checks; exits with status 2 on a bad option."""
    parser = build_parser()
    args = parser.parse_args(argv)
    fill_defaults(args)
    problems = check_arguments(args)
    if problems:
        parser.error("; ".join(problems))
    return args

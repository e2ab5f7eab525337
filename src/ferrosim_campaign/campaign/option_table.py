"""Every option of the campaign, one row each: its flags and type, its default in each
profile, its help, whether it is part of the campaign's identity (a resumed campaign must
match it) and its key in the parameters of records.json and results.json.

The parser (options.py), the profiles, the journal's identity (identity.py) and the
parameters (parameters.py) are made from these rows; docs/demo.md's option table is held to
them by a test.

This module needs neither NumPy nor MPI, so that ``scripts/demo.sh`` can check the options
in a plain interpreter before it starts ``mpirun``.
"""

from __future__ import annotations

import argparse
import enum
import math
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from .durations import parse_duration

#: The profiles, the default first, each with the flag that chooses it (none for the default)
#: and the name its help text gives it.
DEFAULT_PROFILE = "default"
PROFILE_FLAGS = {DEFAULT_PROFILE: None, "precise": "--precise", "quick": "--quick"}

#: Lattice sweeps' worth of flipped spins with which a Wolff run equilibrates: from a random
#: start a few sweeps bring the energy to its equilibrium at every size of the profiles,
#: and 20 sweeps cost under 2 % of the shortest Wolff run of a replica set.
WOLFF_EQU_SWEEPS = 20


#: The largest --checkpoint-seconds, the module's own limit.
MAX_CHECKPOINT_SECONDS = 1e9


def checkpoint_seconds(text: str) -> float:
    """Seconds between two kept states of a running temperature: above 0, at most 10^9."""
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not 0 < seconds <= MAX_CHECKPOINT_SECONDS:  # NaN fails too
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a number of seconds above 0 and at most {MAX_CHECKPOINT_SECONDS:.0e}"
        )
    return seconds


def _offsets(start: float, stop: float, step: float) -> list[float]:
    count = int(round((stop - start) / step))
    return [round(start + i * step, 6) for i in range(count + 1)]


#: Temperatures every size gets: coarse steps over the whole range for the overview figures.
OVERVIEW_TEMPS = [1.5, 1.7, 1.9, 2.05, 2.15, 2.45, 2.65, 2.9, 3.2, 3.5]
#: The default snapshot temperatures: these two and, between them, the campaign's own
#: estimate of the critical temperature.
SNAPSHOT_AROUND = (1.8, 3.0)


class Identity(enum.Enum):
    """When an option is part of the campaign's identity, the journal's options.json."""

    ALWAYS = "always"
    WOLFF = "with --algorithm wolff"
    METROPOLIS_RUNS = "when the plan has Metropolis runs"
    SNAPSHOTS = "without --no-snapshots"


@dataclass(frozen=True)
class Option:
    """One option. ``profiles`` gives a default per profile (None in the parser, filled in
    after parsing); ``default`` one for all. ``help`` may name ``{default}`` (the default's
    text) or ``{profiles}`` (every profile's). ``result`` is the key in the parameters, a
    dotted one under an object ("snapshots.size")."""

    name: str
    flags: tuple[str, ...]
    help: str
    kind: Callable[[str], Any] | None = None
    nargs: str | None = None
    metavar: str | None = None
    choices: tuple[str, ...] | None = None
    default: Any = None
    profiles: Mapping[str, Any] = field(default_factory=dict)
    switch: bool = False
    identity: Identity | None = None
    result: str | None = None
    #: Options of one group exclude each other.
    group: str | None = None
    hidden: bool = False


OPTIONS: tuple[Option, ...] = (
    Option(
        "sizes",
        ("--sizes", "-L"),
        "lattice sides ({profiles})",
        int,
        "+",
        "L",
        profiles={
            "default": [8, 16, 32, 64],
            "precise": [8, 16, 32, 64, 128],
            "quick": [8, 16, 32],
        },
        identity=Identity.ALWAYS,
        result="sizes",
    ),
    Option(
        "temps",
        ("--temps", "-T"),
        "temperatures every size gets, in J/k_B ({profiles})",
        float,
        "+",
        "T",
        profiles={
            "default": OVERVIEW_TEMPS,
            # Fewer overview points: far from T_c the large lattices add little but cost most.
            "precise": [1.6, 2.0, 2.15, 2.45, 2.8, 3.4],
            "quick": [1.8, 2.8],
        },
        identity=Identity.ALWAYS,
        result="temps",
    ),
    Option(
        "near_tc",
        ("--near-tc",),
        "scaled offsets u: each size L also gets T = T_c + u/L, T_c the campaign's own "
        "estimate from its earlier stages, dense where the finite-size analysis needs "
        "points ({profiles})",
        float,
        "*",
        "U",
        # Where the cumulants cross and the exponents are read (at the crossing's value of
        # U): the local fits' kernels of width 1/L weigh |u| > 2 by under 14 %.
        profiles={
            "default": _offsets(-1.5, 1.5, 0.5),
            "precise": _offsets(-1.5, 1.5, 0.25),
            "quick": _offsets(-1.5, 1.5, 0.75),
        },
        identity=Identity.ALWAYS,
        result="near_tc",
    ),
    Option(
        "replicas",
        ("--replicas", "-r"),
        "independent replica sets per size and temperature, at least 2 (errors are "
        "jackknife errors over them) ({profiles})",
        int,
        metavar="R",
        profiles={"default": 8, "precise": 16, "quick": 3},
        identity=Identity.ALWAYS,
        result="replica_sets",
    ),
    Option(
        "steps",
        ("--steps", "-n"),
        "measurement steps of the longest run of a set at L = 16: Wolff clusters or "
        "Metropolis sweeps ({profiles})",
        int,
        metavar="N",
        profiles={"default": 16000, "precise": 36000, "quick": 1600},
        identity=Identity.ALWAYS,
        result="steps",
    ),
    Option(
        "equ_steps",
        ("--equ-steps",),
        "equilibration sweeps of a Metropolis run at L = 16, scaled with L like the "
        "run length (default {default})",
        int,
        metavar="N",
        default=1000,
        identity=Identity.METROPOLIS_RUNS,
        result="equ_sweeps",
    ),
    Option(
        "wolff_equ_sweeps",
        ("--wolff-equ-sweeps",),
        "equilibration of a Wolff run, in lattice sweeps: after its first 200 "
        "clusters it flips clusters until the flipped spins add up to N times the "
        "lattice's sites (default {default})",
        int,
        metavar="N",
        default=WOLFF_EQU_SWEEPS,
        identity=Identity.WOLFF,
        result="wolff_equ_sweeps",
    ),
    Option(
        "algorithm",
        ("--algorithm", "-a"),
        "update algorithm (default {default})",
        choices=("wolff", "metropolis"),
        default="wolff",
        identity=Identity.ALWAYS,
        result="algorithm",
    ),
    Option(
        "seed",
        ("--seed", "-s"),
        "campaign seed, 0 to 2^64-1: each sweep call's seed base is mixed from the "
        "seed and the call's number, so different seeds share no run seed (default {default})",
        int,
        default=2026,
        identity=Identity.ALWAYS,
        result="seed",
    ),
    Option(
        "output",
        ("--output", "-o"),
        "output folder, created if missing (default {default})",
        Path,
        metavar="DIR",
        default=Path("demo_output"),
    ),
    Option(
        "snapshot_size",
        ("--snapshot-size",),
        "lattice side of the snapshot runs ({profiles})",
        int,
        metavar="L",
        profiles={"default": 64, "precise": 128, "quick": 16},
        identity=Identity.SNAPSHOTS,
        result="snapshots.size",
    ),
    Option(
        "snapshot_temps",
        ("--snapshot-temps",),
        "temperatures of the snapshot runs, one run each; their three-decimal texts "
        "must differ (default 1.8, the campaign's estimate of T_c, 3.0)",
        float,
        "+",
        "T",
        identity=Identity.SNAPSHOTS,
        result="snapshots.temps",
    ),
    Option(
        "snapshot_steps",
        ("--snapshot-steps",),
        "measurement steps of a snapshot run ({profiles})",
        int,
        metavar="N",
        profiles={"default": 1000, "precise": 2000, "quick": 100},
        identity=Identity.SNAPSHOTS,
        result="snapshots.steps",
    ),
    Option(
        "snapshot_interval",
        ("--snapshot-interval",),
        "measurement steps between saved configurations ({profiles})",
        int,
        metavar="N",
        profiles={"default": 250, "precise": 500, "quick": 50},
        identity=Identity.SNAPSHOTS,
        result="snapshots.interval",
    ),
    Option(
        "no_snapshots", ("--no-snapshots",), "skip the snapshot runs and their figure", switch=True
    ),
    Option(
        "no_figures",
        ("--no-figures",),
        "write the tables and results but no figures (--reanalyse can draw them later)",
        switch=True,
    ),
    Option(
        "threads",
        ("--threads",),
        "OpenMP threads per process (sets OMP_NUM_THREADS; default: as the environment)",
        int,
        metavar="N",
    ),
    Option(
        "precise",
        ("--precise",),
        "the long campaign for a 16-core machine (up to an hour)",
        switch=True,
        group="profile",
    ),
    Option("quick", ("--quick",), "a small fast run, for tests", switch=True, group="profile"),
    Option(
        "reanalyse",
        ("--reanalyse",),
        "simulate nothing: analyse the records.json already in the output folder",
        switch=True,
    ),
    Option(
        "restart",
        ("--restart",),
        "discard the resume journal of the output folder and start afresh (without it "
        "a rerun of the same command continues after the last finished sweep call)",
        switch=True,
    ),
    Option(
        "time_limit",
        ("--time-limit",),
        "wall-clock budget, e.g. 3600, 90s, 45m, 1h30m or 1:30:00: no sweep call is "
        "started that the measured cost of the earlier ones says will not end in time; the "
        "run then stops with exit status 3 and a rerun continues it",
        parse_duration,
        metavar="DURATION",
    ),
    Option(
        "checkpoint_seconds",
        ("--checkpoint-seconds",),
        "wall time between the kept states of each running temperature, so that a killed "
        "run loses at most that much of each process's work; not part of the campaign's "
        "identity, since it changes no record (default {default})",
        checkpoint_seconds,
        metavar="S",
        default=60,
    ),
    # Given by scripts/demo.sh: check the options and the output folder, run nothing.
    Option("check_options", ("--check-options",), "", switch=True, hidden=True),
)

BY_NAME: dict[str, Option] = {option.name: option for option in OPTIONS}

#: Every profile's defaults, {profile: {option: value}}.
PROFILES: dict[str, dict[str, Any]] = {
    profile: {o.name: o.profiles[profile] for o in OPTIONS if o.profiles}
    for profile in PROFILE_FLAGS
}


def profile_name(args: Any) -> str:
    """The profile the parsed options chose."""
    for profile, flag in PROFILE_FLAGS.items():
        if flag is not None and getattr(args, flag[2:]):
            return profile
    return DEFAULT_PROFILE

"""The demonstration's options: profiles, the parser and every check made before a run.

This module needs neither NumPy nor MPI, so that ``scripts/demo.sh`` can check the options
in a plain interpreter (``demo.py --check-options ...``) before it starts ``mpirun``: a bad
option then gives one message and exit status 2 instead of one message per process.
"""

from __future__ import annotations

import argparse
import math
import os
import re
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from .paths import temperature_text

#: Critical temperature of the infinite lattice, 2 / ln(1 + sqrt 2), in units of J / k_B.
TC: float = 2.0 / math.log1p(math.sqrt(2.0))

UINT32 = 1 << 32
UINT64 = 1 << 64
INT32_MAX = (1 << 31) - 1
#: The module's largest lattice side (L * L sites and their neighbour tables in int32).
MAX_LATTICE_SIDE = 23170
#: More OpenMP threads than this per process is a typing error, not a machine.
MAX_THREADS = 1024
#: Longest file name and path the checks allow when the file system does not say.
NAME_MAX_FALLBACK = 255
PATH_MAX_FALLBACK = 4096
#: Room for the hidden temporary name under which the module writes a snapshot first.
TEMPORARY_NAME_ROOM = 32

#: Replica set: every set holds one run of each of these lengths, as fractions of the
#: longest. The start-up transient of a run biases its averages by an amount proportional
#: to 1/n, so runs of several lengths let the analysis remove that bias and test for it.
LENGTH_DIVISORS: tuple[int, ...] = (1, 2, 4)

#: Run lengths grow with L as (L / REFERENCE_SIZE) ** exponent.
REFERENCE_SIZE = 16
LENGTH_EXPONENT = {
    # Clusters per sweep at T_c grow as L^(2 - gamma/nu) = L^(1/4).
    "wolff": 0.25,
    # Local updates relax in about L^z sweeps, z = 2.17.
    "metropolis": 2.0,
}

#: Lattice sweeps' worth of flipped spins with which a Wolff run equilibrates: from a random
#: start a few sweeps bring the energy to its equilibrium at every size of the profiles,
#: and 20 sweeps cost under 2 % of the shortest Wolff run of a replica set.
WOLFF_EQU_SWEEPS = 20

#: Exit status of --check-options when the options only asked for help.
EXIT_HELP_SHOWN = 10


def _offsets(start: float, stop: float, step: float) -> list[float]:
    count = int(round((stop - start) / step))
    return [round(start + i * step, 6) for i in range(count + 1)]


#: Temperatures every size gets: coarse steps over the whole range for the overview figures.
OVERVIEW_TEMPS = [1.5, 1.7, 1.9, 2.05, 2.15, 2.45, 2.65, 2.9, 3.2, 3.5]

#: Profiles: the default run (4 cores, a few minutes), the --precise campaign (16 cores, up
#: to an hour) and the small --quick run of the tests.
PROFILES: dict[str, dict[str, Any]] = {
    "demo": {
        "sizes": [8, 16, 32, 64],
        "temps": OVERVIEW_TEMPS,
        # Dense near T_c, where the cumulants cross (u near 0) and chi peaks (u near 2).
        "near_tc": _offsets(-1.5, 3.0, 0.5),
        "replicas": 8,
        "steps": 16000,
        "snapshot_size": 64,
        "snapshot_steps": 1000,
        "snapshot_interval": 250,
    },
    "precise": {
        "sizes": [8, 16, 32, 64, 128],
        # Fewer overview points: far from T_c the large lattices add little but cost most.
        "temps": [1.6, 2.0, 2.15, 2.45, 2.8, 3.4],
        "near_tc": _offsets(-1.5, 3.0, 0.25),
        "replicas": 16,
        "steps": 100000,
        "snapshot_size": 128,
        "snapshot_steps": 2000,
        "snapshot_interval": 500,
    },
    "quick": {
        "sizes": [8, 16, 32],
        "temps": [1.8, 2.8],
        "near_tc": _offsets(-1.5, 3.0, 0.75),
        "replicas": 3,
        "steps": 1600,
        "snapshot_size": 16,
        "snapshot_steps": 100,
        "snapshot_interval": 50,
    },
}

SNAPSHOT_TEMPS = [1.8, round(TC, 3), 3.0]


def _profile_default(name: str) -> str:
    def text(value: Any) -> str:
        if isinstance(value, list) and len(value) > 6:
            return f"{len(value)} values from {min(value)} to {max(value)}"
        return " ".join(map(str, value)) if isinstance(value, list) else str(value)

    return "; ".join(
        f"{label} {text(PROFILES[p][name])}"
        for p, label in (("demo", "default"), ("precise", "--precise"), ("quick", "--quick"))
    )


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="demo.py",
        allow_abbrev=False,
        description=(
            "Sweep the 2-D Ising model around its critical temperature with _ferrosim, pool "
            "independent replicas, locate the crossings of the Binder cumulant and of xi/L "
            "for successive sizes, extrapolate them to T_c, measure the exponents gamma/nu, "
            "1/nu and beta/nu, and write tables, results and figures into one folder. "
            "Temperatures are in units of J/k_B. Run it under mpirun to share the work "
            "between processes; scripts/demo.sh does that with one process per core."
        ),
        epilog=(
            "Each replica set is three runs of n, n/2 and n/4 steps; the analysis "
            "extrapolates the pooled moments in 1/n to remove the start-up transient and "
            "warns when the runs do not follow that form. Run lengths grow with L as "
            "(L/16)^(1/4) for Wolff and (L/16)^2 for Metropolis. Output: results.csv, "
            "results.json, records.json, summary.txt, figures (PNG), snapshots/ and the resume "
            "journal/; "
            "docs/demo.md describes them."
        ),
    )
    add = parser.add_argument
    add(
        "--sizes",
        "-L",
        type=int,
        nargs="+",
        metavar="L",
        help=f"lattice sides ({_profile_default('sizes')})",
    )
    add(
        "--temps",
        "-T",
        type=float,
        nargs="+",
        metavar="T",
        help=f"temperatures every size gets, in J/k_B ({_profile_default('temps')})",
    )
    add(
        "--near-tc",
        type=float,
        nargs="*",
        metavar="U",
        help="scaled offsets u: each size L also gets T = T_c + u/L, dense where the "
        f"finite-size analysis needs points ({_profile_default('near_tc')})",
    )
    add(
        "--replicas",
        "-r",
        type=int,
        metavar="R",
        help="independent replica sets per size and temperature, at least 2 (errors are "
        f"jackknife errors over them) ({_profile_default('replicas')})",
    )
    add(
        "--steps",
        "-n",
        type=int,
        metavar="N",
        help="measurement steps of the longest run of a set at L = 16: Wolff clusters or "
        f"Metropolis sweeps ({_profile_default('steps')})",
    )
    add(
        "--equ-steps",
        type=int,
        default=1000,
        metavar="N",
        help="equilibration sweeps of a Metropolis run at L = 16, scaled with L like the "
        "run length (default 1000)",
    )
    add(
        "--wolff-equ-sweeps",
        type=int,
        default=WOLFF_EQU_SWEEPS,
        metavar="N",
        help="equilibration of a Wolff run, in lattice sweeps: after its first 200 "
        "clusters it flips clusters until the flipped spins add up to N times the "
        f"lattice's sites (default {WOLFF_EQU_SWEEPS})",
    )
    add(
        "--algorithm",
        "-a",
        choices=("wolff", "metropolis"),
        default="wolff",
        help="update algorithm (default wolff)",
    )
    add(
        "--seed",
        "-s",
        type=int,
        default=2026,
        help="campaign seed, 0 to 2^64-1: each sweep call's seed base is mixed from the "
        "seed and the call's number, so different seeds share no run seed (default 2026)",
    )
    add(
        "--output",
        "-o",
        type=Path,
        default=Path("demo_output"),
        metavar="DIR",
        help="output folder, created if missing (default demo_output)",
    )
    add(
        "--snapshot-size",
        type=int,
        metavar="L",
        help=f"lattice side of the snapshot runs ({_profile_default('snapshot_size')})",
    )
    add(
        "--snapshot-temps",
        type=float,
        nargs="+",
        metavar="T",
        default=SNAPSHOT_TEMPS,
        help="temperatures of the snapshot runs, one run each; their three-decimal texts "
        f"must differ (default {' '.join(map(str, SNAPSHOT_TEMPS))})",
    )
    add(
        "--snapshot-steps",
        type=int,
        metavar="N",
        help=f"measurement steps of a snapshot run ({_profile_default('snapshot_steps')})",
    )
    add(
        "--snapshot-interval",
        type=int,
        metavar="N",
        help="measurement steps between saved configurations "
        f"({_profile_default('snapshot_interval')})",
    )
    add("--no-snapshots", action="store_true", help="skip the snapshot runs and their figure")
    add(
        "--no-figures",
        action="store_true",
        help="write the tables and results but no figures (--reanalyse can draw them later)",
    )
    add(
        "--threads",
        type=int,
        metavar="N",
        help="OpenMP threads per process (sets OMP_NUM_THREADS; default: as the environment)",
    )
    profile = parser.add_mutually_exclusive_group()
    profile.add_argument(
        "--precise",
        action="store_true",
        help="the long campaign for a 16-core machine (up to an hour)",
    )
    profile.add_argument("--quick", action="store_true", help="a small fast run, for tests")
    add(
        "--reanalyse",
        action="store_true",
        help="simulate nothing: analyse the records.json already in the output folder",
    )
    add(
        "--restart",
        action="store_true",
        help="discard the resume journal of the output folder and start afresh (without it "
        "a rerun of the same command continues after the last finished sweep call)",
    )
    add(
        "--time-limit",
        type=parse_duration,
        metavar="DURATION",
        help="wall-clock budget, e.g. 3600, 90s, 45m, 1h30m or 1:30:00: no sweep call is "
        "started that the measured cost of the earlier ones says will not end in time; the "
        "run then stops with exit status 3 and a rerun continues it",
    )
    add("--check-options", action="store_true", help=argparse.SUPPRESS)
    return parser


_DURATION_PARTS = re.compile(r"(?:(\d+(?:\.\d*)?)h)?(?:(\d+(?:\.\d*)?)m)?(?:(\d+(?:\.\d*)?)s?)?")


def parse_duration(text: str) -> float:
    """Seconds of a duration: 3600, 90s, 45m, 1h30m, 1:30:00 or 30:00."""
    value = text.strip().lower()
    seconds: float | None = None
    if ":" in value:
        parts = value.split(":")
        if 2 <= len(parts) <= 3 and all(p.isdigit() for p in parts):
            seconds = 0.0
            for part in parts:
                seconds = seconds * 60 + int(part)
    else:
        match = _DURATION_PARTS.fullmatch(value)
        if match and value and any(match.groups()):
            h, m, s = (float(g) if g else 0.0 for g in match.groups())
            seconds = h * 3600 + m * 60 + s
    if seconds is None or not math.isfinite(seconds) or seconds <= 0:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a positive duration such as 3600, 90s, 45m, 1h30m or 1:30:00"
        )
    return seconds


def profile_name(args: argparse.Namespace) -> str:
    return "precise" if args.precise else "quick" if args.quick else "demo"


def fill_defaults(args: argparse.Namespace) -> None:
    for name, value in PROFILES[profile_name(args)].items():
        if getattr(args, name) is None:
            setattr(args, name, list(value) if isinstance(value, list) else value)


def length_factor(L: int, algorithm: str) -> float:
    return float((L / REFERENCE_SIZE) ** LENGTH_EXPONENT[algorithm])


def run_lengths(L: int, steps: int, algorithm: str) -> list[int]:
    """Measurement steps of the runs of one replica set at side L, longest first."""
    longest = max(1, round(steps * length_factor(L, algorithm)))
    return [max(1, longest // d) for d in LENGTH_DIVISORS]


def equilibration_attempts(L: int, equ_sweeps: int, algorithm: str) -> int:
    """Single-spin attempts of a Metropolis equilibration: scaled sweeps times L * L."""
    return round(equ_sweeps * length_factor(L, algorithm)) * L * L


def temperatures_for(L: int, temps: Sequence[float], near_tc: Sequence[float]) -> list[float]:
    """The temperatures of one size, sorted, without repeats."""
    return sorted(set(temps) | {TC + u / L for u in near_tc})


def campaign_options(args: argparse.Namespace) -> dict[str, Any]:
    """The options that decide the runs and their seeds: a resumed campaign must match."""
    options: dict[str, Any] = {
        name: getattr(args, name)
        for name in ("algorithm", "sizes", "temps", "near_tc", "replicas", "steps", "seed")
    }
    if args.algorithm == "wolff":
        options["wolff_equ_sweeps"] = args.wolff_equ_sweeps
    if args.algorithm == "metropolis" or any(
        s.algorithm == "metropolis" for s in _settings_of(args)
    ):
        options["equ_steps"] = args.equ_steps
    if not args.no_snapshots:
        for name in ("snapshot_size", "snapshot_temps", "snapshot_steps", "snapshot_interval"):
            options[name] = getattr(args, name)
    return options


def _settings_of(args: argparse.Namespace) -> list[Any]:
    return [s for L in args.sizes for s in _sizes_settings(args, L)]


def check_arguments(args: argparse.Namespace) -> list[str]:
    """Every problem with the options, as messages; empty when the run can start."""
    problems = []
    side_range = f"between 2 and {MAX_LATTICE_SIDE} (the module's largest lattice)"
    outside = [L for L in args.sizes if not 2 <= L <= MAX_LATTICE_SIDE]
    if outside:
        problems.append(f"--sizes: every lattice side L must be {side_range}, got {outside[0]}")
    repeated = sorted({L for L in args.sizes if args.sizes.count(L) > 1})
    if repeated:
        problems.append(f"--sizes: each lattice side may be given once, {repeated[0]} is repeated")
    if args.replicas < 2:
        problems.append(
            "--replicas must be at least 2: the jackknife errors need two independent replica sets"
        )
    for name in ("snapshot_steps", "snapshot_interval"):
        if getattr(args, name) < 1:
            problems.append(f"--{name.replace('_', '-')} must be at least 1")
    if args.steps < max(LENGTH_DIVISORS):
        problems.append(
            f"--steps must be at least {max(LENGTH_DIVISORS)}: the shortest run of a "
            f"replica set has 1/{max(LENGTH_DIVISORS)} of its steps"
        )
    if not 2 <= args.snapshot_size <= MAX_LATTICE_SIDE:
        problems.append(f"--snapshot-size must be {side_range}")
    if args.equ_steps < 0:
        problems.append("--equ-steps must not be negative")
    if not 0 <= args.wolff_equ_sweeps <= INT32_MAX:
        problems.append(f"--wolff-equ-sweeps must be between 0 and {INT32_MAX}")
    if not 0 <= args.seed < UINT64:
        problems.append("--seed must be between 0 and 2^64-1")
    problems += _check_threads(args.threads)
    if any(not (math.isfinite(t) and t > 0) for t in args.temps + args.snapshot_temps):
        problems.append("--temps and --snapshot-temps must be positive")
    if any(not math.isfinite(u) for u in args.near_tc):
        problems.append("--near-tc offsets must be finite numbers")
    texts = [temperature_text(t) for t in args.snapshot_temps]
    if len(set(texts)) != len(texts):
        problems.append("--snapshot-temps must differ in their first three decimals")
    if not problems:
        problems += _check_ranges(args)
    if not problems and not args.no_snapshots:
        problems += _check_snapshot_paths(args)
    return problems


def _check_threads(threads: int | None) -> list[str]:
    if threads is not None:
        if not 1 <= threads <= MAX_THREADS:
            return [f"--threads must be between 1 and {MAX_THREADS}"]
        return []
    text = os.environ.get("OMP_NUM_THREADS", "").strip()
    counts = text.split(",")
    if text and all(c.strip().isdigit() for c in counts):
        if not all(1 <= int(c) <= MAX_THREADS for c in counts):
            return [
                f"OMP_NUM_THREADS={text}: the threads per process must be between 1 and "
                f"{MAX_THREADS} (or use --threads N)"
            ]
    return []


def _limit(folder: Path, name: str, fallback: int) -> int:
    """A path limit of the file system that holds ``folder`` (or its nearest parent)."""
    probe = folder.absolute()
    while not probe.exists() and probe != probe.parent:
        probe = probe.parent
    try:
        return int(os.pathconf(probe, name))
    except (OSError, ValueError):
        return fallback


def _check_snapshot_paths(args: argparse.Namespace) -> list[str]:
    """The snapshot files' names must fit the file system, or the snapshot call would
    fail after the whole campaign."""
    from .paths import SNAPSHOT_DIR, last_snapshot_step, snapshot_file

    name_max = _limit(args.output, "PC_NAME_MAX", NAME_MAX_FALLBACK)
    path_max = _limit(args.output, "PC_PATH_MAX", PATH_MAX_FALLBACK)
    last = last_snapshot_step(args.snapshot_steps, args.snapshot_interval)
    root = args.output.absolute() / SNAPSHOT_DIR
    for t in args.snapshot_temps:
        path = snapshot_file(root, args.snapshot_size, t, last)
        parts = path.relative_to(root).parts
        longest = max(parts, key=lambda p: len(os.fsencode(p)))
        if len(os.fsencode(longest)) + TEMPORARY_NAME_ROOM > name_max:
            return [
                f"--snapshot-temps: T = {t:g} gives the folder name {longest[:40]}... of "
                f"{len(longest)} characters, longer than the file system allows ({name_max})"
            ]
        if len(os.fsencode(str(path))) + TEMPORARY_NAME_ROOM > path_max:
            return [
                f"--output: the snapshot files would have paths longer than {path_max} "
                "bytes; choose a shorter output folder"
            ]
    return []


def _check_ranges(args: argparse.Namespace) -> list[str]:
    """Counts that the module takes as 32-bit signed ints, and temperatures it cannot use:
    checked on every run the campaign would make."""
    problems = []
    for L in args.sizes:
        if any(TC + u / L <= 0 for u in args.near_tc):
            problems.append(f"--near-tc gives a temperature T_c + u/L <= 0 at L = {L}")
    if problems:
        return problems
    problems += _check_run_lengths(args)
    if problems:
        return problems
    for L in args.sizes:
        for s in {(s.algorithm, s.lengths[0], s.equ_attempts) for s in _sizes_settings(args, L)}:
            algorithm, longest, equ = s
            if longest > INT32_MAX:
                return [
                    f"--steps: the runs at L = {L} would have more than {INT32_MAX} steps "
                    "(the module counts steps in 32-bit ints)"
                ]
            if equ > INT32_MAX:
                return [
                    f"--equ-steps: {args.equ_steps} sweeps are {equ} single-spin attempts "
                    f"at L = {L}, more than the limit of {INT32_MAX} (the module counts "
                    "them in a 32-bit int)"
                ]
    snapshot_attempts = snapshot_equilibration(args)
    if snapshot_attempts > INT32_MAX:
        problems.append(
            f"--equ-steps: {args.equ_steps} sweeps are {snapshot_attempts} "
            f"attempts at the snapshot size, more than the limit of {INT32_MAX}"
        )
    return problems


def _sizes_settings(args: argparse.Namespace, L: int, steps: int | None = None) -> list[Any]:
    from .plan import run_settings

    return [
        run_settings(L, T, args.steps if steps is None else steps, args.equ_steps, args.algorithm)
        for T in temperatures_for(L, args.temps, args.near_tc)
    ]


def _too_short(args: argparse.Namespace, steps: int) -> tuple[int, float, Any] | None:
    """The first (L, T, settings) of the plan whose replica set would repeat a run length
    with this --steps, or None when every run of the plan has its own length."""
    for L in args.sizes:
        temps = temperatures_for(L, args.temps, args.near_tc)
        for T, s in zip(temps, _sizes_settings(args, L, steps)):
            if len(set(s.lengths)) != len(LENGTH_DIVISORS):
                return L, T, s
    return None


def _check_run_lengths(args: argparse.Namespace) -> list[str]:
    """--steps judged on every run of the plan: the smallest sizes and the Metropolis runs
    far above T_c get fewer steps than L = 16, and the analysis needs the lengths n, n/2
    and n/4 of every replica set to differ."""
    short = _too_short(args, args.steps)
    if short is None:
        return []
    L, T, s = short
    needed = args.steps + 1
    while _too_short(args, needed) is not None and needed < INT32_MAX:
        needed *= 2
    low = needed // 2 if needed // 2 > args.steps else args.steps
    while needed - low > 1:  # the smallest passing value, by bisection
        middle = (low + needed) // 2
        low, needed = (low, middle) if _too_short(args, middle) is None else (middle, needed)
    unit = "clusters" if s.algorithm == "wolff" else "sweeps"
    where = (
        "a Metropolis run far above T_c"
        if s.algorithm == "metropolis" and args.algorithm == "wolff"
        else f"a {s.algorithm.capitalize()} run"
    )
    return [
        f"--steps {args.steps} is too small for the plan: at L = {L}, T = {T:.4f} ({where}) "
        f"a replica set would hold runs of {', '.join(map(str, s.lengths))} {unit}, but the "
        f"analysis needs its {len(LENGTH_DIVISORS)} run lengths to differ; "
        f"use --steps {needed} or more"
    ]


def snapshot_equilibration(args: argparse.Namespace) -> int:
    """Single-spin attempts before a snapshot run measures (Metropolis only)."""
    if args.algorithm != "metropolis":
        return 0
    return equilibration_attempts(args.snapshot_size, args.equ_steps, args.algorithm)


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    """Parses, fills the profile defaults and checks; exits with status 2 on a bad option."""
    parser = build_parser()
    args = parser.parse_args(argv)
    fill_defaults(args)
    problems = check_arguments(args)
    if problems:
        parser.error("; ".join(problems))
    return args


def default_processes() -> int:
    """One process per core this process may run on."""
    return len(os.sched_getaffinity(0))


def check_only(argv: Sequence[str]) -> int:
    """For the launcher: 0 when a run may start, EXIT_HELP_SHOWN after --help, else 2.
    The checks that read the output folder (journal, records) live in cli.py."""
    from .cli import check_only as check_with_folder

    return check_with_folder(argv)

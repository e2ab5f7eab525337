"""Every check of the options made before a run: ranges, the module's limits on every run
of the plan, the snapshot files' names. Needs neither NumPy nor MPI."""

from __future__ import annotations

import argparse
import math
import os
from pathlib import Path

from ..shared.paths import SNAPSHOT_DIR, last_snapshot_step, snapshot_file, temperature_text
from .limits import (
    INT32_MAX,
    MAX_LATTICE_SIDE,
    MAX_THREADS,
    NAME_MAX_FALLBACK,
    PATH_MAX_FALLBACK,
    TEMPORARY_NAME_ROOM,
    UINT64,
)
from .option_table import SNAPSHOT_AROUND
from .plan import snapshot_equilibration
from .run_lengths import LENGTH_DIVISORS, RunSettings
from .stages import possible_settings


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
    if any(not (math.isfinite(t) and t > 0) for t in args.temps + (args.snapshot_temps or [])):
        problems.append("--temps and --snapshot-temps must be positive")
    if any(not math.isfinite(u) for u in args.near_tc):
        problems.append("--near-tc offsets must be finite numbers")
    texts = [temperature_text(t) for t in args.snapshot_temps or []]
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
    name_max = _limit(args.output, "PC_NAME_MAX", NAME_MAX_FALLBACK)
    path_max = _limit(args.output, "PC_PATH_MAX", PATH_MAX_FALLBACK)
    last = last_snapshot_step(args.snapshot_steps, args.snapshot_interval)
    root = args.output.absolute() / SNAPSHOT_DIR
    # By default one temperature is the campaign's estimate, inside the --temps range.
    temps = args.snapshot_temps or [*SNAPSHOT_AROUND, max(args.temps)]
    for t in temps:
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
    # The centre the stages place their points around lies within the --temps range.
    for L in args.sizes:
        if any(min(args.temps) + u / L <= 0 for u in args.near_tc):
            return [
                f"--near-tc gives a temperature centre + u/L <= 0 at L = {L} for a centre "
                "at the lowest of --temps"
            ]
    problems = _check_run_lengths(args)
    if problems:
        return problems
    for L in args.sizes:
        for s in {(s.algorithm, s.lengths[0], s.equ_attempts) for s in possible_settings(args, L)}:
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


def _too_short(args: argparse.Namespace, steps: int) -> tuple[int, RunSettings] | None:
    """The first (L, settings) the plan may give whose replica set would repeat a run
    length with this --steps, or None when every run it may make has its own length."""
    for L in args.sizes:
        for s in possible_settings(args, L, steps):
            if len(set(s.lengths)) != len(LENGTH_DIVISORS):
                return L, s
    return None


def _check_run_lengths(args: argparse.Namespace) -> list[str]:
    """--steps judged on every run the plan may make: the smallest sizes, the shortened
    --temps runs and the Metropolis runs far above T_c get fewer steps than L = 16, and the
    analysis needs the lengths n, n/2 and n/4 of every replica set to differ."""
    short = _too_short(args, args.steps)
    if short is None:
        return []
    L, s = short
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
        f"--steps {args.steps} is too small for the plan: at L = {L} ({where}) "
        f"a replica set would hold runs of {', '.join(map(str, s.lengths))} {unit}, but the "
        f"analysis needs its {len(LENGTH_DIVISORS)} run lengths to differ; "
        f"use --steps {needed} or more"
    ]

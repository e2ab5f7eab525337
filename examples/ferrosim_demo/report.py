"""Process 0's part after the sweeps: the analysis, the files and the printed summary."""

from __future__ import annotations

import os
import shutil
import signal
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from . import exact
from .analysis import pool_records, transient_checks
from .exponents import estimate_exponents
from .fss import search_crossings
from .output import results_document, write_csv, write_json
from .display import shown
from .paths import SNAPSHOT_DIR, last_snapshot_step, snapshot_file
from .summary import Analysis, RunTimes, summary_lines
from .tc_fit import NoTc, estimate_tc
from .validation import check_against_exact, exact_values

#: The hidden folder in the output folder where a report is made before it is moved in.
REPORT_STAGING_PREFIX = ".report-"


def load_snapshots(parameters: Mapping[str, Any], folder: Path) -> dict[float, Any] | None:
    """The last saved configuration of each snapshot run, if the files are there."""
    settings = parameters.get("snapshots")
    if not settings:
        return None
    L, steps, interval = settings["size"], settings["steps"], settings["interval"]
    last = last_snapshot_step(steps, interval)
    snapshots = {}
    for t in settings["temps"]:
        path = snapshot_file(folder, L, t, last)
        if not path.exists():
            return None
        snapshots[float(t)] = np.load(path)
    return snapshots


def analyse(records: Sequence[Mapping[str, Any]]) -> Analysis:
    """Pooled points, transient checks, crossings, T_c, exponents and the exact check."""
    points = pool_records(records)
    n_samples = points[0].replica_sets
    search = search_crossings(points, n_samples)
    tc = estimate_tc(search.found, n_samples)
    # Without usable crossings the curves themselves are in doubt: no exponents either.
    exponents = None if isinstance(tc, NoTc) else estimate_exponents(points, n_samples)
    exact_points = exact_values(points)
    return Analysis(
        points,
        transient_checks(points),
        search,
        tc,
        exponents,
        check_against_exact(points, exact_points),
        exact_points,
    )


def draw_figures(
    parameters: Mapping[str, Any],
    analysis: Analysis,
    snapshots: Mapping[float, Any] | None,
    out: Path,
    snapshot_root: Path,
) -> list[Path]:
    from . import plots  # matplotlib only on process 0, and only when drawing

    figures = plots.plot_observables(analysis, out)
    figures.append(plots.plot_correlation_functions(analysis, out))
    figures.append(plots.plot_crossings(analysis, out))
    figures += [
        f for f in (plots.plot_collapse(analysis, out), plots.plot_exponents(analysis, out)) if f
    ]
    tau = plots.plot_autocorrelation(analysis, parameters, out)
    if tau is not None:
        figures.append(tau)
    if snapshots is None:
        snapshots = load_snapshots(parameters, snapshot_root)
    if snapshots is not None:
        figures.append(plots.plot_snapshots(snapshots, parameters["snapshots"]["size"], out))
    return figures


def analyse_and_report(
    parameters: Mapping[str, Any],
    records: Sequence[Mapping[str, Any]],
    snapshots: Mapping[float, Any] | None,
    out: Path,
    times: RunTimes,
    figures: bool = True,
) -> int:
    """Analyses, writes every file and prints the summary. The files are made in a hidden
    folder inside ``out`` and moved into place together at the end, with the stop signals
    held back meanwhile, so that a stop leaves the whole report or none of it."""
    analysis = analyse(records)
    staging = fresh_staging_folder(out)
    try:
        write_csv(analysis.points, staging / "results.csv")
        write_json(staging / "results.json", results_document(parameters, analysis, exact.TC))
        drawn = (
            []
            if not figures
            else draw_figures(parameters, analysis, snapshots, staging, out / SNAPSHOT_DIR)
        )
        lines = summary_lines(parameters, analysis, exact.TC, times)
        lines += [
            "",
            f"files in {shown(out)}: results.csv, results.json, records.json, summary.txt, "
            + (", ".join(f.name for f in drawn) if drawn else "no figures"),
        ]
        (staging / "summary.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")
        held = signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)
        try:
            for made in sorted(staging.iterdir()):
                os.replace(made, out / made.name)
            print("\n".join(lines), flush=True)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return 0


#: Signals held back while the finished report is moved into place.
HELD_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGALRM, signal.SIGHUP}


def fresh_staging_folder(out: Path) -> Path:
    """An empty hidden folder for the report being made; those that stopped runs left
    (each named after its process) are removed first."""
    for old in out.glob(REPORT_STAGING_PREFIX + "*"):
        if old.is_dir() and not old.is_symlink():
            shutil.rmtree(old, ignore_errors=True)
    folder = out / f"{REPORT_STAGING_PREFIX}{os.getpid()}"
    folder.mkdir()
    return folder

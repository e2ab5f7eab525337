"""Process 0's part after the sweeps: the analysis, the files and the printed summary."""

from __future__ import annotations

import time
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from . import exact
from .analysis import pool_records, transient_checks
from .exponents import estimate_exponents
from .fss import search_crossings
from .output import results_document, write_csv, write_json
from .paths import SNAPSHOT_DIR, last_snapshot_step, snapshot_file
from .summary import Analysis, summary_lines
from .tc_fit import NoTc, estimate_tc
from .validation import check_against_exact, exact_values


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
        snapshots = load_snapshots(parameters, out / SNAPSHOT_DIR)
    if snapshots is not None:
        figures.append(plots.plot_snapshots(snapshots, parameters["snapshots"]["size"], out))
    return figures


def analyse_and_report(
    parameters: Mapping[str, Any],
    records: Sequence[Mapping[str, Any]],
    snapshots: Mapping[float, Any] | None,
    out: Path,
    started: float,
    earlier_seconds: float = 0.0,
    figures: bool = True,
) -> int:
    """Analyses, writes every file and prints the summary; ``earlier_seconds`` is the
    simulation time of records made by an earlier run (when re-analysing them)."""
    analysis = analyse(records)
    write_csv(analysis.points, out / "results.csv")
    write_json(out / "results.json", results_document(parameters, analysis, exact.TC))
    drawn = [] if not figures else draw_figures(parameters, analysis, snapshots, out)
    lines = summary_lines(
        parameters, analysis, exact.TC, time.perf_counter() - started + earlier_seconds
    )
    if earlier_seconds:
        lines.insert(1, "(re-analysed from records.json; the time includes the earlier simulation)")
    lines += [
        "",
        f"files in {out}: results.csv, results.json, records.json, summary.txt, "
        + (", ".join(f.name for f in drawn) if drawn else "no figures"),
    ]
    (out / "summary.txt").write_text("\n".join(lines) + "\n")
    print("\n".join(lines), flush=True)
    return 0

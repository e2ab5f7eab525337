"""Process 0's part after the sweeps: the analysis, the files and the printed summary."""

from __future__ import annotations

import time
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from . import exact, fss
from .analysis import pool_records, transient_checks
from .output import results_document, summary_lines, write_csv, write_json


def load_snapshots(parameters: Mapping[str, Any], folder: Path) -> dict[float, Any] | None:
    """The last saved configuration of each snapshot run, if the files are there."""
    settings = parameters.get("snapshots")
    if not settings:
        return None
    L, steps, interval = settings["size"], settings["steps"], settings["interval"]
    last = (steps - 1) // interval * interval
    snapshots = {}
    for t in settings["temps"]:
        path = folder / f"L_{L}" / f"T_{t:.3f}" / f"step_{last}.npy"
        if not path.exists():
            return None
        snapshots[float(t)] = np.load(path)
    return snapshots


def draw_figures(
    parameters: Mapping[str, Any],
    points: Sequence[Any],
    tc: Any,
    exponents: Sequence[Any],
    snapshots: Mapping[float, Any] | None,
    out: Path,
) -> list[Path]:
    from . import plots  # matplotlib only on process 0, and only when drawing

    figures = plots.plot_observables(points, tc, out)
    figures.append(plots.plot_correlation_functions(points, out))
    figures.append(plots.plot_crossings(tc, out))
    figures.append(plots.plot_collapse(points, out))
    scaling = plots.plot_exponents(exponents, tc, out) if tc is not None else None
    if scaling is not None:
        figures.append(scaling)
    if snapshots is None:
        snapshots = load_snapshots(parameters, out / "snapshots")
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
    points = pool_records(records)
    n_samples = points[0].replica_sets
    checks = transient_checks(points)
    crossings = fss.all_crossings(points, n_samples)
    tc = fss.estimate_tc(crossings, n_samples)
    exponents = fss.estimate_exponents(points, tc, n_samples) if tc is not None else []

    write_csv(points, out / "results.csv")
    write_json(
        out / "results.json",
        results_document(parameters, points, crossings, tc, exponents, checks, exact.TC),
    )
    drawn = [] if not figures else draw_figures(parameters, points, tc, exponents, snapshots, out)
    lines = summary_lines(
        parameters,
        crossings,
        tc,
        exponents,
        checks,
        exact.TC,
        time.perf_counter() - started + earlier_seconds,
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

"""Process 0's part after the sweeps: the analysis, the files and the printed summary."""

from __future__ import annotations

import os
import shutil
import signal
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import Any

from ..analysis import exact
from ..analysis.result import Analysis, analyse
from ..shared.display import shown
from ..shared.paths import (
    RECORDS_FILE,
    REPORT_STAGING_PREFIX,
    RESULTS_CSV,
    RESULTS_JSON,
    SNAPSHOT_DIR,
    SUMMARY_FILE,
)
from ..shared.snapshots import load_snapshots
from .output import results_document, write_csv, write_json
from .summary import RunTimes, summary_lines


def stored_snapshots(parameters: Mapping[str, Any], folder: Path) -> dict[float, Any] | None:
    """The last saved configuration of each snapshot run of the parameters, if the files
    are there and whole."""
    settings = parameters.get("snapshots")
    if not settings:
        return None
    snapshots, problem = load_snapshots(
        folder, settings["size"], settings["temps"], settings["steps"], settings["interval"]
    )
    return None if problem is not None else snapshots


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
        snapshots = stored_snapshots(parameters, snapshot_root)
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
    before_final: Callable[[], None] = lambda: None,
) -> int:
    """Analyses, writes every file and prints the summary. The files are made in a hidden
    folder inside ``out`` and moved into place together at the end, with the stop signals
    held back meanwhile, so that a stop leaves the whole report or none of it.
    ``before_final`` runs just before the move, the signals held; what it raises leaves no
    report (a stop whose exception library code swallowed)."""
    analysis = analyse(records)
    staging = fresh_staging_folder(out)
    try:
        write_csv(analysis.points, staging / RESULTS_CSV)
        write_json(staging / RESULTS_JSON, results_document(parameters, analysis, exact.TC))
        drawn = (
            []
            if not figures
            else draw_figures(parameters, analysis, snapshots, staging, out / SNAPSHOT_DIR)
        )
        lines = summary_lines(parameters, analysis, exact.TC, times)
        lines += [
            "",
            f"files in {shown(out)}: {RESULTS_CSV}, {RESULTS_JSON}, {RECORDS_FILE}, {SUMMARY_FILE}, "
            + (", ".join(f.name for f in drawn) if drawn else "no figures"),
        ]
        (staging / SUMMARY_FILE).write_text("\n".join(lines) + "\n", encoding="utf-8")
        held = signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)
        try:
            before_final()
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

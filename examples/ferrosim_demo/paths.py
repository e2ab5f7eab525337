"""Every name the demonstration gives to a file or folder, in one place.

The output folder holds the demonstration's own files only under these names, so that a
later run can tell its own leftovers from anything else a user keeps there.
"""

from __future__ import annotations

from pathlib import Path

RECORDS_FILE = "records.json"
RESULTS_CSV = "results.csv"
RESULTS_JSON = "results.json"
SUMMARY_FILE = "summary.txt"
#: The resume journal: one file of options and one file per finished sweep call.
JOURNAL_DIR = "journal"
JOURNAL_OPTIONS = "options.json"
SNAPSHOT_DIR = "snapshots"
#: Prefix of the scratch folder in the temporary directory (the averaged runs save nothing,
#: but the sweep makes a lattice folder for them).
SCRATCH_PREFIX = "ferrosim-demo-"

#: The figures the report may draw, without ".png".
FIGURE_STEMS: tuple[str, ...] = (
    "magnetization",
    "energy",
    "specific_heat",
    "susceptibility",
    "binder",
    "xi_over_L",
    "observables",
    "correlation_function",
    "crossings",
    "collapse",
    "exponents",
    "autocorrelation",
    "snapshots",
)

#: Files of an analysis: written afresh by every run and re-analysis.
REPORT_FILES: tuple[str, ...] = (
    RESULTS_CSV,
    RESULTS_JSON,
    SUMMARY_FILE,
    *(stem + ".png" for stem in FIGURE_STEMS),
)


def temperature_text(t: float) -> str:
    """The three-decimal text of a temperature folder, as the sweep writes it."""
    return f"{t:.3f}"


def lattice_folder(root: Path, L: int) -> Path:
    return root / f"L_{L}"


def temperature_folder(root: Path, L: int, t: float) -> Path:
    return lattice_folder(root, L) / f"T_{temperature_text(t)}"


def snapshot_file(root: Path, L: int, t: float, step: int) -> Path:
    """A configuration saved by a snapshot run under ``root`` (the snapshots folder)."""
    return temperature_folder(root, L, t) / f"step_{step}.npy"


def last_snapshot_step(steps: int, interval: int) -> int:
    """The step of the last configuration a run of ``steps`` steps saves."""
    return (steps - 1) // interval * interval


def journal_folder(out: Path) -> Path:
    return out / JOURNAL_DIR


def journal_call_file(out: Path, number: int) -> Path:
    return journal_folder(out) / f"call_{number:04d}.json"


def remove_stale_snapshots(out: Path) -> None:
    """Removes the saved configurations of an earlier snapshot call (step_*.npy under
    snapshots/L_*/T_*) and the folders they leave empty; nothing else."""
    root = out / SNAPSHOT_DIR
    for step in root.glob("L_*/T_*/step_*.npy"):
        step.unlink()
    for folder in [*root.glob("L_*/T_*"), *root.glob("L_*"), root]:
        try:
            folder.rmdir()
        except OSError:
            pass  # not empty: it holds something else

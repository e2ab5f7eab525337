"""Coverage of the demonstration's stated errors over independent runs.

    .venv/bin/python bench/demo_coverage.py DIR ...

Each DIR is the output folder of one demonstration run (its records.json); other paths a
shell pattern brings along (log files) are passed over. The installed analysis is run again
on every folder, so runs made with older code are judged by today's errors. For T_c and
each exponent the table gives the mean over the runs, its standard error, the deviation of
the mean from the exact value in standard errors, the run-to-run standard deviation, the
mean stated statistical and total errors, std / mean statistical and std / mean total
error (about 1 when the stated errors are calibrated), the rms of (value - exact) / total,
and in how many runs a systematic error was counted.
"""

from __future__ import annotations

import json
import math
import sys
from pathlib import Path

import numpy as np

from ferrosim_campaign.analysis import exact
from ferrosim_campaign.analysis.result import analyse
from ferrosim_campaign.analysis.tc_fit import TcEstimate


def estimates(folder: Path) -> dict[str, tuple[float, float, float, float, float]]:
    """name -> (value, statistical, total, exact, systematic) of one run."""
    records = json.loads((folder / "records.json").read_text())["records"]
    analysis = analyse(records)
    found: dict[str, tuple[float, float, float, float, float]] = {}
    if isinstance(analysis.tc, TcEstimate):
        tc = analysis.tc
        found["T_c"] = (tc.T, tc.statistical, tc.total, exact.TC, tc.systematic)
    for e in analysis.exponents.exponents if analysis.exponents else []:
        found[e.name] = (e.value, e.statistical, e.total, e.exact, e.systematic)
    return found


def main(folders: list[str]) -> int:
    folders_given = [Path(f) for f in folders if not Path(f).is_file()]
    usable = [f for f in folders_given if (f / "records.json").exists()]
    for f in sorted(set(folders_given) - set(usable)):
        print(f"(skipped {f}: no records.json)", file=sys.stderr)
    runs = [estimates(f) for f in usable]
    names = ["T_c", "gamma_over_nu", "one_over_nu", "beta_over_nu"]
    print(
        f"{'quantity':14s} {'runs':>4s} {'mean':>10s} {'std.err':>8s} {'(m-x)/se':>8s} "
        f"{'std':>8s} {'stat':>8s} {'total':>8s} {'std/stat':>8s} {'std/tot':>8s} {'rms z':>6s} "
        f"{'counted':>7s}"
    )
    for name in names:
        rows = np.array([r[name] for r in runs if name in r])
        if rows.shape[0] < 2:
            print(f"{name:14s} {rows.shape[0]:4d} (too few runs with a value)")
            continue
        values, stat, total, exact_value = rows[:, 0], rows[:, 1], rows[:, 2], rows[0, 3]
        counted = int(np.sum(rows[:, 4] > 0))
        std = float(values.std(ddof=1))
        se = std / math.sqrt(values.size)
        z = (values - exact_value) / total
        digits = 5 if name == "T_c" else 4
        print(
            f"{name:14s} {values.size:4d} {values.mean():10.{digits}f} {se:8.{digits}f} "
            f"{(values.mean() - exact_value) / se:+8.2f} {std:8.{digits}f} "
            f"{stat.mean():8.{digits}f} {total.mean():8.{digits}f} {std / stat.mean():8.2f} "
            f"{std / total.mean():8.2f} {math.sqrt(np.mean(z**2)):6.2f} {counted:7d}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

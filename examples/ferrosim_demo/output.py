"""The table (CSV) and the full results (JSON) of a demonstration run."""

from __future__ import annotations

import csv
import json
import math
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

from .analysis import SCALAR_KEYS, Crossing, Point

#: CSV columns: the point, then every observable followed by its standard error.
CSV_COLUMNS: tuple[str, ...] = (
    "L",
    "T",
    "replicas",
    *(name for key in (*SCALAR_KEYS, "energy_per_site") for name in (key, key + "_err")),
)


def write_csv(points: Sequence[Point], path: Path) -> None:
    """One row per (L, T). Numbers keep full precision; a missing error is written as nan."""
    with path.open("w", newline="") as stream:
        writer = csv.writer(stream)
        writer.writerow(CSV_COLUMNS)
        for p in points:
            e, e_err = p.energy_per_site()
            row: list[object] = [p.L, repr(p.T), p.replicas]
            for key in SCALAR_KEYS:
                row += [repr(p.mean[key]), repr(p.error[key])]
            row += [repr(e), repr(e_err)]
            writer.writerow(row)


def _finite(value: Any) -> Any:
    """NaN and infinities become null, so that the file is strict JSON."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, Mapping):
        return {str(k): _finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(v) for v in value]
    return value


def point_to_json(p: Point) -> dict[str, Any]:
    e, e_err = p.energy_per_site()
    return {
        "L": p.L,
        "T": p.T,
        "replicas": p.replicas,
        "mean": {**p.mean, "energy_per_site": e},
        "error": {**p.error, "energy_per_site": e_err},
        "correlation_function": p.correlation.tolist(),
        "correlation_function_err": p.correlation_error.tolist(),
    }


def crossing_to_json(crossing: Crossing | None, exact_tc: float) -> dict[str, Any] | None:
    if crossing is None:
        return None
    return {
        "L_small": crossing.L_small,
        "L_large": crossing.L_large,
        "T": crossing.T,
        "error": crossing.error,
        "bracket": list(crossing.bracket),
        "exact": exact_tc,
        "deviation": crossing.T - exact_tc,
    }


def write_json(
    path: Path,
    parameters: Mapping[str, Any],
    points: Sequence[Point],
    records: Sequence[Mapping[str, Any]],
    crossing: Crossing | None,
    exact_tc: float,
) -> None:
    """Parameters, the averaged points, the T_c estimate and every replica record."""
    document = {
        "parameters": dict(parameters),
        "tc_estimate": crossing_to_json(crossing, exact_tc),
        "points": [point_to_json(p) for p in points],
        "records": [dict(r) for r in records],
    }
    with path.open("w") as stream:
        json.dump(_finite(document), stream, indent=1, allow_nan=False)
        stream.write("\n")

"""The table (results.csv), the results (results.json) and the summary text of a run."""

from __future__ import annotations

import csv
import json
import math
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

from .analysis import OBSERVABLES, Point, TransientCheck
from .fss import CROSSING_QUANTITIES, Crossing, Exponent, TcEstimate

#: CSV columns: the point, then every observable followed by its jackknife error.
CSV_COLUMNS: tuple[str, ...] = (
    "L",
    "T",
    "replica_sets",
    "longest_run_steps",
    *(name for key in OBSERVABLES for name in (key, key + "_err")),
)

COLUMN_DESCRIPTIONS: dict[str, str] = {
    "L": "lattice side; N = L*L sites",
    "T": "temperature in units of J/k_B",
    "replica_sets": "independent replica sets pooled (each: runs of n, n/2 and n/4 steps)",
    "longest_run_steps": "n, the measurement steps of the longest run of a set",
    **OBSERVABLES,
    **{key + "_err": f"jackknife error of {key} over the replica sets" for key in OBSERVABLES},
}


def write_csv(points: Sequence[Point], path: Path) -> None:
    """One row per (L, T). Numbers keep full precision; a missing error is written as nan."""
    with path.open("w", newline="") as stream:
        writer = csv.writer(stream)
        writer.writerow(CSV_COLUMNS)
        for p in points:
            row: list[object] = [p.L, repr(p.T), p.replica_sets, p.steps[0]]
            for key in OBSERVABLES:
                row += [repr(p.value[key]), repr(p.error[key])]
            writer.writerow(row)


def finite(value: Any) -> Any:
    """NaN and infinities become null, so that the file is strict JSON."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, Mapping):
        return {str(k): finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite(v) for v in value]
    return value


def point_to_json(p: Point) -> dict[str, Any]:
    return {
        "L": p.L,
        "T": p.T,
        "replica_sets": p.replica_sets,
        "run_steps": p.steps,
        "value": p.value,
        "error": p.error,
        "correlation_function": p.correlation.tolist(),
        "correlation_function_err": p.correlation_error.tolist(),
    }


def crossing_to_json(c: Crossing) -> dict[str, Any]:
    return {
        "quantity": c.key,
        "L_small": c.L_small,
        "L_large": c.L_large,
        "T": c.T,
        "error": c.error,
        "value_at_crossing": c.value,
    }


def tc_to_json(tc: TcEstimate | None, exact_tc: float) -> dict[str, Any] | None:
    if tc is None:
        return None
    return {
        "T_c": tc.T,
        "statistical_error": tc.statistical,
        "systematic_error": tc.systematic,
        "total_error": tc.total,
        "exact": exact_tc,
        "deviation": tc.T - exact_tc,
        "deviation_in_total_errors": abs(tc.T - exact_tc) / tc.total if tc.total > 0 else None,
        "form": "T_x(L) = T_c + a_Q L^-w, L the smaller size of a pair, common T_c for U and xi/L",
        "w": tc.w,
        "amplitudes": tc.amplitudes,
        "chi2": tc.chi2,
        "dof": tc.dof,
        "alternative_fits": tc.alternatives,
    }


def exponent_to_json(e: Exponent) -> dict[str, Any]:
    return {
        "value": e.value,
        "statistical_error": e.statistical,
        "systematic_error": e.systematic,
        "total_error": e.total,
        "exact": e.exact,
        "deviation_in_total_errors": e.deviation_in_errors,
        "sizes": e.sizes,
        "form": e.note,
        "per_size": {str(L): v for L, v in e.per_size.items()},
        "per_size_error": {str(L): v for L, v in e.per_size_error.items()},
    }


def transient_to_json(c: TransientCheck) -> dict[str, Any]:
    return {
        "L": c.L,
        "chi2": c.chi2,
        "dof": c.dof,
        "p_value": c.p_value,
        "passed": c.passed,
        "worst_T": c.worst_T,
    }


def write_json(path: Path, document: Mapping[str, Any]) -> None:
    with path.open("w") as stream:
        json.dump(finite(document), stream, indent=1, allow_nan=False)
        stream.write("\n")


def results_document(
    parameters: Mapping[str, Any],
    points: Sequence[Point],
    crossings: Sequence[Crossing],
    tc: TcEstimate | None,
    exponents: Sequence[Exponent],
    checks: Sequence[TransientCheck],
    exact_tc: float,
) -> dict[str, Any]:
    return {
        "parameters": dict(parameters),
        "csv_columns": {name: COLUMN_DESCRIPTIONS[name] for name in CSV_COLUMNS},
        "tc_estimate": tc_to_json(tc, exact_tc),
        "crossings": [crossing_to_json(c) for c in crossings],
        "exponents": {e.name: exponent_to_json(e) for e in exponents},
        "transient_checks": [transient_to_json(c) for c in checks],
        "points": [point_to_json(p) for p in points],
    }


# ---------------------------------------------------------------- summary text

EXPONENT_NAMES = {"gamma_over_nu": "gamma/nu", "one_over_nu": "1/nu", "beta_over_nu": "beta/nu"}


def _pm(value: float, error: float, digits: int = 4) -> str:
    if not math.isfinite(error):
        return f"{value:.{digits}f} +- ?"
    return f"{value:.{digits}f} +- {error:.{digits}f}"


def summary_lines(
    parameters: Mapping[str, Any],
    crossings: Sequence[Crossing],
    tc: TcEstimate | None,
    exponents: Sequence[Exponent],
    checks: Sequence[TransientCheck],
    exact_tc: float,
    seconds: float,
) -> list[str]:
    unit = parameters["steps_unit"]
    temps = parameters["temperatures"]
    lengths = parameters["run_lengths"]
    lines = [
        f"ferrosim demonstration ({parameters['profile']} profile)",
        f"algorithm: {parameters['algorithm']}; sizes L = "
        f"{', '.join(map(str, parameters['sizes']))}",
        "temperatures (J/k_B): "
        + "; ".join(
            f"L = {L}: {len(ts)} from {min(ts):.4f} to {max(ts):.4f}" for L, ts in temps.items()
        ),
        "run lengths ("
        + unit
        + ", n/n/2/n/4 per replica set): "
        + "; ".join(f"L = {L}: {'/'.join(map(str, n))}" for L, n in lengths.items()),
    ]
    if parameters.get("equ_sweeps") is not None:
        lines.append(
            f"equilibration: {parameters['equ_sweeps']} sweeps at L = 16, scaled "
            "like the run lengths"
        )
    lines += [
        f"replica sets: {parameters['replica_sets']} per size and temperature; processes: "
        f"{parameters['processes']}, OpenMP threads each: "
        f"{parameters.get('omp_num_threads') or 'runtime default'}",
        f"time taken: {seconds:.1f} s (simulation {parameters['simulation_seconds']:.1f} s)",
        "",
        "crossings (jackknife errors):",
    ]
    labels = dict(CROSSING_QUANTITIES)
    for c in crossings:
        lines.append(
            f"  {labels[c.key]:5s} L = {c.L_small:3d}/{c.L_large:<3d} "
            f"T = {_pm(c.T, c.error, 5)}  value there {c.value:.4f}"
        )
    if tc is None:
        lines.append("T_c: no crossing found")
    else:
        deviation = tc.T - exact_tc
        lines.append(
            f"T_c = {tc.T:.5f} +- {tc.statistical:.5f} (stat) +- {tc.systematic:.5f} (syst)"
            f" = {_pm(tc.T, tc.total, 5)} (total)"
            if math.isfinite(tc.systematic)
            else f"T_c = {_pm(tc.T, tc.statistical, 5)} (stat; too few crossings to extrapolate)"
        )
        total = tc.total if math.isfinite(tc.total) else tc.statistical
        lines.append(
            f"  exact 2/ln(1+sqrt 2) = {exact_tc:.5f}: difference {deviation:+.5f}, "
            f"{100 * deviation / exact_tc:+.3f} %, "
            f"{abs(deviation) / total:.1f} total errors"
        )
        if math.isfinite(tc.systematic):
            lines.append(
                f"  fit T_x = T_c + a L^-{tc.w:g} to {len(tc.crossings)} crossings, "
                f"chi2 = {tc.chi2:.1f} for {tc.dof} dof; alternatives: "
                + ", ".join(f"{k}: {v:.5f}" for k, v in tc.alternatives.items())
            )
    for e in exponents:
        syst = (
            f"+- {e.systematic:.4f} (syst)"
            if math.isfinite(e.systematic)
            else "(syst not estimated: needs three sizes)"
        )
        lines.append(
            f"{EXPONENT_NAMES[e.name]} = {e.value:.4f} +- {e.statistical:.4f} "
            f"(stat) {syst}; exact {e.exact:g}: "
            f"{e.deviation_in_errors:.1f} total errors  [{e.note}, L >= {e.sizes[0]}]"
        )
    for check in checks:
        worst = min(check.p_value, key=lambda k: check.p_value[k])
        if check.passed:
            lines.append(
                f"start-up transient, L = {check.L}: runs follow the 1/n form "
                f"(smallest p = {check.p_value[worst]:.3f}, for <{worst}>)"
            )
        else:
            lines.append(
                f"WARNING: start-up transient, L = {check.L}: the runs of n, n/2 and "
                f"n/4 steps do not follow the 1/n form (p = {check.p_value[worst]:.1e} "
                f"for <{worst}>, worst at T = {check.worst_T:.4f}); the runs are too "
                "short for this size: raise --steps"
            )
    return lines

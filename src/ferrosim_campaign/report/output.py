"""The table (results.csv), the results (results.json) and the summary text of a run."""

from __future__ import annotations

import csv
import io
import json
import math
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

from ..analysis.exponents import Exponent, ExponentSearch
from ..analysis.fss import CRITICAL_VALUES, Crossing, CrossingSearch, UnusedPair
from ..analysis.pooling import AUTOCORRELATED, OBSERVABLES, Point, TransientCheck
from ..analysis.result import Analysis
from ..analysis.systematic import FALSE_ALARM, Alternative
from ..analysis.tc_fit import NoTc, TcEstimate
from ..analysis.validation import ExactCheck
from ..shared.whole_file import write_whole

#: How results.json's systematic errors are formed, for the reader of the file.
SYSTEMATIC_RULE = (
    "largest counted shift over the alternatives; counted = sqrt(shift^2 - (critical_t "
    "shift_error)^2) where |shift| > critical_t shift_error, else 0; critical_t is the "
    f"two-sided Student t value (replica sets - 1 dof) at p = {FALSE_ALARM:g} divided over "
    "the alternatives"
)

#: CSV columns: the point, then every observable followed by its jackknife error.
CSV_COLUMNS: tuple[str, ...] = (
    "L",
    "T",
    "replica_sets",
    "longest_run_steps",
    *(name for key in OBSERVABLES for name in (key, key + "_err")),
    *(name for key in AUTOCORRELATED for name in (f"tau_{key}", f"tau_{key}_err")),
)

COLUMN_DESCRIPTIONS: dict[str, str] = {
    "L": "lattice side; N = L*L sites",
    "T": "temperature in units of J/k_B",
    "replica_sets": "independent replica sets pooled (each: runs of n, n/2 and n/4 steps)",
    "longest_run_steps": "n, the measurement steps of the longest run of a set",
    **OBSERVABLES,
    **{key + "_err": f"jackknife error of {key} over the replica sets" for key in OBSERVABLES},
    "tau_abs_m": "integrated autocorrelation time of |m| in steps (clusters or sweeps), from "
    "the spread of the run means over the replica sets against <m^2> - <|m|>^2",
    "tau_abs_m_err": "rough error of tau_abs_m (that of a variance over the replica sets)",
    "tau_E": "integrated autocorrelation time of E in steps, from the spread of the run "
    "means against <E^2> - <E>^2",
    "tau_E_err": "rough error of tau_E",
}


def write_csv(points: Sequence[Point], path: Path) -> None:
    """One row per (L, T). Numbers keep full precision; a missing error is written as nan."""
    stream = io.StringIO(newline="")
    writer = csv.writer(stream)
    writer.writerow(CSV_COLUMNS)
    for p in points:
        row: list[object] = [p.L, repr(p.T), p.replica_sets, p.steps[0]]
        for key in OBSERVABLES:
            row += [repr(p.value[key]), repr(p.error[key])]
        for key in AUTOCORRELATED:
            row += [repr(p.tau[key]), repr(p.tau_error[key])]
        writer.writerow(row)
    write_whole(path, stream.getvalue())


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
        "autocorrelation_time": p.tau,
        "autocorrelation_time_err": p.tau_error,
    }


def crossing_to_json(c: Crossing) -> dict[str, Any]:
    return {
        "quantity": c.key,
        "L_small": c.L_small,
        "L_large": c.L_large,
        "T": c.T,
        "error": c.error,
        "value_at_crossing": c.value,
        "value_at_crossing_error": c.value_error,
        "infinite_lattice_value": CRITICAL_VALUES[c.key],
    }


def unused_pair_to_json(u: UnusedPair) -> dict[str, Any]:
    return {"quantity": u.key, "L_small": u.L_small, "L_large": u.L_large, "reason": u.reason}


def alternative_to_json(a: Alternative) -> dict[str, Any]:
    return {
        "form": a.name,
        "value": a.value,
        "shift": a.shift,
        "shift_error": a.shift_error,
        "critical_t": a.critical,
        "counted": a.counted,
    }


def tc_to_json(tc: TcEstimate | NoTc, exact_tc: float) -> dict[str, Any] | None:
    if isinstance(tc, NoTc):
        return None
    return {
        "T_c": tc.T,
        "statistical_error": tc.statistical,
        "systematic_error": tc.systematic,
        "total_error": tc.total,
        "exact": exact_tc,
        "deviation": tc.T - exact_tc,
        "deviation_in_total_errors": abs(tc.T - exact_tc) / tc.total if tc.total > 0 else None,
        "form": tc.form,
        "w": tc.w,
        "per_quantity": {k: {"T_c": t, "error": e} for k, (t, e) in tc.per_quantity.items()},
        "weights": tc.weights,
        "amplitudes": tc.amplitudes,
        "chi2": tc.chi2,
        "dof": tc.dof,
        "chi2_kind": "correlated: jackknife covariance of the residuals and of T_c(U) - T_c(xi/L)",
        "p_value": tc.p_value,
        "systematic_rule": SYSTEMATIC_RULE,
        "alternative_fits": [alternative_to_json(a) for a in tc.alternatives],
        "crossings_used": [crossing_to_json(c) for c in tc.crossings],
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
        "coefficients": e.coefficients,
        "correction_exponents": list(e.corrections),
        "chi2": e.chi2,
        "dof": e.dof,
        "systematic_rule": SYSTEMATIC_RULE,
        "alternative_fits": [alternative_to_json(a) for a in e.alternatives],
        "temperature_at_binder_star": {str(L): t for L, t in e.temperatures.items()},
        "per_size": {str(L): v for L, v in e.per_size.items()},
        "per_size_error": {str(L): v for L, v in e.per_size_error.items()},
    }


def exact_check_to_json(c: ExactCheck) -> dict[str, Any]:
    return {
        "quantity": c.key,
        "points": c.points,
        "rms_z": c.rms_z,
        "chi2": c.chi2,
        "max_abs_z": c.max_abs_z,
        "worst_point": {"L": c.worst[0], "T": c.worst[1]},
        "expected_rms_z": c.expected_rms,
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
    write_whole(path, json.dumps(finite(document), indent=1, allow_nan=False) + "\n")


def results_document(
    parameters: Mapping[str, Any], analysis: Analysis, exact_tc: float
) -> dict[str, Any]:
    tc = analysis.tc
    exponents: ExponentSearch | None = analysis.exponents
    search: CrossingSearch = analysis.search
    return {
        "parameters": dict(parameters),
        "csv_columns": {name: COLUMN_DESCRIPTIONS[name] for name in CSV_COLUMNS},
        "tc_estimate": tc_to_json(tc, exact_tc),
        "tc_reason": tc.reason if isinstance(tc, NoTc) else None,
        "crossings": [crossing_to_json(c) for c in search.found],
        "unused_pairs": [unused_pair_to_json(u) for u in search.unused],
        "exponents": {e.name: exponent_to_json(e) for e in exponents.exponents}
        if exponents is not None
        else {},
        "exponents_reason": None
        if exponents is not None and exponents.exponents
        else (exponents.reason if exponents is not None else "no reliable T_c"),
        "exact_finite_lattice_check": [exact_check_to_json(c) for c in analysis.exact_checks],
        "transient_checks": [transient_to_json(c) for c in analysis.checks],
        "points": [
            point_to_json(p)
            | {
                "exact_finite_lattice": {
                    "energy_per_site_mean": analysis.exact[(p.L, p.T)][0],
                    "specific_heat_per_site": analysis.exact[(p.L, p.T)][1],
                }
            }
            for p in analysis.points
        ],
    }

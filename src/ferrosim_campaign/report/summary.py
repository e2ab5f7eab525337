"""The printed summary of a run, built from one small function per block of lines.

Every "N errors off" is read against a Student t with (replica sets - 1) degrees of
freedom, since every error here is a jackknife error over that few sets.
"""

from __future__ import annotations

import math
import time
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from ..analysis.exponents import Exponent, ExponentSearch
from ..analysis.fss import CRITICAL_VALUES, CROSSING_QUANTITIES, CrossingSearch
from ..analysis.pooling import Point, TransientCheck
from ..analysis.probability import student_t_two_sided
from ..analysis.result import Analysis
from ..analysis.systematic import FALSE_ALARM, Alternative
from ..analysis.tc_fit import NoTc, TcEstimate
from ..analysis.validation import ExactCheck
from ..shared.paths import RECORDS_FILE
from .stage_lines import stage_lines

EXPONENT_NAMES = {"gamma_over_nu": "gamma/nu", "one_over_nu": "1/nu", "beta_over_nu": "beta/nu"}
LABELS = dict(CROSSING_QUANTITIES)
EXACT_LABELS = {"energy_per_site_mean": "<E>/N", "specific_heat_per_site": "C/N"}


@dataclass(frozen=True)
class RunTimes:
    """What this run did, for the summary's time line."""

    started: float  # time.perf_counter() at this run's start
    calls_made: int | None  # sweep calls this run made; None for a re-analysis
    calls_total: int

    def line(self, simulation_seconds: float) -> str:
        seconds = time.perf_counter() - self.started
        campaign = (
            f"the campaign's sweep calls took {simulation_seconds:.1f} s in all the runs "
            "that made them"
        )
        if self.calls_made is None:
            this_run = f"this run {seconds:.1f} s, re-analysed from {RECORDS_FILE}"
        elif self.calls_made == 0:
            this_run = (
                f"this run {seconds:.1f} s, re-analysis only (all {self.calls_total} calls "
                "were done earlier)"
            )
        elif self.calls_made < self.calls_total:
            this_run = (
                f"this run {seconds:.1f} s, {self.calls_made} of {self.calls_total} calls "
                "(the others were done earlier)"
            )
        else:
            this_run = f"this run {seconds:.1f} s, all {self.calls_total} calls"
        return f"time taken: {this_run} (wall clock); {campaign}"


def _pm(value: float, error: float, digits: int = 4) -> str:
    if not math.isfinite(error):
        return f"{value:.{digits}f} +- ?"
    return f"{value:.{digits}f} +- {error:.{digits}f}"


def errors_off(deviation: float, error: float, sets: int) -> str:
    """'1.3 errors (p = 0.24, t with 7 dof)': the deviation and its two-sided probability."""
    if not (error > 0 and math.isfinite(error)):
        return "error unknown"
    t = abs(deviation) / error
    p = student_t_two_sided(t, sets - 1)
    return f"{t:.1f} total errors (p = {p:.2f}, Student t, {sets - 1} dof)"


def header_lines(parameters: Mapping[str, Any], times: RunTimes) -> list[str]:
    temps = parameters["temperatures"]
    lines = [
        f"ferrosim demonstration ({parameters['profile']} profile)",
        f"algorithm: {parameters['algorithm']}; sizes L = {', '.join(map(str, parameters['sizes']))}",
        "temperatures (J/k_B): "
        + "; ".join(
            f"L = {L}: {len(ts)} from {min(ts):.4f} to {max(ts):.4f}" for L, ts in temps.items()
        ),
        *run_length_lines(parameters),
    ]
    if parameters.get("wolff_equ_sweeps") is not None:
        lines.append(
            f"equilibration of a Wolff run: 200 clusters, then clusters until the flipped "
            f"spins add up to {parameters['wolff_equ_sweeps']} sweeps"
        )
    if parameters.get("equ_sweeps") is not None:
        lines.append(
            f"equilibration: {parameters['equ_sweeps']} sweeps at L = 16, scaled like the run lengths"
        )
    lines += [
        f"replica sets: {parameters['replica_sets']} per size and temperature; processes: "
        f"{parameters['processes']}, OpenMP threads each: "
        f"{parameters.get('omp_num_threads') or 'runtime default'}",
        times.line(float(parameters["simulation_seconds"])),
        *stage_lines(parameters),
    ]
    return lines


def run_length_lines(parameters: Mapping[str, Any]) -> list[str]:
    """The longest run of a replica set per size: from the run plan (each temperature with
    its algorithm and lengths) when the parameters have one."""
    plan = parameters.get("run_plan")
    if not plan:
        lengths = parameters["run_lengths"]
        return [
            f"run lengths ({parameters['steps_unit']}, n/n/2/n/4 per replica set): "
            + "; ".join(f"L = {L}: {'/'.join(map(str, n))}" for L, n in lengths.items())
        ]
    parts = []
    for L, entries in plan.items():
        pieces = []
        for algorithm, unit in (("wolff", "clusters"), ("metropolis", "sweeps")):
            chosen = [e for e in entries if e["algorithm"] == algorithm]
            if not chosen:
                continue
            longest = sorted({e["lengths"][0] for e in chosen})
            span = f"{longest[0]}" if len(longest) == 1 else f"{longest[0]} to {longest[-1]}"
            temps = f"T {min(e['T'] for e in chosen):.3f} to {max(e['T'] for e in chosen):.3f}"
            pieces.append(f"{algorithm} {span} {unit} at {len(chosen)} T ({temps})")
        parts.append(f"L = {L}: " + ", ".join(pieces))
    return ["longest run of a replica set (then n/2 and n/4): " + "; ".join(parts)]


def crossing_lines(search: CrossingSearch, sets: int) -> list[str]:
    lines = ["crossings (jackknife errors; the value there against the infinite-lattice one):"]
    for c in search.found:
        star = CRITICAL_VALUES[c.key]
        lines.append(
            f"  {LABELS[c.key]:5s} L = {c.L_small:3d}/{c.L_large:<3d} T = {_pm(c.T, c.error, 5)}"
            f"  value {_pm(c.value, c.value_error)} vs {star:g}"
            + (
                f" ({(c.value - star) / c.value_error:+.1f} errors, p = "
                f"{student_t_two_sided((c.value - star) / c.value_error, sets - 1):.2g})"
                if c.value_error > 0 and math.isfinite(c.value_error)
                else ""
            )
        )
    for u in search.unused:
        lines.append(
            f"  {LABELS[u.key]:5s} L = {u.L_small:3d}/{u.L_large:<3d} not used: {u.reason}"
        )
    return lines


def tc_lines(tc: TcEstimate | NoTc, exact_tc: float, sets: int) -> list[str]:
    if isinstance(tc, NoTc):
        return [f"T_c: no reliable estimate: {tc.reason}"]
    deviation = tc.T - exact_tc
    lines = [
        f"T_c = {tc.T:.5f} +- {tc.statistical:.5f} (stat) +- {tc.systematic:.5f} (syst)"
        f" = {_pm(tc.T, tc.total, 5)} (total)",
        f"  exact 2/ln(1+sqrt 2) = {exact_tc:.5f}: difference {deviation:+.5f}, "
        f"{100 * deviation / exact_tc:+.3f} %, {errors_off(deviation, tc.total, sets)}",
        f"  fit: {tc.form}; "
        + ", ".join(f"{LABELS[k]}: {_pm(t, e, 5)}" for k, (t, e) in tc.per_quantity.items()),
        f"  correlated chi2 = {tc.chi2:.1f} for {tc.dof} dof (jackknife covariance), "
        f"p = {tc.p_value:.2f}" + ("" if not math.isfinite(tc.p_value) else " (Hotelling)"),
        systematic_rule(tc.alternatives, sets)
        + "; shifts: "
        + "; ".join(alternative_text(a) for a in tc.alternatives),
    ]
    if math.isfinite(tc.p_value) and tc.p_value < 0.01:
        lines.append(
            "WARNING: the crossings do not follow the fitted form (p < 0.01): T_c and its "
            "error may be off; more sizes or longer runs are needed"
        )
    return lines


def systematic_rule(alternatives: Sequence[Alternative], sets: int) -> str:
    """What the systematic error counts, with the critical value these alternatives had."""
    critical = next((a.critical for a in alternatives if math.isfinite(a.critical)), math.nan)
    if not math.isfinite(critical):
        return "  systematic: no alternative fit could be judged against its noise, none counted"
    return (
        f"  systematic: the largest part of an alternative fit's shift beyond {critical:.2f} "
        f"times its own error, counted as sqrt(shift^2 - ({critical:.2f} error)^2) (noise "
        f"alone passes {critical:.2f} in any of the {len(alternatives)} alternatives with "
        f"p = {FALSE_ALARM:g}: Student t, {sets - 1} dof)"
    )


def alternative_text(a: Alternative, digits: int = 5) -> str:
    """'omega = 2: -0.00047 +- 0.00043 (within 4.03 errors: not counted)'."""
    shift = f"{a.name}: {a.shift:+.{digits}f} +- {a.shift_error:.{digits}f}"
    if not math.isfinite(a.counted):
        return f"{shift} (error unknown: not counted)"
    if a.counted == 0.0:
        return f"{shift} (within {a.critical:.2f} errors: not counted)"
    return f"{shift} (counted {a.counted:.{digits}f})"


def exponent_line(e: Exponent, sets: int) -> list[str]:
    syst = f"+- {e.systematic:.4f} (syst)" if math.isfinite(e.systematic) else "(syst unknown)"
    lines = [
        f"{EXPONENT_NAMES[e.name]} = {e.value:.4f} +- {e.statistical:.4f} (stat) {syst}"
        f" = {_pm(e.value, e.total)}; exact {e.exact:g}: "
        f"{errors_off(e.value - e.exact, e.total, sets)}",
        f"  fit: {e.note}, L = {', '.join(map(str, e.sizes))}"
        + (f"; chi2 = {e.chi2:.1f} for {e.dof} dof" if e.dof > 0 else "")
        + (
            "; alternatives: " + ", ".join(alternative_text(a, 4) for a in e.alternatives)
            if e.alternatives
            else ""
        ),
    ]
    return lines


def exponents_lines(search: ExponentSearch | None, sets: int) -> list[str]:
    if search is None:
        return ["exponents: not estimated without a reliable T_c (the crossings are not usable)"]
    if not search.exponents:
        return [f"exponents: not estimated: {search.reason}"]
    lines = []
    for e in search.exponents:
        lines += exponent_line(e, sets)
    lines += [f"  {reason}: not used" for reason in search.skipped.values()]
    return lines


def exact_check_lines(checks: Sequence[ExactCheck]) -> list[str]:
    lines = []
    for c in checks:
        expected = (
            f"Student t expects {c.expected_rms:.2f}"
            if math.isfinite(c.expected_rms)
            else "too few replica sets for a finite expected rms"
        )
        lines.append(
            f"exact finite torus (Kaufman; Ferdinand-Fisher), {EXACT_LABELS[c.key]}: rms z = "
            f"{c.rms_z:.2f}, chi2 = {c.chi2:.1f} over {c.points} points ({expected}); "
            f"largest |z| = {c.max_abs_z:.1f} at L = {c.worst[0]}, T = {c.worst[1]:.4f}"
        )
    return lines


def undefined_xi_lines(points: Sequence[Point]) -> list[str]:
    missing = [p for p in points if not math.isfinite(p.value["xi_over_L"])]
    if not missing:
        return []
    where = ", ".join(f"L = {p.L} T = {p.T:.3f}" for p in missing[:6])
    more = f" and {len(missing) - 6} more" if len(missing) > 6 else ""
    return [
        f"xi/L undefined (N<m^2>/S <= 1, far above T_c) at {where}{more}: dropped from tables "
        "and figures"
    ]


def transient_lines(checks: Sequence[TransientCheck]) -> list[str]:
    lines = []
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


def summary_lines(
    parameters: Mapping[str, Any], analysis: Analysis, exact_tc: float, times: RunTimes
) -> list[str]:
    sets = analysis.sets
    return [
        *header_lines(parameters, times),
        "",
        *crossing_lines(analysis.search, sets),
        *tc_lines(analysis.tc, exact_tc, sets),
        *exponents_lines(analysis.exponents, sets),
        *exact_check_lines(analysis.exact_checks),
        *undefined_xi_lines(analysis.points),
        *transient_lines(analysis.checks),
    ]

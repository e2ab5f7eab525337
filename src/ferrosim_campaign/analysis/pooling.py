"""Pooled estimators with jackknife errors over replica sets, from the sweep's records.

A record holds a run's averages <|m|> and <E> and derived values (Binder cumulant,
susceptibility, specific heat, second-moment correlation length, connected correlation
function). Their formulas are invertible, so each record gives back the run's raw moments
<|m|>, <m^2>, <m^4>, <E>, <E^2>, the mean structure factor S at the smallest wave vector and
the mean spin products <s_0 s_r>. Moments, unlike ratios of them, average without bias, so
they are pooled over the runs of a point first, and every derived quantity is formed from
the pooled moments.

Each point (L, T) holds replica sets of runs of several lengths n. What is left of a run's
start-up transient after its equilibration biases its moments by an amount proportional to
1/n. The runs are equilibrated long enough that no such bias is measurable, so the moments
of all lengths are pooled as one mean, weighted by steps. The lengths still measure the
transient: extrapolating the moments linearly in 1/n removes it whatever it is, at about
twice the error (three lengths n, n/2, n/4 spend their steps 4 : 2 : 1, and the
intercept's variance is 3.8 times the mean's), so that analysis is repeated as an
alternative whose shift counts in the systematic error beyond its noise (result.py), and a
chi-square tests the 1/n form. Errors are jackknife errors over the replica sets: every
estimate is formed again with one set left out, and those leave-one-out estimates are kept
(``Point.samples``) so that later fits can be repeated on them.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from .probability import chi2_equivalent

FloatArray = npt.NDArray[np.float64]

#: The moments recovered from one record, in this order, followed by <s_0 s_r> for each r.
MOMENTS: tuple[str, ...] = ("abs_m", "m2", "m4", "E", "E2", "S")

#: Observables formed from pooled moments: name -> description (used in tables and files).
OBSERVABLES: dict[str, str] = {
    "abs_m_mean": "<|m|>, mean absolute magnetization per site",
    "m2_mean": "<m^2>, per site",
    "energy_per_site_mean": "<E>/N, mean energy per site (J)",
    "binder": "U = 1 - <m^4> / (3 <m^2>^2), Binder cumulant",
    "susceptibility_per_site": "chi = N (<m^2> - <|m|>^2) / T, per site",
    "specific_heat_per_site": "C = (<E^2> - <E>^2) / (N T^2), per site",
    "xi_over_L": "xi / L, second-moment correlation length over the lattice side",
}


def two_sin_pi_over(L: int) -> float:
    """2 sin(pi/L), formed as the module forms it (a sum of two sines)."""
    s = math.sin(3.141592653589793 / L)
    return s + s


def record_moments(record: Mapping[str, Any]) -> FloatArray:
    """The raw moments of one run, recovered exactly from its record.

    The module computes chi = (N/T)(<m^2> - <|m|>^2), U = 1 - <m^4>/(3<m^2>^2),
    C = (<E^2> - <E>^2)/(N T^2), xi = sqrt(N<m^2>/S - 1) / (2 sin(pi/L)) and
    G(r) = <s_0 s_r> - <|m|>^2, which invert one after the other. A correlation length of
    exactly 0 means the module found N<m^2>/S <= 1; S = N<m^2> is taken then.
    """
    L = int(record["L"])
    N = float(L * L)
    T = float(record["T"])
    abs_m = float(record["mean_mag"])
    m2 = float(record["susceptibility"]) * T / N + abs_m * abs_m
    m4 = 3.0 * (1.0 - float(record["binder"])) * m2 * m2
    E = float(record["mean_ene"])
    E2 = float(record["specific_heat"]) * N * T * T + E * E
    xi = float(record["correlation_length"])
    q = (two_sin_pi_over(L) * xi) ** 2 if xi > 0.0 else 0.0
    S = N * m2 / (1.0 + q)
    products = np.asarray(record["correlation_function"], dtype=np.float64) + abs_m * abs_m
    return np.concatenate(([abs_m, m2, m4, E, E2, S], products))


def observables_from_moments(M: FloatArray, L: int, T: float) -> dict[str, float]:
    """Every observable of ``OBSERVABLES`` from one vector of pooled moments."""
    N = float(L * L)
    abs_m, m2, m4, E, E2, S = (float(v) for v in M[:6])
    q = N * m2 / S - 1.0 if S > 0.0 else math.nan
    # N<m^2>/S <= 1 leaves the second-moment length undefined (noise far above T_c, or
    # a record whose length the module set to 0): it is missing, not zero.
    xi = math.sqrt(q) / two_sin_pi_over(L) if q > 0.0 else math.nan
    return {
        "abs_m_mean": abs_m,
        "m2_mean": m2,
        "energy_per_site_mean": E / N,
        "binder": 1.0 - m4 / (3.0 * m2 * m2),
        "susceptibility_per_site": N * (m2 - abs_m * abs_m) / T,
        "specific_heat_per_site": (E2 - E * E) / (N * T * T),
        "xi_over_L": xi / L,
    }


def correlation_from_moments(M: FloatArray) -> FloatArray:
    """The connected correlation G(r) = <s_0 s_r> - <|m|>^2 from pooled moments."""
    return np.asarray(M[len(MOMENTS) :] - M[0] * M[0], dtype=np.float64)


def mean_weights(steps: Sequence[int], runs: Sequence[int]) -> FloatArray:
    """Coefficients c_g with sum c_g M_g = the mean over every step of every run: each
    group's mean weighted by its steps."""
    w = np.asarray(steps, dtype=np.float64) * np.asarray(runs, dtype=np.float64)
    return np.asarray(w / np.sum(w), dtype=np.float64)


def extrapolation_weights(steps: Sequence[int], runs: Sequence[int]) -> FloatArray:
    """Coefficients c_g with sum c_g M_g = the intercept at 1/n = 0 of the straight line
    fitted to the group means M_g against 1/n_g, weighted by the steps of each group.

    One run length gives the plain mean (coefficient 1).
    """
    n = np.asarray(steps, dtype=np.float64)
    w = n * np.asarray(runs, dtype=np.float64)
    if n.size == 1:
        return np.ones(1)
    x = 1.0 / n
    x_bar = np.sum(w * x) / np.sum(w)
    sxx = np.sum(w * (x - x_bar) ** 2)
    # Intercept a = M_bar - b x_bar with b = sum w (x - x_bar) M / sxx.
    return np.asarray(w / np.sum(w) - x_bar * w * (x - x_bar) / sxx, dtype=np.float64)


@dataclass
class Point:
    """The pooled estimate of one lattice size and temperature.

    ``value`` and ``error`` hold each observable with its jackknife error; ``samples`` the
    leave-one-out estimates, one per replica set, in the order of ``sets``.
    """

    L: int
    T: float
    sets: list[int]
    steps: list[int]
    value: dict[str, float]
    error: dict[str, float]
    samples: dict[str, FloatArray]
    correlation: FloatArray
    correlation_error: FloatArray
    transient: dict[str, float] = field(default_factory=dict)
    tau: dict[str, float] = field(default_factory=dict)
    tau_error: dict[str, float] = field(default_factory=dict)
    products: FloatArray | None = None  # <s_0 s_r>, not connected
    products_error: FloatArray | None = None

    @property
    def replica_sets(self) -> int:
        return len(self.sets)


def jackknife_error(samples: FloatArray) -> float:
    """sqrt((S-1)/S sum (theta_s - mean)^2) over the leave-one-out estimates theta_s."""
    s = np.asarray(samples, dtype=np.float64)
    if s.size < 2 or not np.all(np.isfinite(s)):
        return math.nan
    return float(math.sqrt((s.size - 1) / s.size * np.sum((s - s.mean()) ** 2)))


def _pooled(
    moments: FloatArray, steps: Sequence[int], keep: npt.NDArray[np.bool_], extrapolate: bool
) -> FloatArray:
    """Pooled moments from moments[set, length, k], using the sets marked in keep: the
    mean, or the intercept at 1/n = 0."""
    group_means = moments[keep].mean(axis=0)  # [length, k]
    weights = extrapolation_weights if extrapolate else mean_weights
    c = weights(steps, [int(keep.sum())] * len(steps))
    return np.asarray(c @ group_means, dtype=np.float64)


def _transient_test(moments: FloatArray, steps: Sequence[int]) -> dict[str, float]:
    """Chi-square of the straight-line fit in 1/n of <|m|>, <m^2> and <E>, with its dof.

    The variance of a group mean comes from the scatter of the runs of all lengths: each
    run's variance is taken to fall as 1/n, so one scale fits all groups, estimated with
    (sets - 1) x lengths degrees of freedom (the runs of one length alone give too few).
    Each chi-square is given as the chi-square value of the same tail probability, since
    one formed with an estimated variance has a heavier tail, and a sum of them over a
    size's points flagged about one default campaign in ten.
    """
    n_sets, n_lengths = moments.shape[:2]
    result: dict[str, float] = {"dof": float(n_lengths - 2)}
    if n_lengths < 3 or n_sets < 2:
        return result
    x = 1.0 / np.asarray(steps, dtype=np.float64)
    w = np.asarray(steps, dtype=np.float64)
    variance_dof = (n_sets - 1) * n_lengths
    for name, k in (("abs_m", 0), ("m2", 1), ("E", 3)):
        values = moments[:, :, k]
        means = values.mean(axis=0)
        scale = float(np.mean(values.var(axis=0, ddof=1) * w))
        variances = scale / w / n_sets
        slope, intercept = np.polyfit(x, means, 1, w=np.sqrt(w))
        residuals = means - (intercept + slope * x)
        with np.errstate(divide="ignore", invalid="ignore"):
            chi2 = np.where(variances > 0, residuals**2 / variances, 0.0)
        result[name] = chi2_equivalent(float(np.sum(chi2)), n_lengths - 2, variance_dof)
    return result


#: Quantities whose integrated autocorrelation time is estimated: name -> moment index of
#: the quantity and of its square.
AUTOCORRELATED: dict[str, tuple[int, int]] = {"abs_m": (0, 1), "E": (3, 4)}


def autocorrelation_times(
    moments: FloatArray, steps: Sequence[int], pooled: FloatArray
) -> tuple[dict[str, float], dict[str, float]]:
    """Integrated autocorrelation times of |m| and E in steps, with rough errors.

    A run of n steps averages a quantity of variance sigma^2 with an error of
    sqrt(2 tau sigma^2 / n), tau = 1/2 + sum of the normalised autocorrelations. The
    replica sets give that error directly (the spread of the run means of one length) and
    the pooled moments give sigma^2 (<m^2> - <|m|>^2 and <E^2> - <E>^2, what chi and C
    measure), so tau = n var(run means) / (2 sigma^2), averaged over the run lengths. Its
    relative error is that of a variance with (sets - 1) x lengths degrees of freedom.
    """
    n_sets, n_lengths = moments.shape[:2]
    n = np.asarray(steps, dtype=np.float64)
    tau, error = {}, {}
    for name, (k, k2) in AUTOCORRELATED.items():
        variance = float(pooled[k2] - pooled[k] ** 2)
        if n_sets < 2 or not variance > 0:
            tau[name], error[name] = math.nan, math.nan
            continue
        spread = moments[:, :, k].var(axis=0, ddof=1)  # [length]
        tau[name] = float(np.mean(n * spread) / (2.0 * variance))
        error[name] = tau[name] * math.sqrt(2.0 / ((n_sets - 1) * n_lengths))
    return tau, error


def pool_point(records: Sequence[Mapping[str, Any]], extrapolate: bool = False) -> Point:
    """Pools the runs of one (L, T): every replica set must hold one run of every length.

    With ``extrapolate`` the moments are extrapolated to 1/n = 0 instead of averaged."""
    L, T = int(records[0]["L"]), float(records[0]["T"])
    steps = sorted({int(r["steps"]) for r in records}, reverse=True)
    sets = sorted({int(r["replica_set"]) for r in records})
    if len(sets) < 2:
        raise ValueError(f"L = {L}, T = {T}: jackknife errors need at least two replica sets")
    table: dict[tuple[int, int], FloatArray] = {}
    for r in records:
        key = (int(r["replica_set"]), int(r["steps"]))
        if key in table:
            raise ValueError(f"L = {L}, T = {T}: two runs of set {key[0]} with {key[1]} steps")
        table[key] = record_moments(r)
    sizes = {v.size for v in table.values()}
    if len(sizes) != 1:
        raise ValueError(f"L = {L}, T = {T}: correlation functions of different lengths")
    missing = [(s, n) for s in sets for n in steps if (s, n) not in table]
    if missing:
        raise ValueError(
            f"L = {L}, T = {T}: replica set {missing[0][0]} has no run of {missing[0][1]} steps"
        )
    moments = np.array([[table[(s, n)] for n in steps] for s in sets])  # [set, length, k]

    everything = np.ones(len(sets), dtype=bool)
    full = _pooled(moments, steps, everything, extrapolate)
    value = observables_from_moments(full, L, T)
    leave_one_out = []
    for i in range(len(sets)):
        keep = everything.copy()
        keep[i] = False
        leave_one_out.append(_pooled(moments, steps, keep, extrapolate))
    samples = {
        key: np.array([observables_from_moments(M, L, T)[key] for M in leave_one_out])
        for key in value
    }
    error = {key: jackknife_error(samples[key]) for key in value}
    corr_samples = np.array([correlation_from_moments(M) for M in leave_one_out])
    corr_error = np.array(
        [jackknife_error(corr_samples[:, r]) for r in range(corr_samples.shape[1])]
    )
    tau, tau_error = autocorrelation_times(moments, steps, full)
    k0 = len(MOMENTS)
    products_error = np.array(
        [jackknife_error(np.array([M[k] for M in leave_one_out])) for k in range(k0, full.size)]
    )
    return Point(
        L,
        T,
        sets,
        steps,
        value,
        error,
        samples,
        correlation_from_moments(full),
        corr_error,
        _transient_test(moments, steps),
        tau,
        tau_error,
        np.asarray(full[k0:], dtype=np.float64),
        products_error,
    )


def pool_records(records: Iterable[Mapping[str, Any]], extrapolate: bool = False) -> list[Point]:
    """Groups records by (L, T), exact values, and pools each group; sorted by L, then T.

    Every point must have the same replica sets, so that leave-one-out estimates of
    different points line up (sample i leaves out the same set everywhere).
    """
    groups: dict[tuple[int, float], list[Mapping[str, Any]]] = {}
    for record in records:
        groups.setdefault((int(record["L"]), float(record["T"])), []).append(record)
    points = [pool_point(group, extrapolate) for _, group in sorted(groups.items())]
    if len({tuple(p.sets) for p in points}) > 1:
        raise ValueError("the points do not all have the same replica sets")
    return points


def sizes_of(points: Iterable[Point]) -> list[int]:
    return sorted({p.L for p in points})


def curve(
    points: Iterable[Point], L: int, key: str, sample: int | None = None
) -> tuple[FloatArray, FloatArray, FloatArray]:
    """Temperatures, values and errors of one observable for one size, in order of T.

    With ``sample`` = i the values are the leave-one-out estimates without set i.
    """
    chosen = sorted((p for p in points if p.L == L), key=lambda p: p.T)
    temps = np.array([p.T for p in chosen], dtype=np.float64)
    if sample is None:
        values = np.array([p.value[key] for p in chosen], dtype=np.float64)
    else:
        values = np.array([p.samples[key][sample] for p in chosen], dtype=np.float64)
    errors = np.array([p.error[key] for p in chosen], dtype=np.float64)
    return temps, values, errors


def steps_of(points: Iterable[Point], L: int) -> FloatArray:
    """The steps of each point of one size (every run of every replica set), in order of T."""
    chosen = sorted((p for p in points if p.L == L), key=lambda p: p.T)
    return np.array([sum(p.steps) * p.replica_sets for p in chosen], dtype=np.float64)


def chi2_survival(chi2: float, dof: float) -> float:
    """P(X >= chi2) for a chi-square variable with dof degrees of freedom.

    The Wilson-Hilferty cube-root normal approximation: accurate to a few per cent of p for
    dof >= 1 in the tail that matters for a warning.
    """
    if dof <= 0:
        return 1.0
    if chi2 <= 0:
        return 1.0
    h = 2.0 / (9.0 * dof)
    z = ((chi2 / dof) ** (1.0 / 3.0) - (1.0 - h)) / math.sqrt(h)
    return 0.5 * math.erfc(z / math.sqrt(2.0))


@dataclass(frozen=True)
class TransientCheck:
    """The 1/n test of one size: chi-square summed over its points, per moment."""

    L: int
    chi2: dict[str, float]
    dof: float
    p_value: dict[str, float]
    worst_T: float

    @property
    def passed(self) -> bool:
        return all(p >= TRANSIENT_P_LIMIT for p in self.p_value.values())


#: A size whose runs fit the 1/n form with a p-value below this gets a warning.
TRANSIENT_P_LIMIT = 1e-3


def transient_checks(points: Sequence[Point]) -> list[TransientCheck]:
    checks = []
    for L in sizes_of(points):
        chosen = [p for p in points if p.L == L and p.transient.get("dof", 0) > 0]
        if not chosen:
            continue
        names = [k for k in chosen[0].transient if k != "dof"]
        chi2 = {k: float(sum(p.transient[k] for p in chosen)) for k in names}
        dof = float(sum(p.transient["dof"] for p in chosen))
        p_value = {k: chi2_survival(chi2[k], dof) for k in names}
        worst = max(chosen, key=lambda p: max(p.transient[k] for k in names))
        checks.append(TransientCheck(L, chi2, dof, p_value, worst.T))
    return checks

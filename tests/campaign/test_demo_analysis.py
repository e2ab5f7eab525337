"""The demonstration's analysis: exact Onsager results, moments recovered from records,
pooled estimators with jackknife errors, the start-up transient test, crossings and their
extrapolation to T_c, the exponents, the options and the output files."""

import csv
import json
import math
import re

import numpy as np
import pytest

from ferrosim_campaign import main
from ferrosim_campaign.analysis import (
    collapse,
    exact,
    exact_torus,
    exponents,
    fss,
    result,
    tc_fit,
    validation,
)
from ferrosim_campaign.analysis.pooling import (
    OBSERVABLES,
    extrapolation_weights,
    jackknife_error,
    pool_records,
    record_moments,
    transient_checks,
)
from ferrosim_campaign.campaign import checks, options, run_lengths
from ferrosim_campaign.report import summary
from ferrosim_campaign.report.output import CSV_COLUMNS, results_document, write_csv, write_json
from ferrosim_campaign.shared import physics

# ---------------------------------------------------------------- exact results


def elliptic_k_by_quadrature(k, n=200_000):
    theta = (np.arange(n) + 0.5) * (math.pi / 2) / n
    return float(np.sum(1.0 / np.sqrt(1.0 - (k * np.sin(theta)) ** 2)) * (math.pi / 2) / n)


@pytest.mark.parametrize("k", [0.0, 0.2, 0.5, 0.8, 0.95, 0.999])
def test_elliptic_k_matches_its_integral(k):
    assert exact.elliptic_k(k) == pytest.approx(elliptic_k_by_quadrature(k), rel=1e-9)


def test_elliptic_k_special_values_and_domain():
    lemniscate = math.gamma(0.25) ** 2 / (4 * math.sqrt(math.pi))
    assert exact.elliptic_k(1 / math.sqrt(2)) == pytest.approx(lemniscate, rel=1e-14)
    assert exact.elliptic_k(1.0) == math.inf
    for bad in (-0.1, 1.0001):
        with pytest.raises(ValueError):
            exact.elliptic_k(bad)


def test_critical_temperature():
    assert exact.TC == pytest.approx(2.269185314213022, rel=1e-15)
    assert physics.TC == exact.TC
    assert math.sinh(2 / exact.TC) == pytest.approx(1.0, rel=1e-14)


def energy_from_free_energy(T, n=600):
    """u = d(beta f)/d(beta) from Onsager's double integral, differentiated under the integral."""
    b2 = 2.0 / T
    theta = (np.arange(n) + 0.5) * 2 * math.pi / n
    s = np.cos(theta)[:, None] + np.cos(theta)[None, :]
    d = math.cosh(b2) ** 2 - math.sinh(b2) * s
    d_beta = 4 * math.cosh(b2) * math.sinh(b2) - 2 * math.cosh(b2) * s
    return -0.5 * float(np.mean(d_beta / d))


@pytest.mark.parametrize("T", [0.8, 1.5, 2.15, 2.4, 3.0, 20.0])
def test_energy_is_the_derivative_of_onsagers_free_energy(T):
    assert exact.energy_per_site(T) == pytest.approx(energy_from_free_energy(T), abs=1e-9)


def test_energy_at_tc_and_magnetization_forms():
    assert exact.energy_per_site(exact.TC) == pytest.approx(-math.sqrt(2.0), rel=1e-12)
    for T in (0.5, 1.7, 2.25):
        z = math.exp(-2.0 / T)
        other = (1 + z * z) ** 0.25 * (1 - 6 * z * z + z**4) ** 0.125 / math.sqrt(1 - z * z)
        assert exact.spontaneous_magnetization(T) == pytest.approx(other, rel=1e-12)
    assert np.all(exact.spontaneous_magnetization([exact.TC, 3.0]) == 0.0)


# ---------------------------------------------------------------- records and moments


def record_from_moments(L, T, abs_m, m2, m4, E, E2, S, products):
    """A record as the module forms it from a run's moments (its published formulas)."""
    N = L * L
    q = N * m2 / S - 1.0
    two_sin = 2.0 * math.sin(math.pi / L)
    return {
        "T": T,
        "L": L,
        "mean_mag": abs_m,
        "mean_ene": E,
        "binder": 1.0 - m4 / (3.0 * m2 * m2),
        "susceptibility": N / T * (m2 - abs_m * abs_m),
        "specific_heat": (E2 - E * E) / (N * T * T),
        "correlation_length": math.sqrt(q) / two_sin if q > 0 else 0.0,
        "correlation_function": [p - abs_m * abs_m for p in products],
    }


@pytest.mark.parametrize(
    "L, T, moments",
    [
        (8, 2.3, (0.61, 0.43, 0.25, -90.0, 8300.0, 3.1)),
        (32, 1.5, (0.986, 0.9722, 0.9452, -1990.0, 3.961e6, 0.02)),
        (5, 4.0, (0.2, 0.06, 0.0072, -14.0, 260.0, 1.5)),  # S = N m2: correlation length 0
    ],
)
def test_moments_are_recovered_exactly_from_a_record(L, T, moments):
    products = list(np.linspace(1.0, 0.3, L // 2 + 1))
    record = record_from_moments(L, T, *moments, products)
    recovered = record_moments(record)
    np.testing.assert_allclose(recovered, [*moments, *products], rtol=1e-10)


def exact_4x4_moments(T):
    """Exact moments of the 4 x 4 periodic lattice by enumeration of all 2^16 states."""
    L, N = 4, 16
    states = ((np.arange(1 << N)[:, None] >> np.arange(N)) & 1) * 2 - 1
    s = states.reshape(-1, L, L).astype(np.float64)
    E = -np.sum(s * np.roll(s, 1, axis=1) + s * np.roll(s, 1, axis=2), axis=(1, 2))
    m = s.sum(axis=(1, 2)) / N
    x = np.arange(L)
    phase = np.exp(2j * np.pi * x / L)
    Sx = np.abs(np.einsum("nyx,x->n", s, phase)) ** 2 / N
    Sy = np.abs(np.einsum("nyx,y->n", s, phase)) ** 2 / N
    w = np.exp(-(E - E.min()) / T)
    w /= w.sum()
    return {
        "abs_m": w @ np.abs(m),
        "m2": w @ m**2,
        "m4": w @ m**4,
        "E": w @ E,
        "E2": w @ E**2,
        "S": w @ (0.5 * (Sx + Sy)),
    }


def test_pooled_estimates_of_a_4x4_lattice_match_exact_enumeration(tmp_path):
    from mpi4py import MPI  # noqa: F401  (initialises MPI for the sweep)

    import _ferrosim

    temps, sets, steps = [1.8, exact.TC, 3.2], 4, (6000, 3000, 1500)
    records = []
    for g, n in enumerate(steps):
        runs = [t for _ in range(sets) for t in temps]
        for i, r in enumerate(
            _ferrosim.run_parallel_metropolis(
                runs, 4, n, 0, n, 77 + 100 * g, str(tmp_path), True, False
            )
        ):
            records.append(r | {"replica_set": i // len(temps), "steps": n})
    for point in pool_records(records):
        M = exact_4x4_moments(point.T)
        q = 16 * M["m2"] / M["S"] - 1
        expected = {
            "abs_m_mean": M["abs_m"],
            "energy_per_site_mean": M["E"] / 16,
            "binder": 1 - M["m4"] / (3 * M["m2"] ** 2),
            "susceptibility_per_site": 16 / point.T * (M["m2"] - M["abs_m"] ** 2),
            "specific_heat_per_site": (M["E2"] - M["E"] ** 2) / (16 * point.T**2),
            "xi_over_L": math.sqrt(q) / (2 * math.sin(math.pi / 4)) / 4,
        }
        for key, value in expected.items():
            error = point.error[key]
            assert 0 < error < 0.05 * max(abs(value), 0.1), (point.T, key, error)
            assert abs(point.value[key] - value) < 4.5 * error, (point.T, key, value)


# ---------------------------------------------------------------- pooling and jackknife


@pytest.mark.parametrize("steps", [(800, 400), (4000, 2000, 1000), (900, 500, 300, 100)])
def test_extrapolation_weights_give_the_intercept_of_a_line_in_one_over_n(steps):
    c = extrapolation_weights(steps, [3] * len(steps))
    n = np.array(steps, dtype=float)
    assert c.sum() == pytest.approx(1.0)
    assert c @ (2.5 + 40.0 / n) == pytest.approx(2.5, rel=1e-12)
    assert extrapolation_weights(steps[:1], [3]).tolist() == [1.0]  # one length: the mean


def test_jackknife_error_of_a_mean_is_its_standard_error():
    x = np.array([1.0, 4.0, 2.0, 7.0, 3.0])
    leave_one_out = (x.sum() - x) / (x.size - 1)
    assert jackknife_error(leave_one_out) == pytest.approx(x.std(ddof=1) / math.sqrt(x.size))
    assert math.isnan(jackknife_error(np.array([1.0])))


def model_moments(L, T, tc=2.3):
    """Smooth, physically shaped moments of a point, with a crossing at tc + shift(L) and
    L^-7/4 corrections in the amplitudes of chi and <|m|> (U and xi/L are functions of the
    shifted scaling variable alone and meet U* and (xi/L)* there)."""
    N = L * L
    shift = 0.4 * L**-2.75
    x = (T - tc - shift) * L
    U = 0.61069 - 0.2 * math.tanh(0.7 * x)
    xi_over_L = 0.905049 * math.exp(-0.6 * x)
    chi_amp = 0.05 * L**1.75 * (1 + 0.5 * L**-1.75) * math.exp(-0.5 * (x - 1.5) ** 2)
    abs_m = 0.7 * L**-0.125 * (1 + 0.3 * L**-1.75) * math.exp(-0.3 * x)
    m2 = chi_amp * T / N + abs_m**2
    m4 = 3 * (1 - U) * m2**2
    E = -1.4 * N - 0.3 * N * math.tanh(x)
    E2 = E * E + 1.5 * N * T * T
    q = (2 * math.sin(math.pi / L) * xi_over_L * L) ** 2
    S = N * m2 / (1 + q)
    return [abs_m, m2, m4, E, E2, S]


def synthetic_records(
    sizes, offsets, sets, steps, noise=0.0, transient=(0.0, 0.0), seed=1, short_extra=0.0, tc=2.3
):
    """Runs whose moments are model values, plus a start-up bias transient/n (on |m| and
    m^2 as given), plus relative noise falling as 1/sqrt(n); short_extra adds a bias to the
    shortest runs that does not fall as 1/n."""
    rng = np.random.default_rng(seed)
    records = []
    for L in sizes:
        for u in offsets:
            T = tc + u / L
            true = np.array(model_moments(L, T, tc))
            for s in range(sets):
                for n in steps:
                    M = true.copy()
                    M[0] += transient[0] / n + (short_extra if n == min(steps) else 0.0)
                    M[1] += transient[1] / n
                    M *= 1 + noise * rng.standard_normal(M.size) * math.sqrt(1000 / n)
                    M[2] = min(M[2], M[1] ** 2 * 2.99)  # keep U > 0.003
                    M[4] = max(M[4], M[3] ** 2 * (1 + 1e-9))
                    products = [M[1]] * (L // 2 + 1)
                    record = record_from_moments(L, T, *M, products)
                    records.append(record | {"replica_set": s, "steps": n})
    return records


OFFSETS = [-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0]


def test_pooling_averages_the_run_lengths_and_its_alternative_removes_a_transient():
    steps = (4000, 2000, 1000)
    records = synthetic_records([16], [0.0, 1.0], sets=3, steps=steps, transient=(30.0, 20.0))
    # Weighted by steps, the three lengths' biases b/n average to 3 b / 7000.
    for point in pool_records(records):
        M = model_moments(16, point.T)
        assert point.value["abs_m_mean"] == pytest.approx(M[0] + 30.0 * 3 / 7000, rel=1e-9)
        assert point.replica_sets == 3 and point.steps == list(steps)
    for point in pool_records(records, extrapolate=True):
        M = model_moments(16, point.T)
        assert point.value["abs_m_mean"] == pytest.approx(M[0], rel=1e-9)
        assert point.value["m2_mean"] == pytest.approx(M[1], rel=1e-9)
        assert point.value["binder"] == pytest.approx(1 - M[2] / (3 * M[1] ** 2), rel=1e-9)
        assert point.error["abs_m_mean"] == pytest.approx(0.0, abs=1e-12)


def test_pooled_errors_are_jackknife_errors_over_replica_sets():
    records = synthetic_records([8], [0.5], sets=5, steps=(2000, 1000, 500), noise=0.01)
    (point,) = pool_records(records)
    c = np.array([4.0, 2.0, 1.0]) / 7.0  # the mean over every step of a set
    # <|m|> is linear in the moments: its jackknife error is the standard error of the
    # per-set means.
    per_set = (
        np.array([[r["mean_mag"] for r in records if r["replica_set"] == s] for s in range(5)]) @ c
    )
    assert point.value["abs_m_mean"] == pytest.approx(per_set.mean(), rel=1e-12)
    assert point.error["abs_m_mean"] == pytest.approx(per_set.std(ddof=1) / math.sqrt(5), rel=1e-9)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda rs: [r for r in rs if r["replica_set"] == 0], "two replica sets"),
        (lambda rs: rs[1:], "has no run of"),
        (lambda rs: rs + rs[:1], "two runs of set"),
    ],
)
def test_pooling_refuses_incomplete_or_doubled_sets(change, message):
    records = synthetic_records([8], [0.0], sets=2, steps=(400, 200, 100))
    with pytest.raises(ValueError, match=message):
        pool_records(change(records))


def test_transient_check_passes_a_one_over_n_transient_and_flags_a_slower_one():
    kwargs = dict(
        sizes=[8, 16],
        offsets=OFFSETS,
        sets=8,
        steps=(4000, 2000, 1000),
        noise=2e-3,
        transient=(40.0, 20.0),
    )
    assert all(c.passed for c in transient_checks(pool_records(synthetic_records(**kwargs))))
    checks = transient_checks(pool_records(synthetic_records(**kwargs, short_extra=0.01)))
    assert [c.passed for c in checks] == [False, False]
    assert min(checks[0].p_value.values()) < 1e-6


def test_transient_check_is_calibrated_on_noise_with_few_replica_sets():
    """With 3 sets each point's variance is estimated with 6 dof: its chi-square is F(1, 6)
    distributed, and summed raw over 40 points it would sit near p = 0.02 on pure noise."""
    p_values = []
    for seed in range(10):
        records = synthetic_records(
            [16], np.linspace(-2, 2, 40), sets=3, steps=(4000, 2000, 1000), noise=2e-3, seed=seed
        )
        (check,) = transient_checks(pool_records(records))
        p_values += list(check.p_value.values())
    assert np.median(p_values) > 0.2 and min(p_values) > 1e-3


# ---------------------------------------------------------------- crossings and T_c

PARAMETERS = {
    "profile": "test",
    "algorithm": "wolff",
    "sizes": [8, 16],
    "temperatures": {"8": [2.2, 2.4], "16": [2.2, 2.4]},
    "run_lengths": {"8": [1000, 500, 250], "16": [1000, 500, 250]},
    "steps_unit": "clusters",
    "replica_sets": 3,
    "processes": 1,
    "simulation_seconds": 1.0,
}


def pipeline(records):
    analysis = result.analyse(records)
    exponents = analysis.exponents.exponents if analysis.exponents else []
    return analysis.points, analysis.search.found, analysis.tc, exponents


SIZES = [8, 16, 32, 64]


def test_noise_free_data_give_the_model_crossings_tc_and_exponents():
    points, crossings, tc, exponents = pipeline(
        synthetic_records(SIZES, OFFSETS, sets=2, steps=(1000, 500, 250))
    )
    assert {(c.key, c.L_small) for c in crossings} == {
        (k, L) for k in ("binder", "xi_over_L") for L in SIZES[:-1]
    }
    for c in crossings:
        # Q_L(T) = F(L (T - 2.3) - 0.4 L^-1.75) meets Q_2L at 2.3 - 0.4 (1 - 2^-1.75) L^-2.75.
        expected = 2.3 - 0.4 * (1 - 2**-1.75) * c.L_small**-2.75
        # Straight-line fits miss a little of the curves' shape (a little more at L = 8).
        assert c.T == pytest.approx(expected, abs=6e-4 / c.L_small), (c.key, c.L_small)
        # There the scaling variable is off 0 by O(L^-7/4), and so is the value from U*.
        assert c.value == pytest.approx(fss.CRITICAL_VALUES[c.key], abs=0.01)
    assert tc.T == pytest.approx(2.3, abs=2e-5) and tc.dof == 3
    for e in exponents:
        # The L^-7/4 terms of the model are what the central fit removes; a plain power law
        # through the same per-size values keeps their bias.
        assert e.value == pytest.approx(e.exact, abs=1e-3), e.name
        L = np.array(e.sizes, dtype=float)
        plain = np.polyfit(np.log(L), np.log([e.per_size[s] for s in e.sizes]), 1)[0]
        if e.name == "gamma_over_nu":
            assert abs(plain - e.exact) > 3e-3
        assert e.corrections == (1.75,) and "c L^-1.75" in e.note


@pytest.mark.parametrize("sizes, weights", [(SIZES, (1.0, 0.0)), (SIZES[:3], (0.5, 0.5))])
def test_tc_is_that_of_u_where_its_crossings_leave_a_degree_of_freedom(sizes, weights):
    """Three U crossings fit T_c + a L^-11/4 with a degree of freedom left: T_c is U's.
    With two pairs only the average of U's and xi/L's leaves one (their difference)."""
    _, _, tc, _ = pipeline(
        synthetic_records(sizes, OFFSETS, sets=8, steps=(1000, 500, 250), noise=2e-3, seed=4)
    )
    expected = (
        weights[0] * tc.per_quantity["binder"][0] + weights[1] * tc.per_quantity["xi_over_L"][0]
    )
    assert tc.T == pytest.approx(expected, abs=1e-12)
    assert (tc.weights["binder"], tc.weights["xi_over_L"]) == weights
    assert ("T_c of U" in tc.form) == (weights[1] == 0.0)


def test_noisy_data_give_tc_and_exponents_within_their_errors():
    deviations = []
    for seed in range(6):
        _, _, tc, exponents = pipeline(
            synthetic_records(SIZES, OFFSETS, sets=8, steps=(1000, 500, 250), noise=2e-3, seed=seed)
        )
        assert 0 < tc.statistical < 0.005 and tc.systematic >= 0
        assert 0 < tc.p_value <= 1 and tc.dof == 3
        deviations.append((tc.T - 2.3) / tc.total)
        for e in exponents:
            assert e.statistical > 0
            deviations.append((e.value - e.exact) / e.total)
    assert max(abs(d) for d in deviations) < 4


@pytest.mark.parametrize("transient, counted", [((0.0, 0.0), False), ((400.0, 0.0), True)])
def test_a_transient_left_in_the_runs_counts_through_the_extrapolated_analysis(transient, counted):
    """A bias of <|m|> falling as 1/n, larger at the larger sizes' shorter relative runs,
    moves beta/nu; the averaged analysis keeps it, the extrapolated one does not, and the
    shift between them counts only when it is there."""
    records = synthetic_records(
        SIZES, OFFSETS, sets=8, steps=(1000, 500, 250), noise=2e-4, transient=transient, seed=3
    )
    _, _, tc, exponents = pipeline(records)
    (beta,) = [e for e in exponents if e.name == "beta_over_nu"]
    alternatives = {a.name: a for a in beta.alternatives + tc.alternatives}
    assert result.TRANSIENT_ALTERNATIVE in {a.name for a in beta.alternatives}
    assert result.TRANSIENT_ALTERNATIVE in {a.name for a in tc.alternatives}
    shift = [a for a in beta.alternatives if a.name == result.TRANSIENT_ALTERNATIVE][0]
    assert (shift.counted > 0) == counted, alternatives
    if counted:
        assert beta.systematic >= shift.counted
        assert abs(beta.value - beta.exact) < 2 * beta.total


def test_a_pair_whose_curves_do_not_cross_is_reported_unused():
    records = synthetic_records(
        [16, 32], [u for u in OFFSETS if u > 1.4], sets=2, steps=(1000, 500, 250)
    )
    records = [r for r in records if r["L"] == 32] + [
        r | {"binder": r["binder"] + 0.2} for r in records if r["L"] == 16
    ]
    points = pool_records(records)
    unused = fss.find_crossing(points, 16, 32, "binder", 2)
    assert isinstance(unused, fss.UnusedPair) and "do not cross" in unused.reason


def test_a_crossing_at_the_edge_of_a_grid_is_not_used():
    # L = 32 keeps one point below the crossing near 2.2999: the crossing is not inside its
    # grid, whatever the fits would make of it.
    records = [
        r
        for r in synthetic_records([16, 32], OFFSETS, sets=3, steps=(1000, 500, 250), noise=1e-3)
        if r["L"] == 16 or r["T"] >= 2.3 - 0.5 / 32 - 1e-12
    ]
    search = fss.search_crossings(pool_records(records), 3)
    assert search.found == []
    assert {u.key for u in search.unused} == {"binder", "xi_over_L"}
    assert all("lowest temperatures of L = 32" in u.reason for u in search.unused)


DENSE = [-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5]
#: Points beyond the fit window at one size only, as a large size's coarse points lie.
FAR = [-3.0, -2.4, 2.4, 3.0]


def far_points_at(L, **kwargs):
    return synthetic_records([L], FAR, sets=3, steps=(1000, 500, 250), **kwargs)


def test_points_beyond_the_window_at_one_size_move_no_crossing_and_no_slope(monkeypatch):
    """Points spread differently at one size would bring a curvature error of their own to
    the straight lines of a crossing and to the local fits at U = U*: the window leaves
    them out (and they would move both, as the unwindowed fits show)."""
    base = synthetic_records(SIZES, DENSE, sets=3, steps=(1000, 500, 250))
    # Off the model's curves beyond the window: anything that weighs them moves.
    bent = far_points_at(64, noise=0.0)
    for r in bent:
        r["binder"] += 0.02
        r["susceptibility"] *= 1.2
        r["mean_mag"] *= 1.05

    def results(records):
        analysis = result.analyse(records)
        crossings = {(c.key, c.L_small): c.T for c in analysis.search.found}
        exponents = {e.name: e.value for e in analysis.exponents.exponents}
        return crossings, exponents

    plain, with_far = results(base), results(base + bent)
    assert (
        with_far[0].keys()
        == plain[0].keys()
        == {(k, L) for k in ("binder", "xi_over_L") for L in SIZES[:-1]}
    )
    for key, T in plain[0].items():
        # The same points, reached from another start: the centring converges to 1e-9.
        assert with_far[0][key] == pytest.approx(T, abs=1e-9), key
    for name, value in plain[1].items():
        assert with_far[1][name] == pytest.approx(value, abs=1e-8), name
    monkeypatch.setattr(fss, "FIT_WINDOW", math.inf)
    unwindowed = results(base + bent)
    assert abs(unwindowed[0][("binder", 32)] - plain[0][("binder", 32)]) > 1e-5
    for name, value in plain[1].items():
        assert abs(unwindowed[1][name] - value) > 1e-3, name


def test_a_point_of_quarter_length_runs_weighs_a_quarter():
    """The fits weigh each point by its steps: an error at a point of short runs moves a
    crossing far less than the same error at a point of full-length runs."""
    full = synthetic_records([32, 64], DENSE, sets=3, steps=(1000, 500, 250))
    others = [r for r in full if not (r["L"] == 64 and r["T"] == 2.3 + 0.5 / 64)]

    def shift_by_an_error_at(steps):
        found = []
        for error in (0.0, 0.01):
            point = synthetic_records([64], [0.5], sets=3, steps=steps)
            for r in point:
                r["binder"] += error
            found.append(fss.find_crossing(pool_records(others + point), 32, 64, "binder", 3).T)
        return found[1] - found[0]

    shift_full = shift_by_an_error_at((1000, 500, 250))
    assert abs(shift_full) > 1e-4
    assert abs(shift_by_an_error_at((250, 125, 62))) < 0.4 * abs(shift_full)


def test_a_noisy_point_far_above_t_star_does_not_drop_a_size_from_the_exponents():
    """Short runs far above T_c can land above U* by chance: the sign change of U - U* there
    has two points of evidence, the real one at T*_L a whole run of them."""
    kwargs = dict(sets=3, steps=(1000, 500, 250), noise=1e-4)
    records = synthetic_records(SIZES, OFFSETS, **kwargs)
    records += synthetic_records([64], [4.0, 5.0], **kwargs)
    for r in records:
        if r["L"] == 64 and r["T"] == 2.3 + 3.0 / 64:
            r["binder"] += 0.24  # U* + 0.05, with the point's own noise
    search = exponents.estimate_exponents(pool_records(records), 3)
    assert search.skipped == {}
    assert all(e.sizes == SIZES for e in search.exponents)


def test_too_few_crossings_give_no_tc_and_say_why_in_one_line(tmp_path):
    records = synthetic_records([8, 16], OFFSETS, sets=3, steps=(1000, 500, 250), noise=1e-3)
    analysis = result.analyse(records)
    assert len(analysis.search.found) == 2
    assert isinstance(analysis.tc, tc_fit.NoTc) and "too few crossings" in analysis.tc.reason
    assert analysis.exponents is None
    lines = summary.summary_lines(PARAMETERS, analysis, exact.TC, summary.RunTimes(0.0, 1, 1))
    tc_lines = [line for line in lines if line.startswith("T_c")]
    assert tc_lines == [f"T_c: no reliable estimate: {analysis.tc.reason}"]
    assert not any(re.search(r"(T_c|nu) = [0-9]", line) for line in lines)
    document = results_document(PARAMETERS, analysis, exact.TC)
    assert document["tc_estimate"] is None and document["tc_reason"] == analysis.tc.reason
    assert document["exponents"] == {} and document["exponents_reason"]
    assert isinstance(tc_fit.estimate_tc([], 3), tc_fit.NoTc)


def correlated_crossings(rng, sets=8, tc=2.3, sigma=(4e-3, 1e-3, 3e-4), shared=0.95):
    """Crossings of U and xi/L for pairs from L = 8, 16, 32 that drift as L^-2.75 and whose
    per-set noise is mostly shared between the two quantities of a pair (correlation
    ``shared``), with the leave-one-out samples of a mean over the sets."""
    found = []
    for L, s in zip((8, 16, 32), sigma):
        common = rng.standard_normal(sets)
        for key, a in (("binder", -0.5), ("xi_over_L", -0.3)):
            own = rng.standard_normal(sets)
            per_set = (
                s * math.sqrt(sets) * (math.sqrt(shared) * common + math.sqrt(1 - shared) * own)
            )
            per_set += tc + a * L**-2.75
            samples = (per_set.sum() - per_set) / (sets - 1)
            T = float(per_set.mean())
            found.append(
                fss.Crossing(key, L, 2 * L, T, jackknife_error(samples), samples, 0.0, (None, None))
            )
    return found


def test_tc_errors_and_p_values_are_calibrated_for_correlated_crossings():
    """U and xi/L crossings of one pair that share most of their noise are one piece of
    evidence: the stated error of the combined T_c covers its scatter (it is not the
    sqrt(2) smaller error of two independent measurements), and the correlated chi^2 gives
    p-values that are uniform, so a good fit is rarely flagged."""
    rng = np.random.default_rng(5)
    z, p = [], []
    for _ in range(400):
        tc = tc_fit.estimate_tc(correlated_crossings(rng), 8)
        z.append((tc.T - 2.3) / tc.statistical)
        p.append(tc.p_value)
        assert tc.dof == 3
    rms = math.sqrt(np.mean(np.square(z)))
    assert 0.85 < rms < 1.35  # a Student t with 7 dof has rms 1.18
    assert 0.02 < np.mean(np.array(p) < 0.05) < 0.09


# ---------------------------------------------------------------- autocorrelation, xi, collapse


def test_autocorrelation_time_from_the_spread_of_run_means():
    # Run means of |m| with variance (noise |m|)^2 1000/n around a per-site variance
    # sigma^2 = <m^2> - <|m|>^2 give tau = 1000 (noise |m|)^2 / (2 sigma^2).
    noise, L, u = 4e-3, 16, 1.0
    records = synthetic_records([L], [u], sets=200, steps=(4000, 2000, 1000), noise=noise)
    (point,) = pool_records(records)
    M = model_moments(L, 2.3 + u / L)
    expected = 1000 * (noise * M[0]) ** 2 / (2 * (M[1] - M[0] ** 2))
    assert point.tau["abs_m"] == pytest.approx(
        expected, rel=4 * point.tau_error["abs_m"] / expected
    )
    assert point.tau_error["abs_m"] == pytest.approx(expected * math.sqrt(2 / (199 * 3)), rel=0.3)


def test_an_undefined_correlation_length_is_missing_not_zero(tmp_path):
    records = synthetic_records([8, 16, 32], OFFSETS, sets=3, steps=(1000, 500, 250), noise=1e-3)
    hottest = max(r["T"] for r in records if r["L"] == 32)
    for r in records:
        if r["L"] == 32 and r["T"] == hottest:
            r["correlation_length"] = 0.0
    analysis = result.analyse(records)
    point = next(p for p in analysis.points if p.L == 32 and p.T == hottest)
    assert math.isnan(point.value["xi_over_L"])
    assert any(c.key == "xi_over_L" and c.L_small == 16 for c in analysis.search.found)
    lines = summary.summary_lines(PARAMETERS, analysis, exact.TC, summary.RunTimes(0.0, 1, 1))
    assert any(line.startswith("xi/L undefined") and "L = 32" in line for line in lines)


def test_collapse_quality_separates_right_from_wrong_scaling():
    # Noise well above the model's own deviations from a perfect collapse (its L^-11/4
    # shift and L^-7/4 amplitudes), which a right collapse leaves in S.
    records = synthetic_records(SIZES, OFFSETS, sets=8, steps=(1000, 500, 250), noise=3e-3)
    analysis = result.analyse(records)
    right = collapse.CollapseSettings(2.3, 1.0, 1.75, "test")
    wrong = collapse.CollapseSettings(2.3, 0.8, 1.75, "test")
    good = collapse.collapse_quality(analysis.points, "binder", right, 0.0)
    bad = collapse.collapse_quality(analysis.points, "binder", wrong, 0.0)
    assert good < 3 and bad > 10 * good


def test_exact_check_finds_honest_errors_and_flags_a_bias():
    records = synthetic_records([8, 16], OFFSETS, sets=8, steps=(1000, 500, 250), noise=1e-3)
    points = pool_records(records)
    model = {
        (p.L, p.T): (
            model_moments(p.L, p.T)[3] / p.L**2,
            (model_moments(p.L, p.T)[4] - model_moments(p.L, p.T)[3] ** 2) / (p.L**2 * p.T**2),
        )
        for p in points
    }
    honest = validation.check_against_exact(points, model)
    assert [c.points for c in honest] == [len(points)] * 2
    assert all(c.rms_z < 2.5 for c in honest)
    biased = {k: (e * 1.01, c) for k, (e, c) in model.items()}
    assert validation.check_against_exact(points, biased)[0].rms_z > 5


# ---------------------------------------------------------------- options


def parsed(*argv):
    args = options.build_parser().parse_args(list(argv))
    options.fill_defaults(args)
    return args


@pytest.mark.parametrize(
    "argv, fragment",
    [
        (["--replicas", "1"], "jackknife errors need two"),
        (["--sizes", "16", "16"], "16 is repeated"),
        (["--steps", "3"], "--steps must be at least 4"),
        (["-a", "metropolis", "--equ-steps", "100000", "-L", "64"], "limit of 2147483647"),
        (["--steps", "2000000000", "-L", "128"], "more than 2147483647 steps"),
        (["--near-tc", "-30", "-L", "8"], "u/L <= 0"),
        (["--snapshot-temps", "2.2691", "2.2694"], "three decimals"),
    ],
)
def test_bad_options_are_named(argv, fragment):
    problems = checks.check_arguments(parsed(*argv))
    assert any(fragment in p for p in problems), problems


def test_profiles_pass_their_own_checks_and_lengths_scale_with_L():
    for flag in ([], ["--precise"], ["--quick"]):
        assert checks.check_arguments(parsed(*flag)) == []
    assert run_lengths.run_lengths(16, 1000, "wolff") == [1000, 500, 250]
    assert run_lengths.run_lengths(256, 1000, "wolff") == [2000, 1000, 500]
    assert run_lengths.run_lengths(32, 1000, "metropolis") == [4000, 2000, 1000]
    # Sweeps become single-spin attempts: 100 sweeps at L = 32 are 400 sweeps of 1024.
    assert run_lengths.equilibration_attempts(32, 100, "metropolis") == 400 * 1024


def test_check_only_statuses(capsys):
    assert main.check_only(["--quick"]) == 0
    assert main.check_only(["--help"]) == options.EXIT_HELP_SHOWN
    assert "--precise" in capsys.readouterr().out
    assert main.check_only(["--replicas", "1"]) == 2
    assert main.check_only(["--bogus"]) == 2
    assert capsys.readouterr().err.count("usage:") == 2


# ---------------------------------------------------------------- files


def test_csv_and_json_describe_themselves(tmp_path):
    records = synthetic_records([8, 16, 32], OFFSETS, sets=3, steps=(1000, 500, 250), noise=1e-3)
    analysis = result.analyse(records)
    points = analysis.points
    write_csv(points, tmp_path / "results.csv")
    with (tmp_path / "results.csv").open(newline="") as stream:
        rows = list(csv.DictReader(stream))
    assert tuple(rows[0]) == CSV_COLUMNS
    assert {"abs_m_mean", "binder_err", "xi_over_L", "tau_abs_m", "tau_E_err"} <= set(CSV_COLUMNS)
    for row, p in zip(rows, points):
        assert (int(row["L"]), float(row["T"]), int(row["replica_sets"])) == (p.L, p.T, 3)
        for key in OBSERVABLES:
            assert float(row[key]) == p.value[key] and float(row[key + "_err"]) == p.error[key]
        assert float(row["tau_E"]) == p.tau["E"]

    document = results_document(PARAMETERS, analysis, exact.TC)
    document["tc_estimate"]["chi2"] = math.nan  # a missing number must become null
    write_json(tmp_path / "results.json", document)

    def refuse(name):
        raise AssertionError(f"non-standard JSON constant {name}")

    loaded = json.loads((tmp_path / "results.json").read_text(), parse_constant=refuse)
    assert set(loaded["csv_columns"]) == set(CSV_COLUMNS)
    assert all(loaded["csv_columns"].values())
    assert loaded["tc_estimate"]["chi2"] is None
    assert loaded["tc_estimate"]["T_c"] == analysis.tc.T and loaded["tc_reason"] is None
    assert set(loaded["exponents"]) == {"gamma_over_nu", "one_over_nu", "beta_over_nu"}
    assert len(loaded["points"]) == len(points)
    first = loaded["points"][0]["exact_finite_lattice"]
    assert first["energy_per_site_mean"] == pytest.approx(
        exact_torus.energy_and_specific_heat(points[0].L, points[0].T)[0]
    )
    assert [c["quantity"] for c in loaded["exact_finite_lattice_check"]] == [
        "energy_per_site_mean",
        "specific_heat_per_site",
    ]

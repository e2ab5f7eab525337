"""The demonstration's analysis: exact Onsager results, replica averages, the Binder
crossing estimate of T_c and the CSV/JSON output, on synthetic data."""

import csv
import json
import math
import random
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))

from ferrosim_demo import exact  # noqa: E402
from ferrosim_demo.analysis import (  # noqa: E402
    SCALAR_KEYS,
    Point,
    average_replicas,
    binder_crossing,
    curve,
    estimate_tc,
    mean_and_error,
)
from ferrosim_demo.output import CSV_COLUMNS, write_csv, write_json  # noqa: E402


# ---------------------------------------------------------------- exact results

def elliptic_k_by_quadrature(k, n=200_000):
    theta = (np.arange(n) + 0.5) * (math.pi / 2) / n
    return float(np.sum(1.0 / np.sqrt(1.0 - (k * np.sin(theta)) ** 2)) * (math.pi / 2) / n)


@pytest.mark.parametrize("k", [0.0, 0.2, 0.5, 0.8, 0.95, 0.999])
def test_elliptic_k_matches_its_integral(k):
    assert exact.elliptic_k(k) == pytest.approx(elliptic_k_by_quadrature(k), rel=1e-9)


def test_elliptic_k_special_values_and_domain():
    assert exact.elliptic_k(0.0) == pytest.approx(math.pi / 2, rel=1e-15)
    lemniscate = math.gamma(0.25) ** 2 / (4 * math.sqrt(math.pi))
    assert exact.elliptic_k(1 / math.sqrt(2)) == pytest.approx(lemniscate, rel=1e-14)
    assert exact.elliptic_k(1.0) == math.inf
    for bad in (-0.1, 1.0001):
        with pytest.raises(ValueError):
            exact.elliptic_k(bad)


def test_critical_temperature():
    assert exact.TC == pytest.approx(2.269185314213022, rel=1e-15)
    assert math.sinh(2 / exact.TC) == pytest.approx(1.0, rel=1e-14)


def energy_from_free_energy(T, n=600):
    """u = d(beta f)/d(beta) from Onsager's double integral, differentiated under the integral."""
    b2 = 2.0 / T
    theta = (np.arange(n) + 0.5) * 2 * math.pi / n
    s = np.cos(theta)[:, None] + np.cos(theta)[None, :]
    d = math.cosh(b2) ** 2 - math.sinh(b2) * s
    d_beta = 4 * math.cosh(b2) * math.sinh(b2) - 2 * math.cosh(b2) * s
    return -0.5 * float(np.mean(d_beta / d))


@pytest.mark.parametrize("T", [0.8, 1.5, 2.0, 2.15, 2.4, 3.0, 5.0, 20.0])
def test_energy_is_the_derivative_of_onsagers_free_energy(T):
    assert exact.energy_per_site(T) == pytest.approx(energy_from_free_energy(T), abs=1e-9)


def test_energy_limits_and_critical_value():
    u = exact.energy_per_site([0.3, exact.TC, 1000.0])
    assert u[0] == pytest.approx(-2.0, abs=1e-9)
    assert u[1] == pytest.approx(-math.sqrt(2.0), rel=1e-12)
    assert u[2] == pytest.approx(-2 * math.tanh(1 / 1000.0), rel=1e-5)
    # Continuous (with infinite slope) through T_c; increasing with T.
    near = exact.energy_per_site([exact.TC - 1e-7, exact.TC + 1e-7])
    assert near == pytest.approx([-math.sqrt(2.0)] * 2, abs=1e-5)
    grid = exact.energy_per_site(np.linspace(0.5, 6.0, 300))
    assert np.all(np.diff(grid) > 0)
    assert exact.energy_per_site([1.0, 2.0]).shape == (2,)


@pytest.mark.parametrize("T", [0.5, 1.0, 1.7, 2.1, 2.25, 2.269])
def test_magnetization_matches_yangs_other_form(T):
    z = math.exp(-2.0 / T)
    other = (1 + z * z) ** 0.25 * (1 - 6 * z * z + z**4) ** 0.125 / math.sqrt(1 - z * z)
    assert exact.spontaneous_magnetization(T) == pytest.approx(other, rel=1e-12)


def test_magnetization_vanishes_from_tc_on():
    m = exact.spontaneous_magnetization([exact.TC, exact.TC + 1e-9, 3.0, 50.0])
    assert np.all(m == 0.0)
    below = exact.spontaneous_magnetization(np.linspace(0.2, exact.TC - 1e-6, 200))
    assert below[0] == pytest.approx(1.0, abs=1e-12)
    assert np.all(np.diff(below) < 0) and below[-1] < 0.25
    with pytest.raises(ValueError):
        exact.spontaneous_magnetization(0.0)


# ---------------------------------------------------------------- replica averages

@pytest.mark.parametrize(
    "values, mean, error",
    [
        ([1.0, 2.0, 3.0, 4.0], 2.5, math.sqrt(5 / 3) / 2),
        ([-2.0, -2.0], -2.0, 0.0),
        ([0.25, 0.75, 0.5], 0.5, 0.25 / math.sqrt(3)),
    ],
)
def test_mean_and_error(values, mean, error):
    assert mean_and_error(values) == pytest.approx((mean, error), rel=1e-14, abs=1e-15)


def test_mean_and_error_of_one_and_of_none():
    m, e = mean_and_error([3.5])
    assert m == 3.5 and math.isnan(e)
    with pytest.raises(ValueError):
        mean_and_error([])


def synthetic_record(L, T, rng):
    corr = [rng.uniform(-1, 1) for _ in range(L // 2 + 1)]
    record = {"T": T, "L": L}
    record.update({key: rng.uniform(-1, 1) * (L * L if key == "mean_ene" else 1) for key in SCALAR_KEYS})
    record["correlation_function"] = corr
    return record


def test_average_replicas_groups_by_size_and_temperature():
    rng = random.Random(5)
    temps = [2.5, 1.9, 2.2691]
    records = [synthetic_record(L, T, rng) for L in (16, 8) for T in temps for _ in range(4)]
    records += [synthetic_record(8, 2.26914, rng)]  # a near-duplicate T is its own point
    rng.shuffle(records)
    points = average_replicas(records)

    assert [(p.L, p.T) for p in points] == [
        (8, 1.9), (8, 2.2691), (8, 2.26914), (8, 2.5), (16, 1.9), (16, 2.2691), (16, 2.5)]
    assert [p.replicas for p in points] == [4, 4, 1, 4, 4, 4, 4]
    for p in points:
        group = [r for r in records if r["L"] == p.L and r["T"] == p.T]
        for key in SCALAR_KEYS:
            values = np.array([r[key] for r in group])
            assert p.mean[key] == pytest.approx(values.mean(), rel=1e-13)
            if len(group) > 1:
                assert p.error[key] == pytest.approx(values.std(ddof=1) / math.sqrt(len(group)))
            else:
                assert math.isnan(p.error[key])
        corr = np.array([r["correlation_function"] for r in group])
        np.testing.assert_allclose(p.correlation, corr.mean(axis=0), rtol=1e-13)
        assert p.correlation.shape == (p.L // 2 + 1,) == p.correlation_error.shape
        assert p.energy_per_site() == pytest.approx(
            (p.mean["mean_ene"] / p.L**2, p.error["mean_ene"] / p.L**2), nan_ok=True)

    temps16, values, errors = curve(points, 16, "binder")
    assert temps16.tolist() == [1.9, 2.2691, 2.5]
    assert values.tolist() == [p.mean["binder"] for p in points if p.L == 16]
    assert errors.tolist() == [p.error["binder"] for p in points if p.L == 16]


def test_average_replicas_refuses_mixed_correlation_lengths():
    rng = random.Random(1)
    a, b = synthetic_record(8, 2.0, rng), synthetic_record(8, 2.0, rng)
    b["correlation_function"] = b["correlation_function"][:-1]
    with pytest.raises(ValueError, match="correlation"):
        average_replicas([a, b])


# ---------------------------------------------------------------- Binder crossing

TRUE_TC = 2.31


def scaling_binder(L, T):
    """A cumulant of finite-size-scaling form: 2/3 deep below, 0 far above, crossing at TRUE_TC."""
    return (2.0 / 3.0) / (1.0 + math.exp(0.8 * L * (T - TRUE_TC)))


def binder_point(L, T, value, error=0.002):
    mean = dict.fromkeys(SCALAR_KEYS, 0.0) | {"binder": value}
    err = dict.fromkeys(SCALAR_KEYS, 0.0) | {"binder": error}
    return Point(L, T, 8, mean, err, np.zeros(L // 2 + 1), np.zeros(L // 2 + 1))


def scaling_points(sizes, temps, noise=None, error=0.002):
    return [binder_point(L, T, scaling_binder(L, T) + (noise(L, T) if noise else 0.0), error)
            for L in sizes for T in temps]


GRID = [round(1.6 + 0.05 * i, 4) for i in range(33)]  # 1.60 .. 3.20


def test_binder_crossing_of_the_two_largest_sizes():
    points = scaling_points((8, 16, 32), GRID)
    crossing = estimate_tc(points)
    assert crossing is not None
    assert (crossing.L_small, crossing.L_large) == (16, 32)
    assert crossing.bracket == (2.30, 2.35)
    assert crossing.T == pytest.approx(TRUE_TC, abs=2e-3)
    assert 0 < crossing.error < 0.01


def test_binder_crossing_ignores_noisy_sign_changes_and_unshared_temperatures():
    # Far from T_c both cumulants flatten out and their errors grow; noise there makes d(T)
    # flip sign too, here with steeper jumps than at the true crossing.
    noisy = {(32, 1.7): (-0.01, 0.004), (16, 1.75): (0.012, 0.004),
             (32, 3.0): (0.09, 0.04), (32, 3.05): (-0.09, 0.04), (16, 3.15): (-0.1, 0.05)}
    points = [binder_point(L, T, scaling_binder(L, T) + noisy.get((L, T), (0.0, 0.0))[0],
                           noisy.get((L, T), (0.0, 0.002))[1])
              for L in (16, 32) for T in GRID]
    points.append(binder_point(32, 2.33, 0.9))  # only one size has it: not used
    crossing = binder_crossing(points, 16, 32)
    assert crossing is not None and crossing.bracket == (2.30, 2.35)
    assert crossing.T == pytest.approx(TRUE_TC, abs=2e-3)


def test_binder_crossing_with_a_larger_lattice_not_yet_ordered_at_low_temperature():
    # Short Metropolis runs from random spins: at the lowest temperatures some runs of the
    # larger lattice still hold domain walls, which lowers its cumulant below the smaller one.
    grid = [round(1.8 + 0.1 * i, 4) for i in range(11)]
    u8 = [(0.6631, 0.0003), (0.6586, 0.0018), (0.6549, 0.0007), (0.6411, 0.0028),
          (0.6169, 0.007), (0.5967, 0.0088), (0.57, 0.0091), (0.5389, 0.0154),
          (0.4905, 0.0193), (0.3835, 0.038), (0.3711, 0.0114)]
    u16 = [(0.6525, 0.0068), (0.6534, 0.0039), (0.6536, 0.0013), (0.6447, 0.0013),
           (0.6279, 0.011), (0.5915, 0.0164), (0.5457, 0.0178), (0.3412, 0.0359),
           (0.2179, 0.0197), (0.1949, 0.078), (0.1815, 0.0467)]
    points = [binder_point(L, T, u, e) for L, table in ((8, u8), (16, u16))
              for T, (u, e) in zip(grid, table)]
    crossing = binder_crossing(points, 8, 16)
    assert crossing is not None and crossing.bracket == (2.2, 2.3)


def test_binder_crossing_absent_or_ill_posed():
    # Curves that never cross in the expected direction give no estimate.
    points = scaling_points((16, 32), [t for t in GRID if t < 2.2])
    assert binder_crossing(points, 16, 32) is None
    assert binder_crossing(scaling_points((16, 32), GRID), 32, 16) is None
    assert estimate_tc(scaling_points((16,), GRID)) is None
    nan_point = scaling_points((16, 32), GRID)
    nan_point[3] = binder_point(16, GRID[3], math.nan)
    assert binder_crossing(nan_point, 16, 32) is None
    with pytest.raises(ValueError):
        binder_crossing(points, 16, 16)


def test_binder_crossing_error_matches_the_scatter_of_noisy_estimates():
    # The crossing lies off the middle of its bracket and the two temperatures have
    # different errors, so each error enters with its own weight.
    grid = [2.22, 2.27, 2.32, 2.37]
    sigma = {2.22: 0.002, 2.27: 0.001, 2.32: 0.004, 2.37: 0.002}
    rng = np.random.default_rng(11)
    estimates, errors = [], []
    for _ in range(3000):
        noisy = [binder_point(L, T, scaling_binder(L, T) + rng.normal(0.0, sigma[T]), sigma[T])
                 for L in (16, 32) for T in grid]
        crossing = binder_crossing(noisy, 16, 32)
        if crossing is not None and crossing.bracket == (2.27, 2.32):
            estimates.append(crossing.T)
            errors.append(crossing.error)
    assert len(estimates) > 2500
    assert np.median(errors) == pytest.approx(np.std(estimates), rel=0.15)
    assert np.mean(estimates) == pytest.approx(TRUE_TC, abs=0.004)


# ---------------------------------------------------------------- CSV and JSON

def test_csv_has_one_row_per_point_with_every_observable_and_error(tmp_path):
    rng = random.Random(3)
    records = [synthetic_record(L, T, rng) for L in (8, 16) for T in (1.5, 2.3) for _ in range(3)]
    records.append(synthetic_record(8, 3.0, rng))
    points = average_replicas(records)
    path = tmp_path / "results.csv"
    write_csv(points, path)
    with path.open(newline="") as stream:
        rows = list(csv.DictReader(stream))
    assert tuple(rows[0]) == CSV_COLUMNS
    for key in (*SCALAR_KEYS, "energy_per_site"):
        assert key in CSV_COLUMNS and key + "_err" in CSV_COLUMNS
    assert len(rows) == len(points) == 5
    for row, p in zip(rows, points):
        assert (int(row["L"]), float(row["T"]), int(row["replicas"])) == (p.L, p.T, p.replicas)
        for key in SCALAR_KEYS:
            assert float(row[key]) == p.mean[key]  # full precision round trip
            assert float(row[key + "_err"]) == p.error[key] or p.replicas == 1
        assert float(row["energy_per_site"]) == p.energy_per_site()[0]
    single = [row for row in rows if row["T"] == "3.0"]
    assert len(single) == 1 and math.isnan(float(single[0]["binder_err"]))


def test_json_is_strict_and_complete(tmp_path):
    rng = random.Random(4)
    records = [synthetic_record(16, T, rng) for T in (2.0, 2.5) for _ in range(2)]
    records.append(synthetic_record(16, 3.0, rng))
    records[0]["binder"] = math.nan
    points = average_replicas(records)
    crossing = binder_crossing(scaling_points((16, 32), GRID), 16, 32)
    path = tmp_path / "results.json"
    write_json(path, {"sizes": [16]}, points, records, crossing, exact.TC)

    def refuse(name):
        raise AssertionError(f"non-standard JSON constant {name}")

    document = json.loads(path.read_text(), parse_constant=refuse)
    assert document["parameters"] == {"sizes": [16]}
    assert len(document["records"]) == 5 and document["records"][0]["binder"] is None
    assert document["records"][1]["correlation_function"] == records[1]["correlation_function"]
    assert [(q["L"], q["T"], q["replicas"]) for q in document["points"]] == [
        (16, 2.0, 2), (16, 2.5, 2), (16, 3.0, 1)]
    assert document["points"][0]["mean"]["binder"] is None
    assert document["points"][2]["error"]["binder"] is None
    assert len(document["points"][1]["correlation_function"]) == 9
    tc = document["tc_estimate"]
    assert tc["T"] == crossing.T and tc["deviation"] == pytest.approx(crossing.T - exact.TC)

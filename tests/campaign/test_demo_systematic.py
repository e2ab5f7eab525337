"""The systematic error from alternative fits: what it adds on pure noise, and what it
counts of a real shift."""

import math

import numpy as np
import pytest

from ferrosim_campaign.analysis import probability, systematic

SETS = 8


def jackknifed(per_set):
    """[mean, leave-one-out means...] of per-set values: the arrays the fits hand over."""
    x = np.asarray(per_set, dtype=np.float64)
    return np.concatenate(([x.mean()], (x.sum() - x) / (x.size - 1)))


def exact_shift(shift, error, rng):
    """Per-set values whose mean is exactly ``shift`` and whose jackknife error is exactly
    ``error``."""
    z = rng.standard_normal(SETS)
    z = (z - z.mean()) / z.std(ddof=1)
    return jackknifed(shift + error * math.sqrt(SETS) * z)


@pytest.mark.parametrize(
    "p, dof, expected",
    [(0.05, 1e7, 1.959964), (0.05, 7, 2.364624), (0.01, 7, 3.499483), (0.01, 1, 63.656741)],
)
def test_student_t_critical_values(p, dof, expected):
    t = probability.student_t_critical(p, dof)
    assert t == pytest.approx(expected, rel=1e-6)
    assert probability.student_t_two_sided(t, dof) == pytest.approx(p, rel=1e-7)


def test_noise_only_shifts_add_almost_no_variance():
    """Many runs whose alternatives differ from the central fit by noise of known sigma
    (two alternatives, their noise partly shared): a shift counts in at most FALSE_ALARM of
    the runs, and the added variance averages a small fraction of sigma^2, where counting
    sqrt(d^2 - sigma_d^2) beyond 2 sigma_d adds about 0.4 sigma^2."""
    rng = np.random.default_rng(11)
    sigma, runs = 3e-4, 4000
    added, any_counted, old_rule = [], 0, []
    central = jackknifed(np.full(SETS, 2.27))
    for _ in range(runs):
        common = rng.standard_normal(SETS)
        others = {
            name: central
            + jackknifed(
                sigma
                * math.sqrt(SETS)
                * (math.sqrt(0.5) * common + math.sqrt(0.5) * rng.standard_normal(SETS))
            )
            for name in ("first", "second")
        }
        judged = systematic.judge_alternatives(central, others)
        s = systematic.systematic_error(judged)
        added.append(s * s / sigma**2)
        any_counted += s > 0
        old_rule.append(
            max(
                a.shift**2 - a.shift_error**2 if abs(a.shift) > 2 * a.shift_error else 0.0
                for a in judged
            )
            / sigma**2
        )
    added = np.array(added)
    mean, se = added.mean(), added.std(ddof=1) / math.sqrt(runs)
    assert mean + 3 * se < 0.05, (mean, se)
    assert np.mean(old_rule) > 0.2  # the same table tells the two rules apart
    rate = any_counted / runs
    assert rate < systematic.FALSE_ALARM + 3 * math.sqrt(systematic.FALSE_ALARM / runs)


def test_a_real_shift_counts_beyond_what_noise_explains():
    rng = np.random.default_rng(3)
    sigma = 2e-4
    central = jackknifed(2.27 + sigma * math.sqrt(SETS) * rng.standard_normal(SETS))
    real = central + exact_shift(5 * sigma, sigma, rng)
    noise = central + exact_shift(0.5 * sigma, sigma, rng)
    judged = systematic.judge_alternatives(central, {"real": real, "noise": noise})
    by_name = {a.name: a for a in judged}
    assert by_name["real"].shift == pytest.approx(5 * sigma)
    assert by_name["real"].shift_error == pytest.approx(sigma)
    t_c = systematic.critical_t(2, SETS)
    assert 3.5 < t_c < 5  # the Student t at 0.005, 7 dof: noise reaches about 4 sigma
    counted = by_name["real"].counted
    assert counted == pytest.approx(sigma * math.sqrt(25 - t_c**2))
    assert by_name["noise"].counted == 0.0
    assert systematic.systematic_error(judged) == counted
    # Far beyond its noise, nearly the whole shift counts.
    far = systematic.counted_shift(50 * sigma, sigma, t_c)
    assert 0.99 * 50 * sigma < far < 50 * sigma


def test_shifts_without_a_known_error_count_nothing():
    central = jackknifed(np.linspace(2.26, 2.28, SETS))
    broken = central.copy()
    broken[3] = math.nan
    judged = systematic.judge_alternatives(central, {"broken": broken})
    assert math.isnan(judged[0].counted) and math.isnan(systematic.systematic_error(judged))
    assert systematic.total_error(4e-4, systematic.systematic_error(judged)) == 4e-4
    assert math.isnan(systematic.systematic_error([]))
    # An alternative identical to the central fit shifts by nothing, and counts nothing.
    (same,) = systematic.judge_alternatives(central, {"same": central.copy()})
    assert same.shift == 0.0 and same.counted == 0.0

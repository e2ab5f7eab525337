"""The campaign's own estimate of the crossing, which places its later points: synthetic
finite-size-scaling curves with a known crossing anywhere in the scanned range."""

import math

import numpy as np
import pytest

from ferrosim_campaign.analysis.placement import estimate_centre
from ferrosim_campaign.analysis.pooling import Point, jackknife_error

SIZES = (8, 16, 32, 64)


def scaling_points(tc, temps_of, sets, noise, seed=5):
    """U and xi/L of the form f((T - T_c) L), each point measured by ``sets`` replica
    sets with Gaussian noise; values, errors and leave-one-out samples as pooling gives."""
    rng = np.random.default_rng(seed)
    points = []
    for L in SIZES:
        for T in temps_of(L):
            x = (T - tc) * L
            true = {
                "binder": 0.4 - 0.25 * math.tanh(0.8 * x),
                "xi_over_L": 0.6 - 0.5 * math.tanh(0.7 * x),
            }
            value, error, samples = {}, {}, {}
            for key, mean in true.items():
                y = mean + noise * rng.standard_normal(sets)
                loo = np.array([np.delete(y, i).mean() for i in range(sets)])
                value[key], error[key], samples[key] = float(y.mean()), jackknife_error(loo), loo
            empty = np.zeros(0)
            points.append(Point(L, T, list(range(sets)), [1], value, error, samples, empty, empty))
    return points


def scan(L):
    return [round(1.5 + 0.025 * i, 6) for i in range(81)]


@pytest.mark.parametrize("tc", [1.7, 2.0, 2.269, 2.6, 3.3])
def test_the_pilot_scan_finds_a_crossing_anywhere_in_its_range(tc):
    centre = estimate_centre(scaling_points(tc, scan, sets=2, noise=0.01), fitted=False)
    assert centre.found, centre
    assert abs(centre.T - tc) <= 2 * centre.error and centre.error < 0.03, (centre, tc)


@pytest.mark.parametrize("tc", [2.0, 2.269, 2.6])
def test_local_fits_refine_the_centre_from_points_around_a_rough_one(tc):
    rough = tc + 0.01  # the pilot's centre, off by a little
    around = lambda L: [round(rough + k * 0.6 / L, 6) for k in range(-7, 8)]  # noqa: E731
    centre = estimate_centre(scaling_points(tc, around, sets=8, noise=0.003))
    assert centre.found and centre.note.startswith("local fits"), centre
    assert abs(centre.T - tc) <= 3 * centre.error and centre.error < 0.004, (centre, tc)


@pytest.mark.parametrize("tc", [1.2, 4.0])
def test_a_range_that_does_not_hold_the_crossing_says_so(tc):
    centre = estimate_centre(scaling_points(tc, scan, sets=2, noise=0.01), fitted=False)
    assert (
        not centre.found and "no consistent crossing between T = 1.5000 and 3.5000" in centre.note
    )
    assert centre.T == 2.5 and centre.error == 1.0  # the middle, half the range

"""The exact finite-torus energy and specific heat (Kaufman's partition function) against
brute-force enumeration and a transfer matrix, and the tail probabilities the summary uses."""

import math

import numpy as np
import pytest

from ferrosim_campaign.analysis import exact, exact_torus, probability


def enumerated_energy_levels(L):
    """(energies, multiplicities) of the L x L torus by listing all 2^(L^2) states."""
    N = L * L
    states = ((np.arange(1 << N)[:, None] >> np.arange(N)) & 1) * 2 - 1
    s = states.reshape(-1, L, L)
    E = -np.sum(s * np.roll(s, 1, axis=1) + s * np.roll(s, 1, axis=2), axis=(1, 2))
    return np.unique(E, return_counts=True)


def transfer_matrix_energy_levels(L):
    """(energies, multiplicities) of the L x L torus from a row-to-row transfer matrix whose
    entries count unsatisfied bonds as powers of a formal variable: the trace of its L-th
    power is the density of states, exact in integers."""
    rows = ((np.arange(1 << L)[:, None] >> np.arange(L)) & 1) * 2 - 1
    inside = np.sum(rows != np.roll(rows, 1, axis=1), axis=1)  # bonds along a row
    between = np.sum(rows[:, None, :] != rows[None, :, :], axis=2)  # bonds to the next row
    degree = 2 * L * L
    T = np.zeros((1 << L, 1 << L, degree + 1), dtype=np.int64)
    for a in range(1 << L):
        for b in range(1 << L):
            T[a, b, inside[a] + between[a, b]] = 1
    power = T.copy()
    for _ in range(L - 1):
        product = np.zeros_like(power)
        for d1 in np.nonzero(power.any(axis=(0, 1)))[0]:
            for d2 in np.nonzero(T.any(axis=(0, 1)))[0]:
                if d1 + d2 <= degree:
                    product[:, :, d1 + d2] += power[:, :, d1] @ T[:, :, d2]
        power = product
    counts = np.trace(power, axis1=0, axis2=1)
    k = np.nonzero(counts)[0]
    return -2 * L * L + 2 * k, counts[k]


def moments_from_levels(levels, T):
    E, g = levels
    E = E.astype(np.float64)
    w = g * np.exp(-(E - E.min()) / T)
    Z = w.sum()
    mean = (w @ E) / Z
    return mean, (w @ E**2) / Z - mean**2


def test_transfer_matrix_and_enumeration_agree_at_L_4():
    E1, g1 = enumerated_energy_levels(4)
    E2, g2 = transfer_matrix_energy_levels(4)
    np.testing.assert_array_equal(E1, E2)
    np.testing.assert_array_equal(g1, g2)
    assert g2.sum() == 2**16


@pytest.mark.parametrize(
    "L, levels",
    [
        (3, enumerated_energy_levels),
        (4, enumerated_energy_levels),
        (6, transfer_matrix_energy_levels),
    ],
)
def test_energy_and_specific_heat_match_the_counted_density_of_states(L, levels):
    table = levels(L)
    N = L * L
    for T in (0.9, 1.8, exact.TC, 2.5, 3.3, 6.0):
        mean, variance = moments_from_levels(table, T)
        energy, heat = exact_torus.energy_and_specific_heat(L, T)
        assert energy == pytest.approx(mean / N, rel=1e-11, abs=1e-13), (L, T)
        assert heat == pytest.approx(variance / (N * T * T), rel=1e-9, abs=1e-13), (L, T)


def test_large_tori_approach_onsager_and_the_specific_heat_peak_grows_like_ln_L():
    # Far from T_c the torus is the infinite lattice up to exponentially small terms.
    for T in (1.6, 3.2):
        assert exact_torus.energy_and_specific_heat(128, T)[0] == pytest.approx(
            float(exact.energy_per_site(T)), abs=1e-9
        )
    # At T_c, C/N = (8 / pi) K_c^2 ln L + const + O(ln L / L) (Ferdinand and Fisher): each
    # doubling adds that slope times ln 2, the remainder halving with every doubling.
    heat = [exact_torus.energy_and_specific_heat(L, exact.TC)[1] for L in (128, 256, 512, 1024)]
    slope = 8 / math.pi * (1 / exact.TC) ** 2 * math.log(2)
    excess = [heat[i + 1] - heat[i] - slope for i in range(3)]
    assert abs(excess[-1]) < 1e-3 * slope
    assert excess[0] / excess[1] == pytest.approx(2, rel=0.1)
    assert excess[1] / excess[2] == pytest.approx(2, rel=0.1)
    # Near T_c the term with the vanishing factor carries the energy: no cancellation.
    for dT in (-1e-12, 0.0, 1e-12):
        assert exact_torus.energy_and_specific_heat(64, exact.TC + dT)[0] == pytest.approx(
            exact_torus.energy_and_specific_heat(64, exact.TC)[0], abs=1e-10
        )


@pytest.mark.parametrize("L, T", [(1, 2.0), (4, 0.0), (4, -1.0)])
def test_bad_sizes_and_temperatures_are_refused(L, T):
    with pytest.raises(ValueError):
        exact_torus.energy_and_specific_heat(L, T)


# ---------------------------------------------------------------- tail probabilities


@pytest.mark.parametrize("t", [0.3, 1.0, 2.5, 12.0])
def test_student_t_tails_against_closed_forms(t):
    assert probability.student_t_two_sided(t, 1) == pytest.approx(
        1 - 2 / math.pi * math.atan(t), rel=1e-12
    )
    assert probability.student_t_two_sided(t, 2) == pytest.approx(
        1 - t / math.sqrt(2 + t * t), rel=1e-12
    )
    assert probability.student_t_two_sided(t, 1e7) == pytest.approx(
        math.erfc(t / math.sqrt(2)), rel=1e-5
    )


@pytest.mark.parametrize("x", [0.05, 1.0, 7.0, 60.0])
def test_chi2_and_f_tails_against_closed_forms(x):
    assert probability.chi2_survival(x, 2) == pytest.approx(math.exp(-x / 2), rel=1e-12)
    assert probability.chi2_survival(x, 1) == pytest.approx(math.erfc(math.sqrt(x / 2)), rel=1e-10)
    # F(2, 2): P(F > f) = 1 / (1 + f); F(1, d) is t^2 with d dof.
    assert probability.f_survival(x, 2, 2) == pytest.approx(1 / (1 + x), rel=1e-12)
    assert probability.f_survival(x, 1, 5) == pytest.approx(
        probability.student_t_two_sided(math.sqrt(x), 5), rel=1e-12
    )


def test_hotelling_p_value_is_wider_than_chi2_and_undefined_without_enough_sets():
    chi2, dof = 12.0, 3
    assert probability.correlated_chi2_p_value(chi2, dof, 8) > probability.chi2_survival(chi2, dof)
    assert probability.correlated_chi2_p_value(chi2, dof, 10**7) == pytest.approx(
        probability.chi2_survival(chi2, dof), rel=1e-4
    )
    assert math.isnan(probability.correlated_chi2_p_value(chi2, dof, 3))

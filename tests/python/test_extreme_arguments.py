"""Extreme but legal arguments: a step count of zero (below zero is refused), temperatures at
and beyond the ends of the scale, the one-site lattice. The run results reach Python only through the
sweep's records, so every case runs a one-temperature sweep in this process."""

import math

import pytest
from mpi4py import MPI  # noqa: F401  (initialises MPI for the sweep)

from _ferrosim import run_parallel_metropolis

NAN = float("nan")
# Fields that the run derives from the configurations alone; T enters only the
# susceptibility and the specific heat.
CONFIGURATION_FIELDS = [
    "mean_mag",
    "mean_ene",
    "binder",
    "correlation_length",
    "correlation_function",
]


def record(tmp_path, T, L=6, N_steps=30, equ_N=50, seed_base=11, use_wolff=False):
    (result,) = run_parallel_metropolis(
        [T], L, N_steps, equ_N, 1, seed_base, str(tmp_path), use_wolff, False
    )
    return result


def same(a, b):
    """Equal as doubles, NaN equal to NaN and -0.0 told apart from 0.0."""
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


# (case, sweep arguments, expected values; a list value applies to every entry)
EXACT = [
    # Nothing measured: the finish divides zero sums by zero.
    (
        "no steps, Metropolis",
        dict(N_steps=0),
        dict(
            mean_mag=NAN,
            mean_ene=NAN,
            binder=NAN,
            susceptibility=NAN,
            specific_heat=NAN,
            correlation_length=0.0,
            correlation_function=[NAN] * 4,
        ),
    ),
    (
        "no steps, Wolff",
        dict(N_steps=0, use_wolff=True),
        dict(
            mean_mag=NAN,
            mean_ene=NAN,
            binder=NAN,
            susceptibility=NAN,
            specific_heat=NAN,
            correlation_length=0.0,
            correlation_function=[NAN] * 4,
        ),
    ),
    # One site, its own four neighbours: |m| = 1 and E = -2 at every step.
    (
        "one site, Metropolis",
        dict(L=1, T=1.5),
        dict(
            mean_mag=1.0,
            mean_ene=-2.0,
            binder=1 - 1 / 3,
            susceptibility=0.0,
            specific_heat=0.0,
            correlation_length=0.0,
            correlation_function=[0.0],
        ),
    ),
    (
        "one site, Wolff",
        dict(L=1, T=1.5, use_wolff=True),
        dict(
            mean_mag=1.0,
            mean_ene=-2.0,
            binder=1 - 1 / 3,
            susceptibility=0.0,
            specific_heat=0.0,
            correlation_length=0.0,
            correlation_function=[0.0],
        ),
    ),
]


@pytest.mark.parametrize("case, args, expected", EXACT, ids=[c[0] for c in EXACT])
def test_exact_results(tmp_path, case, args, expected):
    args = dict(args)
    result = record(tmp_path, args.pop("T", 2.0), **args)
    assert result["L"] == args.get("L", 6)
    for key, value in expected.items():
        assert same(result[key], value), (key, result[key], value)


@pytest.mark.parametrize("use_wolff", [False, True])
def test_negative_step_count_is_refused(tmp_path, use_wolff):
    # Dividing the zero sums by a negative count would give -0.0 records that look like data.
    with pytest.raises(ValueError, match="N_steps"):
        record(tmp_path, 2.0, N_steps=-4, use_wolff=use_wolff)


# Pairs of arguments whose runs see the same acceptance rule, and so the same stream and
# the same configurations:
#   Metropolis, weights exp(-4/T), exp(-8/T): 0.0 for T = 0 and T tiny (exp underflows)
#   and for NaN (NaN > r is false); every flip accepted for T huge (weights exactly 1.0)
#   and T < 0 (weights above 1).
#   Wolff, p = 1 - exp(-2/T): p = 1 for T = 0 and T tiny; no bond ever added for T huge
#   (p = 0.0), T < 0 (p < 0) and NaN.
#   A negative equilibration count means no equilibration, as 0 does.
SAME_RUN = [
    ("Metropolis T = 0 and T tiny", dict(T=0.0), dict(T=1e-300)),
    ("Metropolis T = NaN and T = 0", dict(T=NAN), dict(T=0.0)),
    ("Metropolis T < 0 and T huge", dict(T=-2.5), dict(T=1e300)),
    ("Metropolis T = -inf and T = inf", dict(T=-math.inf), dict(T=math.inf)),
    ("Wolff T = 0 and T tiny", dict(T=0.0, use_wolff=True), dict(T=5e-324, use_wolff=True)),
    ("Wolff T < 0 and T huge", dict(T=-0.7, use_wolff=True), dict(T=1e300, use_wolff=True)),
    ("Wolff T = NaN and T huge", dict(T=NAN, use_wolff=True), dict(T=1e300, use_wolff=True)),
    ("Metropolis equ_N < 0 and equ_N = 0", dict(equ_N=-7), dict(equ_N=0)),
]


@pytest.mark.parametrize("case, first, second", SAME_RUN, ids=[c[0] for c in SAME_RUN])
def test_arguments_with_the_same_run(tmp_path, case, first, second):
    a = record(tmp_path, **{"T": 2.0, **first})
    b = record(tmp_path, **{"T": 2.0, **second})
    for key in CONFIGURATION_FIELDS:
        assert same(a[key], b[key]), (key, a[key], b[key])
    assert same(a["T"], first.get("T", 2.0))  # the temperature exactly as given
    assert 0.0 <= a["mean_mag"] <= 1.0 and -72.0 <= a["mean_ene"] <= 72.0
    if "equ_N" in first:  # same temperature: the temperature factors agree as well
        for key in ("susceptibility", "specific_heat"):
            assert same(a[key], b[key]), (key, a[key], b[key])


@pytest.mark.parametrize("T", [NAN, 0.0, -1.0])
def test_temperature_factors_follow_the_formulas(tmp_path, T):
    result = record(tmp_path, T)
    if math.isnan(T):
        assert math.isnan(result["susceptibility"]) and math.isnan(result["specific_heat"])
    elif T == 0.0:
        # N / 0 and 1 / 0 are infinite; a zero variance makes the product NaN.
        for key in ("susceptibility", "specific_heat"):
            assert math.isinf(result[key]) or math.isnan(result[key])
    else:
        # N / T < 0 flips the sign of the (non-negative) magnetization variance;
        # 1 / (N T T) stays positive.
        assert result["susceptibility"] <= 0.0 and result["specific_heat"] >= 0.0


def test_tiny_and_huge_temperatures_give_different_runs(tmp_path):
    # exp(-4/T) underflows to 0.0: only flips that lower or keep the energy are accepted,
    # and a lattice quenched from random spins goes down in energy. At a huge temperature
    # every flip is accepted and the energy stays near zero. (So the pairs above agree
    # because of the acceptance rule, not because the temperature is ignored.)
    cold = record(tmp_path, 1e-300, L=8, N_steps=50, equ_N=0)
    hot = record(tmp_path, 1e300, L=8, N_steps=50, equ_N=0)
    assert cold["mean_ene"] < -40.0 < hot["mean_ene"]

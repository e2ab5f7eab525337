"""The two run methods of Ising2D as Python sees them: positional arguments (and the
keyword-only wolff_equ_sweeps), the random stream they follow, the interpreter lock they
release, the read-outs of their results and the warning of a run that was not
equilibrated."""

import math
import sys
import threading
import time
import warnings

import pytest
from mpi4py import MPI  # noqa: F401  (initialises MPI for the sweep below)

from _ferrosim import Ising2D, run_parallel_metropolis
from ferrosim_testing.lattice_oracle import (
    WOLFF_EQUILIBRATION_CLUSTERS,
    hand_energy,
    initial_spins,
)

# A float is refused where an int is wanted, so the signatures say int.
INT = "int"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"


def neighbours(k, L):
    x, y = k % L, k // L
    return [y * L + (x + 1) % L, y * L + (x - 1) % L, ((y + 1) % L) * L + x, ((y - 1) % L) * L + x]


def metropolis(stream, spins, L, T, N_steps, equ_N):
    weights = [1.0, 1.0, 1.0, math.exp(-4 / T), math.exp(-8 / T)]
    for _ in range(equ_N + N_steps * L * L):
        k = stream.integer(L * L)
        dE = 2 * spins[k] * sum(spins[j] for j in neighbours(k, L))
        if weights[(dE + 8) // 4] > stream.real():
            spins[k] = -spins[k]
    return spins


def wolff_cluster(stream, spins, L, p):
    """One cluster flipped in place; returns its size."""
    seed_site = stream.integer(L * L)
    a = spins[seed_site]
    stack, visited = [seed_site], {seed_site}
    flipped = 0
    while stack:
        pos = stack.pop()
        spins[pos] = -a
        flipped += 1
        for nb in neighbours(pos, L):
            if nb not in visited and spins[nb] == a and p > stream.real():
                stack.append(nb)
                visited.add(nb)
    return flipped


def wolff(stream, spins, L, T, clusters, equ_sweeps=None):
    """200 + N_steps clusters (given as `clusters`), with equ_sweeps: after the 200, further
    clusters until they have flipped equ_sweeps * N spins."""
    p = 1.0 - math.exp(-2.0 / T)
    for _ in range(WOLFF_EQUILIBRATION_CLUSTERS):
        wolff_cluster(stream, spins, L, p)
    flipped = 0
    while equ_sweeps is not None and flipped < equ_sweeps * L * L:
        flipped += wolff_cluster(stream, spins, L, p)
    for _ in range(clusters - WOLFF_EQUILIBRATION_CLUSTERS):
        wolff_cluster(stream, spins, L, p)
    return spins


def fresh(L=4, seed=3):
    model = Ising2D(L, seed)
    model.initialize_spins()
    return model


def test_metropolis_accepts_positional_arguments_with_an_int_temperature():
    model = fresh(6)
    assert model.do_step_metropolis(2, 100, 10, 5) is None
    reference = fresh(6)
    reference.do_step_metropolis(2.0, 100, 10, 5)
    assert model.get_configuration() == reference.get_configuration()


@pytest.mark.parametrize(
    "method, args, names",
    [
        ("do_step_metropolis", (2.0, 3, 1, 1), ["T", "N_steps", "equ_N", "snapshot_interval"]),
        ("do_step_wolff", (2.0, 3, 1), ["T", "N_steps", "snapshot_interval"]),
    ],
)
def test_keywords_are_refused(method, args, names):
    model = fresh()
    before = model.get_configuration()
    for position, name in enumerate(names):
        positional = args[:position]
        keywords = {n: v for n, v in zip(names[position:], args[position:])}
        with pytest.raises(TypeError, match="incompatible function arguments"):
            getattr(model, method)(*positional, **keywords)
    for name in ["arg0", "self", "wolff_equ_sweeps"]:
        with pytest.raises(TypeError):
            getattr(model, method)(*args[1:], **{name: args[0]})
    assert model.get_configuration() == before


@pytest.mark.parametrize(
    "method, args",
    [
        ("do_step_metropolis", ("2.0", 1, 1, 1)),
        ("do_step_metropolis", (2.0, 1.0, 1, 1)),
        ("do_step_metropolis", (2.0, 1, 1)),
        ("do_step_metropolis", (2.0, 1, 1, 1, 1)),
        ("do_step_wolff", (2.0, 1)),
        ("do_step_wolff", (None, 1, 1)),
        ("do_step_wolff", (2.0, 2**31, 1)),
        ("do_step_wolff", (2.0, 1, 1, 3.0)),  # wolff_equ_sweeps is keyword only
    ],
)
def test_wrong_argument_types_and_counts_are_refused(method, args):
    with pytest.raises(TypeError):
        getattr(fresh(), method)(*args)


def test_signatures_show_the_names_and_registration_order():
    assert Ising2D.do_step_metropolis.__doc__.startswith(
        f"do_step_metropolis(self: _ferrosim.Ising2D, T: {FLOAT}, N_steps: {INT}, "
        f"equ_N: {INT}, snapshot_interval: {INT}, /) -> None"
    )
    assert Ising2D.do_step_wolff.__doc__.startswith(
        f"do_step_wolff(self: _ferrosim.Ising2D, T: {FLOAT}, N_steps: {INT}, "
        f"snapshot_interval: {INT}, /, *, wolff_equ_sweeps: {FLOAT} | None = None) -> None"
    )
    members = [name for name in vars(Ising2D) if not name.startswith("_")]
    assert members == [
        "initialize_spins",
        "compute_neighbors",
        "compute_energy",
        "magnetization",
        "do_step_metropolis",
        "do_step_wolff",
        "get_configuration",
        "results",
        "moments",
        "save_state",
        "load_state",
    ]


@pytest.mark.parametrize(
    "L, seed, T, N_steps, equ_N",
    [(1, 0, 2.0, 3, 2), (3, 7, 2.269, 3, 5), (4, 11, 1.5, 2, 0), (5, 4, 4.0, 2, 31)],
)
def test_metropolis_follows_the_stream(L, seed, T, N_steps, equ_N):
    model = Ising2D(L, seed)
    model.initialize_spins()
    model.do_step_metropolis(T, N_steps, equ_N, 0)
    spins = metropolis(*initial_spins(L, seed), L, T, N_steps, equ_N)
    assert model.get_configuration() == spins
    assert model.compute_energy() == hand_energy(spins, L)


@pytest.mark.parametrize(
    "L, seed, T, N_steps",
    [(1, 0, 2.0, 2), (2, 5, 2.269, 3), (4, 9, 2.269, 4), (5, 2, 1.2, 1), (6, 13, 5.0, 3)],
)
def test_wolff_follows_the_stream(L, seed, T, N_steps):
    model = Ising2D(L, seed)
    model.initialize_spins()
    model.do_step_wolff(T, N_steps, 0)
    clusters = WOLFF_EQUILIBRATION_CLUSTERS + N_steps
    assert model.get_configuration() == wolff(*initial_spins(L, seed), L, T, clusters)


def test_each_run_continues_the_stream_where_the_last_one_stopped():
    L, seed = 5, 8
    model = fresh(L, seed)
    stream, spins = initial_spins(L, seed)
    for kind, T, N_steps, equ_N in [
        ("m", 2.5, 2, 7),
        ("w", 2.269, 3, 0),
        ("m", 3.0, 1, 3),
        ("w", 4.0, 2, 0),
        ("m", 1e300, 1, 1),
    ]:
        if kind == "m":
            model.do_step_metropolis(T, N_steps, equ_N, 0)
            metropolis(stream, spins, L, T, N_steps, equ_N)
        else:
            model.do_step_wolff(T, N_steps, 0)
            wolff(stream, spins, L, T, WOLFF_EQUILIBRATION_CLUSTERS + N_steps)
        assert model.get_configuration() == spins


def test_runs_release_the_interpreter_lock():
    # A second thread spins and adds up its own CPU time while `inside` is set. The run
    # releases the lock, so the two threads share the machine's cores as the scheduler gives
    # them out, fairly whatever the load: the spinner gets CPU time comparable to the run's.
    # Were the lock held by the run, it could spin only in the few switch intervals around
    # the call (CPU time does not pass while a thread waits).
    inside = False
    spun_inside = 0.0
    stop = threading.Event()

    def spin():
        nonlocal spun_inside
        last = time.thread_time()
        while not stop.is_set():
            now = time.thread_time()
            if inside:
                spun_inside += now - last
            last = now

    model = fresh(64)
    steps = 2000
    while True:  # size the run by its own CPU time, not by the clock on the wall
        start = time.thread_time()
        model.do_step_metropolis(2.269, steps, 0, 0)
        if time.thread_time() - start > 0.5 or steps >= 10_000_000:
            break
        steps *= 4
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    thread = threading.Thread(target=spin)
    thread.start()
    try:
        inside = True
        start = time.thread_time()
        model.do_step_metropolis(2.269, steps, 0, 0)
        run_cpu = time.thread_time() - start
        inside = False
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert run_cpu > 0.3, "the run is too short to show anything"
    assert spun_inside > 0.25 * run_cpu, (spun_inside, run_cpu)


T_C = 2.0 / math.log(1.0 + math.sqrt(2.0))


@pytest.mark.parametrize(
    "L, seed, T, N_steps, sweeps",
    [(1, 0, 2.0, 2, 3.0), (4, 9, 2.269, 4, 2.5), (5, 2, 1.2, 1, 0.01), (6, 13, 5.0, 3, 7)],
)
def test_wolff_equilibration_sweeps_follow_the_stream(L, seed, T, N_steps, sweeps):
    model = Ising2D(L, seed)
    model.initialize_spins()
    model.do_step_wolff(T, N_steps, 0, wolff_equ_sweeps=sweeps)
    clusters = WOLFF_EQUILIBRATION_CLUSTERS + N_steps
    expected = wolff(*initial_spins(L, seed), L, T, clusters, equ_sweeps=sweeps)
    assert model.get_configuration() == expected
    assert model.compute_energy() == hand_energy(expected, L)
    # The further clusters moved the lattice away from where the 200 alone leave it.
    assert expected != wolff(*initial_spins(L, seed), L, T, clusters) or L == 1


def results_of_wolff(L, seed, T, N_steps, **keywords):
    model = Ising2D(L, seed)
    model.initialize_spins()
    model.do_step_wolff(T, N_steps, 0, **keywords)
    return model.get_configuration(), model.results(), model.moments()


def test_absent_none_and_zero_equilibration_sweeps_are_the_200_clusters_alone():
    plain = results_of_wolff(12, 4, 2.269, 80)
    assert results_of_wolff(12, 4, 2.269, 80, wolff_equ_sweeps=None) == plain
    assert results_of_wolff(12, 4, 2.269, 80, wolff_equ_sweeps=0) == plain
    assert results_of_wolff(12, 4, 2.269, 80, wolff_equ_sweeps=0.5) != plain


@pytest.mark.parametrize("value", [-1, -1e-300, math.nan, math.inf, 1.0000001e9])
def test_equilibration_sweeps_outside_their_range_are_value_errors(value):
    model = fresh(6)
    before = model.get_configuration()
    with pytest.raises(ValueError, match=r"wolff_equ_sweeps must be a number from 0 to 1e9"):
        model.do_step_wolff(2.0, 5, 1, wolff_equ_sweeps=value)
    assert model.get_configuration() == before
    with pytest.raises(TypeError):
        model.do_step_wolff(2.0, 5, 1, wolff_equ_sweeps="2")


def sweep_record(L, seed, T, N_steps, equ_N, use_wolff, tmp_path, **keywords):
    (record,) = run_parallel_metropolis(
        [T], L, N_steps, equ_N, 1, seed, str(tmp_path), use_wolff, False, **keywords
    )
    return record


@pytest.mark.parametrize(
    "L, seed, T, N_steps, equ_N, use_wolff, keywords",
    [
        (8, 3, 2.269, 300, 0, True, {}),
        (8, 3, 2.269, 300, 0, True, {"wolff_equ_sweeps": 2.5}),
        (7, 12, 2.5, 40, 500, False, {}),
        (16, 1, 1.8, 0, 0, True, {}),  # no measurement: NaN values, in both
    ],
)
def test_results_are_the_record_a_sweep_makes(
    tmp_path, L, seed, T, N_steps, equ_N, use_wolff, keywords, record_keys
):
    model = Ising2D(L, seed)
    model.initialize_spins()
    if use_wolff:
        model.do_step_wolff(T, N_steps, 1, **keywords)
    else:
        model.do_step_metropolis(T, N_steps, equ_N, 1)
    direct = model.results()
    record = sweep_record(L, seed, T, N_steps, equ_N, use_wolff, tmp_path, **keywords)
    assert list(direct) == record_keys
    # Bit for bit, NaN included: repr() tells -0.0 and NaN apart where == does not.
    assert repr(direct) == repr(record)
    assert [type(v) for v in direct.values()] == [type(v) for v in record.values()]


def test_moments_are_the_raw_means_behind_the_results():
    model = fresh(10, 5)
    model.do_step_metropolis(2.4, 200, 3000, 1)
    moments, results = model.moments(), model.results()
    assert list(moments) == [
        "mean_abs_m",
        "mean_m2",
        "mean_m4",
        "mean_E",
        "mean_E2",
        "mean_E4",
        "N_steps",
    ]
    assert moments["N_steps"] == 200 and type(moments["N_steps"]) is int
    N, T = 100, 2.4
    m1, m2, m4 = moments["mean_abs_m"], moments["mean_m2"], moments["mean_m4"]
    E1, E2, E4 = moments["mean_E"], moments["mean_E2"], moments["mean_E4"]
    assert 0 < m1 <= 1 and m1 * m1 <= m2 <= 1 and m2 * m2 <= m4 <= 1  # per site
    assert -2 * N <= E1 < 0 and E1 * E1 <= E2 and E2 * E2 <= E4  # lattice totals
    assert results["mean_mag"] == m1 and results["mean_ene"] == E1
    # The derived values follow from the moments by the documented formulas, to the bit.
    assert results["binder"] == 1.0 - m4 / ((3.0 * m2) * m2)
    assert results["susceptibility"] == (N / T) * (m2 - m1 * m1)
    assert results["specific_heat"] == (1.0 / ((N * T) * T)) * (E2 - E1 * E1)
    model.do_step_wolff(2.0, 7, 1)
    assert model.moments()["N_steps"] == 7 and model.results()["T"] == 2.0


def test_read_outs_before_any_run_raise():
    model = fresh(4)
    for read_out in (model.results, model.moments):
        with pytest.raises(RuntimeError, match=r"no run has finished on this lattice yet"):
            read_out()
    with pytest.raises(ValueError):  # a refused run is no run
        model.do_step_wolff(2.0, -1, 1)
    with pytest.raises(RuntimeError):
        model.results()


def unequilibrated_wolff_warnings(equ_sweeps):
    """The warnings of the long Wolff run at T_c on L = 128 that starts to measure after
    the 200 clusters alone, or after further equilibration sweeps."""
    model = fresh(128, 1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.do_step_wolff(T_C, 20000, 1, wolff_equ_sweeps=equ_sweeps)
    return [w for w in caught], model.results()["mean_ene"] / 128**2


def test_a_wolff_run_that_was_not_equilibrated_warns_and_an_equilibrated_one_does_not():
    # The exact energy per site of the 128 x 128 torus at T_c is -1.41908.
    caught, energy = unequilibrated_wolff_warnings(None)
    assert energy > -1.39  # far from it
    (warning,) = caught
    assert warning.category is RuntimeWarning
    text = str(warning.message)
    assert text.startswith("do_step_wolff: the mean energy per site of the first half")
    assert "standard errors" in text and "pass wolff_equ_sweeps" in text
    caught, energy = unequilibrated_wolff_warnings(20)
    assert caught == [] and abs(energy + 1.41908) < 0.005


def test_a_metropolis_run_from_a_random_start_warns_and_the_warning_changes_no_result():
    def run(equ_N):
        model = fresh(32, 1)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model.do_step_metropolis(1.5, 100, equ_N, 1)
        return [str(w.message) for w in caught], model.results()

    (text,), relaxing = run(0)
    assert text.startswith("do_step_metropolis: ") and "pass a larger equ_N" in text
    assert run(500 * 32 * 32)[0] == []
    # Under the "error" filter the warning is raised, after the run has finished.
    model = fresh(32, 1)
    with pytest.raises(RuntimeWarning):
        model.do_step_metropolis(1.5, 100, 0, 1)
    assert repr(model.results()) == repr(relaxing)


def test_runs_of_fewer_than_64_steps_are_not_judged():
    fresh(32, 1).do_step_metropolis(1.5, 63, 0, 1)  # relaxing, but too few steps to tell
    with pytest.warns(RuntimeWarning, match="differ by 10.4 standard errors"):
        fresh(32, 1).do_step_metropolis(1.5, 64, 0, 1)

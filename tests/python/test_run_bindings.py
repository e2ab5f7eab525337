"""The two run methods of Ising2D as Python sees them: positional arguments only, the
random stream they follow, and the interpreter lock they hold."""

import math
import sys
import threading
import time

import pytest

from _ferrosim import Ising2D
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


def wolff(stream, spins, L, T, clusters):
    p = 1.0 - math.exp(-2.0 / T)
    for _ in range(clusters):
        seed_site = stream.integer(L * L)
        a = spins[seed_site]
        stack, visited = [seed_site], {seed_site}
        while stack:
            pos = stack.pop()
            spins[pos] = -a
            for nb in neighbours(pos, L):
                if nb not in visited and spins[nb] == a and p > stream.real():
                    stack.append(nb)
                    visited.add(nb)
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
    for name in ["arg0", "self"]:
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
    ],
)
def test_wrong_argument_types_and_counts_are_refused(method, args):
    with pytest.raises(TypeError):
        getattr(fresh(), method)(*args)


def test_signatures_show_placeholder_names_and_registration_order():
    assert Ising2D.do_step_metropolis.__doc__.startswith(
        f"do_step_metropolis(self: _ferrosim.Ising2D, arg0: {FLOAT}, arg1: {INT}, arg2: {INT}, "
        f"arg3: {INT}) -> None"
    )
    assert Ising2D.do_step_wolff.__doc__.startswith(
        f"do_step_wolff(self: _ferrosim.Ising2D, arg0: {FLOAT}, arg1: {INT}, arg2: {INT}) -> None"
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

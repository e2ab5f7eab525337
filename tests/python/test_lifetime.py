"""Lattices, runs and sweeps made and dropped in loops, and a sweep beside a Python thread
that makes and drops lattices. Under LeakSanitizer (scripts/test_sanitizers.sh) whatever
native memory these loops lose fails the run; here the instances must die with their last
reference."""

import threading
import weakref

import pytest
from mpi4py import MPI  # noqa: F401  (initialises MPI for the sweep)

from _ferrosim import Ising2D, run_parallel_metropolis


def test_lattices_of_several_sizes_die_with_their_last_reference():
    refs = []
    for i in range(200):
        L = (1, 2, 7, 16, 33)[i % 5]
        model = Ising2D(L, i)
        model.initialize_spins()
        if i % 10 == 0:
            model.do_step_metropolis(2.0, 2, L * L, 1)
            model.do_step_wolff(2.0, 2, 1)
        assert len(model.get_configuration()) == L * L
        refs.append(weakref.ref(model))
    del model
    assert [r for r in refs if r() is not None] == []


def test_failed_constructions_in_a_loop():
    for L in [0, -1, 23171] * 50:
        with pytest.raises(ValueError):
            Ising2D(L)
    for _ in range(50):
        bare = Ising2D.__new__(Ising2D)
        with pytest.raises(ValueError):
            bare.__init__(0)
        bare.__init__(3)
        assert bare.compute_energy() == -18.0


def test_short_sweeps_in_a_loop(tmp_path):
    first = None
    for i in range(30):
        records = run_parallel_metropolis(
            [1.5, 2.5], 4 + i % 3, 5, 16, 1, 7, str(tmp_path), i % 2 == 1, i % 5 == 0
        )
        assert [r["T"] for r in records] == [1.5, 2.5]
        if i == 0:
            first = records
    assert run_parallel_metropolis([1.5, 2.5], 4, 5, 16, 1, 7, str(tmp_path), False, True) == first


def test_sweep_beside_a_thread_that_makes_and_drops_lattices(tmp_path):
    # The thread's lattices plan and destroy their FFTs while the sweep's workers do the
    # same; the records must not notice.
    args = ([1.5, 2.0, 2.5, 3.0], 8, 20, 64, 1, 3, str(tmp_path), False, False)
    alone = run_parallel_metropolis(*args)
    stop = threading.Event()
    made = 0
    errors = []

    def churn():
        nonlocal made
        try:
            while not stop.is_set():
                model = Ising2D(4 + made % 13, made)
                model.initialize_spins()
                del model
                made += 1
        except BaseException as error:  # reported below, in the test's thread
            errors.append(error)

    thread = threading.Thread(target=churn)
    thread.start()
    try:
        beside = [run_parallel_metropolis(*args) for _ in range(3)]
        wolff = run_parallel_metropolis(*args[:7], True, False)
    finally:
        stop.set()
        thread.join()
    assert errors == [] and made > 0
    assert all(records == alone for records in beside)
    assert wolff == run_parallel_metropolis(*args[:7], True, False)

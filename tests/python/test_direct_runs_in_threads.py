"""Direct runs work without the interpreter lock: lattices run side by side in Python
threads, and a call on a lattice in a run waits until the run has returned."""

import threading
import time

from _ferrosim import Ising2D


def state_after_runs(L, seed):
    m = Ising2D(L, seed)
    m.initialize_spins()
    m.do_step_metropolis(2.269, 30, 500, 1)
    m.do_step_wolff(2.269, 200, 1)
    return m.get_configuration(), m.compute_energy(), m.magnetization()


def test_lattices_run_in_threads_end_as_when_run_one_after_another():
    cases = [(L, seed) for L in (1, 2, 17, 64, 128) for seed in (1, 9)]
    alone = {case: state_after_runs(*case) for case in cases}
    side_by_side = {}

    def run(case):
        side_by_side[case] = state_after_runs(*case)

    threads = [threading.Thread(target=run, args=(case,)) for case in cases]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert side_by_side == alone


def test_a_call_from_another_thread_waits_for_the_run_on_its_lattice():
    # The run is sized by its own CPU time. Another thread reads the lattice over and over
    # meanwhile: each read comes before the run or waits until it has returned, so it sees
    # the state before or after it, never one from the middle.
    L = 64
    steps = 500
    while True:
        sizing = Ising2D(L, 5)
        sizing.initialize_spins()
        start = time.thread_time()
        sizing.do_step_metropolis(2.269, steps, 0, 0)
        if time.thread_time() - start > 0.2 or steps >= 10_000_000:
            break
        steps *= 4
    model = Ising2D(L, 5)
    model.initialize_spins()
    before = {"spins": model.get_configuration(), "energy": model.compute_energy()}
    seen = []
    done = threading.Event()

    def read_until_done():
        while not done.is_set():
            seen.append(("spins", model.get_configuration()))
            seen.append(("energy", model.compute_energy()))

    reader = threading.Thread(target=read_until_done)
    reader.start()
    try:
        model.do_step_metropolis(2.269, steps, 0, 0)
        after = {"spins": model.get_configuration(), "energy": model.compute_energy()}
    finally:
        done.set()
        reader.join()
    assert after != before
    assert all(value in (before[name], after[name]) for name, value in seen)

"""Faults a user meets with a lattice: pickling and copying it, Ctrl-C during a long run,
memory running out, step counts below zero, and a snapshot writer killed mid-sweep. Calls
that used to abort the interpreter run in child processes, so that a regression shows up as
a failed test rather than a dead test run."""

import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from _ferrosim import Ising2D
from ferrosim_testing.sanitizers import UNDER_SANITIZER

# The sanitizers reserve terabytes of shadow address space, so an address space limit
# leaves them no room.
# Generous hang guard for the child processes; none of them takes more than a few seconds.
HANG_GUARD = 120


def run_child(code, *args, **kwargs):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=HANG_GUARD,
        **kwargs,
    )


def energy_of(spins, L):
    s = np.array(spins).reshape(L, L)
    return -float(np.sum(s * np.roll(s, 1, 0)) + np.sum(s * np.roll(s, 1, 1)))


# Every way to ask for a pickled or copied form of a lattice, and the binding library's
# instance base reached through the class, by name: (name, expression on m).
REDUCTIONS = [(f"pickle protocol {p}", f"pickle.dumps(m, {p})") for p in range(6)] + [
    ("copy.copy", "copy.copy(m)"),
    ("copy.deepcopy", "copy.deepcopy(m)"),
    ("the reduction of object, protocol 0", "object.__reduce_ex__(m, 0)"),
    ("copyreg's reduction, protocol 1", "copyreg._reduce_ex(m, 1)"),
    ("the instance base called", "Ising2D.__mro__[1]()"),
    ("the class's __new__ on the instance base", "type(m).__new__(Ising2D.__mro__[1])"),
]


def test_pickling_and_copying_raise_type_error():
    child = run_child(
        """
        import copy, copyreg, json, pickle, sys
        from _ferrosim import Ising2D

        class Sub(Ising2D):
            pass

        cases = json.loads(sys.argv[1])
        outcomes = {}
        for cls in (Ising2D, Sub):
            m = cls(5, 3)
            m.initialize_spins()
            before = m.get_configuration()
            for name, expression in cases:
                try:
                    eval(expression)
                    outcome = "no exception"
                except Exception as error:
                    outcome = type(error).__name__
                assert m.get_configuration() == before
                outcomes[f"{cls.__name__}: {name}"] = outcome
        print(json.dumps(outcomes))
        """,
        json.dumps(REDUCTIONS),
    )
    assert child.returncode == 0, child.stderr
    outcomes = json.loads(child.stdout)
    assert outcomes == {key: "TypeError" for key in outcomes} and len(outcomes) == 2 * len(
        REDUCTIONS
    )


@pytest.mark.parametrize(
    "run, args",
    [
        ("do_step_metropolis", (2.0, -1, 10, 1)),
        ("do_step_metropolis", (2.0, -(2**31), 0, 0)),
        ("do_step_wolff", (2.0, -3, 1)),
    ],
)
def test_negative_step_count_raises_value_error_before_any_update(run, args):
    m = Ising2D(6, 2)
    m.initialize_spins()
    before = m.get_configuration()
    with pytest.raises(ValueError, match="N_steps must not be negative, got -"):
        getattr(m, run)(*args)
    assert m.get_configuration() == before


INTERRUPTED_RUN = """
    import signal, sys, time
    import numpy as np
    from _ferrosim import Ising2D

    # A job started in the background of a script inherits SIGINT ignored, and Python keeps
    # it so; what is tested is the run's own check for signals, so turn Ctrl-C back on.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    L = 64
    m = Ising2D(L, 3)
    m.initialize_spins()
    # Far too long to end by itself: hours of attempts or clusters.
    run = {"metropolis": lambda: m.do_step_metropolis(2.269, 2**31 - 1, 2**31 - 1, 1),
           "wolff": lambda: m.do_step_wolff(2.269, 2**31 - 1, 1)}[sys.argv[1]]
    try:
        print("ready", flush=True)  # inside: a signal that beats the run is still caught
        run()
    except KeyboardInterrupt:
        stopped = time.monotonic()
        spins = m.get_configuration()
        s = np.array(spins).reshape(L, L)
        energy = -float(np.sum(s * np.roll(s, 1, 0)) + np.sum(s * np.roll(s, 1, 1)))
        sound = set(spins) <= {-1, 1} and m.compute_energy() == energy
        # The lattice takes further runs.
        m.do_step_metropolis(2.269, 1, 10, 1)
        print("interrupted", stopped, sound, flush=True)
"""


@pytest.mark.parametrize("kind", ["metropolis", "wolff"])
def test_ctrl_c_stops_a_direct_run(kind):
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(INTERRUPTED_RUN), kind],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        time.sleep(0.3)  # into the run
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=HANG_GUARD)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, stderr
    word, _, sound = stdout.split()
    assert word == "interrupted" and sound == "True"


# Each operation under a scan of address space limits: it completes or raises MemoryError,
# never another error and never a crash, and the lattice stays sound.
MEMORY_SCAN = """
    import ctypes, resource, sys
    from _ferrosim import Ising2D

    # Blocks from 64 KiB on mapped on their own, and free heap given back before each limit,
    # so that the lattice-sized allocations meet the limit rather than old free space.
    libc = ctypes.CDLL(None)
    M_MMAP_THRESHOLD = -3
    libc.mallopt(M_MMAP_THRESHOLD, 64 << 10)

    def address_space():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * resource.getpagesize()

    L = 256
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    m = Ising2D(L, 1)
    m.initialize_spins()
    # The runs on a lattice made for each limit, so that they allocate their own parts.
    operations = {
        "get_configuration": lambda m: m.get_configuration(),
        "compute_energy": lambda m: m.compute_energy(),
        "metropolis": lambda m: m.do_step_metropolis(2.269, 2, 100, 1),
        "wolff": lambda m: m.do_step_wolff(2.269, 2, 1),
    }
    outcomes = {}
    for name, operation in operations.items():
        for extra in range(0, 1 << 20, 32 << 10):
            if name in ("metropolis", "wolff"):
                m = Ising2D(L, 1)
                m.initialize_spins()
            libc.malloc_trim(0)
            unlimited = (soft, hard)
            limited = (address_space() + extra, hard)
            try:
                resource.setrlimit(resource.RLIMIT_AS, limited)
                try:
                    operation(m)
                    outcome = "completed"
                finally:
                    resource.setrlimit(resource.RLIMIT_AS, unlimited)
            except MemoryError:
                outcome = "MemoryError"
            spins = m.get_configuration()
            assert set(spins) <= {-1, 1}, (name, extra)
            outcomes.setdefault(name, set()).add(outcome)
    print({name: sorted(found) for name, found in outcomes.items()})
"""


@pytest.mark.skipif(
    UNDER_SANITIZER, reason="the sanitizers need more address space than a limit leaves"
)
def test_out_of_memory_is_memory_error_everywhere():
    child = run_child(MEMORY_SCAN)
    assert child.returncode == 0, child.stderr
    outcomes = eval(child.stdout)
    # Each operation met both sides of its limit, and nothing but MemoryError on the way.
    for name in ["get_configuration", "wolff"]:
        assert outcomes[name] == ["MemoryError", "completed"], (name, outcomes)
    # A Metropolis run may allocate nothing that a limit could refuse: the lattice made
    # its measurement workspace when it was constructed.
    assert "completed" in outcomes["metropolis"], outcomes
    assert set(outcomes["metropolis"]) <= {"MemoryError", "completed"}, outcomes


KILLED_SWEEP = """
    import sys
    from mpi4py import MPI
    from _ferrosim import run_parallel_metropolis

    # Large snapshots at every step, far more steps than the sweep lives.
    run_parallel_metropolis([float(sys.argv[2])], 512, 10**6, 0, 1, 5, sys.argv[1], True, True)
"""


def test_killed_sweep_leaves_only_whole_snapshots(tmp_path):
    L = 512
    temperatures = [50.0, 51.0]
    folders = [tmp_path / f"L_{L}" / f"T_{T:.3f}" for T in temperatures]
    folders[0].mkdir(parents=True)
    precious = tmp_path / "precious.txt"
    precious.write_text("keep me")
    os.symlink(precious, folders[0] / "step_0.npy")
    delays = random.Random(3)
    for T, folder in zip(temperatures, folders):
        child = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(KILLED_SWEEP), str(tmp_path), str(T)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        try:
            deadline = time.monotonic() + HANG_GUARD
            # Until the sweep has written a few, then to a random moment of a step.
            while len(list(folder.glob("step_*.npy"))) < 3 and child.poll() is None:
                assert time.monotonic() < deadline, "no snapshot appeared"
                time.sleep(0.01)
            time.sleep(delays.uniform(0.0, 0.05))
        finally:
            child.kill()
            _, stderr = child.communicate()
        assert child.returncode == -signal.SIGKILL, stderr
        names = sorted(p.name for p in folder.glob("step_*.npy"))
        assert len(names) >= 3
        for name in names:
            a = np.load(folder / name)
            assert a.dtype == np.int32 and a.shape == (L, L) and set(np.unique(a)) <= {-1, 1}, (
                T,
                name,
            )
    assert precious.read_text() == "keep me"
    assert not (folders[0] / "step_0.npy").is_symlink()

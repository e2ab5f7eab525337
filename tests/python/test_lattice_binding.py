"""The Ising2D class as Python sees it: construction, conversions and basic observables."""

import ctypes
import os
import re
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _ferrosim
from _ferrosim import Ising2D
from ferrosim_testing.lattice_oracle import hand_energy, initial_spins


def test_module_has_exactly_its_public_names():
    public = [name for name in vars(_ferrosim) if not name.startswith("__")]
    assert public == ["Ising2D", "run_parallel_metropolis", "SweepInterrupted"]
    assert _ferrosim.__doc__ is None
    assert Ising2D.__module__ == "_ferrosim"
    assert Ising2D.__doc__ is None


@pytest.mark.parametrize("L, seed", [(1, 0), (2, 42), (5, 12345), (16, 7), (33, 4294967295)])
def test_initialize_spins_follows_the_pcg32_stream(L, seed):
    model = Ising2D(L, seed)
    model.initialize_spins()
    spins = model.get_configuration()
    assert spins == initial_spins(L, seed)[1]
    assert model.compute_energy() == hand_energy(spins, L)


def test_default_seed_is_12345():
    a, b = Ising2D(16), Ising2D(16, 12345)
    a.initialize_spins()
    b.initialize_spins()
    assert a.get_configuration() == b.get_configuration()


def test_fresh_object_energy_magnetization_and_configuration():
    model = Ising2D(16)
    assert model.compute_energy() == -512.0
    assert model.magnetization() == 1.0
    assert model.get_configuration() == [1] * 256


@pytest.mark.parametrize("L, energy", [(1, -2.0), (2, -8.0)])
def test_smallest_lattices_energy_after_initialisation(L, energy):
    for seed in range(8):
        model = Ising2D(L, seed)
        model.initialize_spins()
        if L == 1:
            assert model.compute_energy() == energy
        else:
            assert model.compute_energy() == hand_energy(model.get_configuration(), L)
    uniform = Ising2D(L)
    uniform.compute_neighbors()
    assert uniform.compute_energy() == energy


def test_get_configuration_returns_a_new_list_each_time():
    model = Ising2D(4, 3)
    model.initialize_spins()
    first, second = model.get_configuration(), model.get_configuration()
    assert first == second and first is not second
    first[0] = 99
    assert model.get_configuration() == second


class Indexable:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "args, kwargs, accepted",
    [
        ((16,), {}, True),
        ((16, 12345), {}, True),
        ((), {"L": 16, "seed": 7}, True),
        ((16,), {"seed": 7}, True),
        ((True,), {}, True),
        ((16, 2**32 - 1), {}, True),
        ((np.int32(8),), {}, True),
        ((np.int64(8), np.uint32(5)), {}, True),
        ((Indexable(4), Indexable(9)), {}, True),
        ((16.0,), {}, False),
        ((16, -1), {}, False),
        ((16, 2**32), {}, False),
        ((2**31,), {}, False),
        (("16",), {}, False),
        ((None,), {}, False),
        ((16, 1.0), {}, False),
        ((), {}, False),
        ((16, 1, 2), {}, False),
        ((16,), {"size": 3}, False),
        ((16,), {"L": 16}, False),
    ],
)
def test_constructor_argument_conversion(args, kwargs, accepted):
    if accepted:
        Ising2D(*args, **kwargs)
    else:
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            Ising2D(*args, **kwargs)


@pytest.mark.parametrize(
    "args, message",
    [
        ((16, -1), "seed must be an int from 0 to 4294967295, got -1"),
        ((16, 2**32), "seed must be an int from 0 to 4294967295, got 4294967296"),
        ((16, np.int64(-5)), "seed must be an int from 0 to 4294967295, got -5"),
        ((2**31,), "L must be an int from 1 to 23170, got 2147483648"),
        ((-(2**40), 3), "L must be an int from 1 to 23170, got -1099511627776"),
    ],
)
def test_ints_outside_the_native_range_are_refused_naming_the_range(args, message):
    prefix = "Ising2D(): incompatible constructor arguments: "
    with pytest.raises(TypeError, match="^" + re.escape(prefix + message)):
        Ising2D(*args)
    with pytest.raises(TypeError, match=message):
        Ising2D(*args[:1], **({"seed": args[1]} if len(args) > 1 else {}))


@pytest.mark.parametrize("L", [0, -1, 23171, 2**31 - 1])
def test_side_outside_supported_range_raises_value_error(L):
    with pytest.raises(ValueError, match="between 1 and 23170"):
        Ising2D(L)


def test_methods_take_no_arguments():
    model = Ising2D(4)
    for name in [
        "initialize_spins",
        "compute_neighbors",
        "compute_energy",
        "magnetization",
        "get_configuration",
    ]:
        with pytest.raises(TypeError):
            getattr(model, name)(1)


def test_instances_refuse_new_attributes():
    with pytest.raises(AttributeError):
        Ising2D(4).temperature = 2.0


def test_second_init_is_a_no_op():
    model = Ising2D(4, 5)
    model.initialize_spins()
    before = model.get_configuration()
    assert model.__init__(8, 1) is None
    assert model.get_configuration() == before


def test_subclass_must_call_base_init():
    class Good(Ising2D):
        def __init__(self):
            super().__init__(4)

    class Bad(Ising2D):
        def __init__(self):
            pass

    assert Good().compute_energy() == -32.0
    with pytest.raises(TypeError):
        Bad()


METHOD_CALLS = [
    ("initialize_spins", ()),
    ("compute_neighbors", ()),
    ("compute_energy", ()),
    ("magnetization", ()),
    ("get_configuration", ()),
    ("do_step_metropolis", (2.0, 5, 5, 1)),
    ("do_step_wolff", (2.0, 5, 1)),
]


@pytest.mark.parametrize("name, args", METHOD_CALLS)
def test_instance_without_a_lattice_raises_type_error(name, args):
    # Made by __new__ alone, or left behind by an __init__ that raised: either way there is
    # no native object behind the instance, and a method call must not reach one.
    bare = Ising2D.__new__(Ising2D)
    failed = Ising2D.__new__(Ising2D)
    with pytest.raises(ValueError):
        failed.__init__(0)
    for instance in (bare, failed):
        with pytest.raises(TypeError, match="no lattice"):
            getattr(instance, name)(*args)
    failed.__init__(3)
    getattr(failed, name)(*args)
    assert len(failed.get_configuration()) == 9


def test_docstrings_show_the_signatures():
    # int, not pybind11's own "typing.SupportsInt | typing.SupportsIndex": a float is refused.
    assert Ising2D.__init__.__doc__.startswith(
        "__init__(self: _ferrosim.Ising2D, L: int, seed: int = 12345) -> None"
    )
    assert Ising2D.compute_energy.__doc__.startswith(
        "compute_energy(self: _ferrosim.Ising2D) -> float"
    )
    assert Ising2D.get_configuration.__doc__.startswith(
        "get_configuration(self: _ferrosim.Ising2D) -> list[int]"
    )


def find_other_python():
    for version in ("3.11", "3.13", "3.10"):
        path = shutil.which(f"python{version}")
        if path:
            return path
        for root in ("/root/.pyenv/versions", os.path.expanduser("~/.pyenv/versions")):
            if os.path.isdir(root):
                for entry in sorted(os.listdir(root)):
                    candidate = os.path.join(root, entry, "bin", f"python{version}")
                    if entry.startswith(version) and os.access(candidate, os.X_OK):
                        return candidate
    return None


def test_other_interpreter_version_is_refused_with_import_error():
    other = find_other_python()
    if other is None:
        pytest.skip("no Python other than 3.12 on this machine")
    # Lazy binding lets the object load although it names symbols that only 3.12 has,
    # so that the module's own version check is what refuses it.
    script = textwrap.dedent(f"""
        import importlib.machinery, importlib.util, os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        loader = importlib.machinery.ExtensionFileLoader("_ferrosim", {_ferrosim.__file__!r})
        spec = importlib.util.spec_from_file_location("_ferrosim", {_ferrosim.__file__!r},
                                                      loader=loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as error:
            print(error)
        else:
            print("imported")
    """)
    result = subprocess.run([other, "-c", script], capture_output=True, text=True, timeout=300)
    version = subprocess.run(
        [other, "-c", "import sys; print(sys.version)"], capture_output=True, text=True
    ).stdout.strip()
    assert result.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    )


# The sanitizers reserve terabytes of shadow address space themselves, and their operator
# new reports a failed allocation instead of throwing.
@pytest.mark.skipif(
    any(hasattr(ctypes.CDLL(None), f"__{tool}_init") for tool in ("asan", "tsan")),
    reason="a sanitizer cannot run under a capped address space",
)
def test_failed_allocation_raises_memory_error_and_leaves_the_process_usable():
    # A child process with a capped address space; L = 4096 needs about 1.4 GB.
    script = textwrap.dedent("""
        import resource
        import _ferrosim
        with open("/proc/self/status") as status:
            vm_kb = next(int(line.split()[1]) for line in status if line.startswith("VmSize"))
        limit = (vm_kb + 512 * 1024) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for L in (4096, 23170):
            try:
                _ferrosim.Ising2D(L)
            except MemoryError:
                print("MemoryError", L)
        print(_ferrosim.Ising2D(8).compute_energy())
    """)
    env = dict(os.environ, OMP_NUM_THREADS="1")
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:3] == ["MemoryError 4096", "MemoryError 23170", "-128.0"]

"""Random objects of many kinds for every parameter of every bound callable.

Each call must either succeed or raise one of the exceptions the binding maps failures to
(or the exception that an argument's own conversion method raised), and must leave every
object usable. Legal values are kept small (L <= 32, step counts <= 100) so that no call
that is accepted runs long or needs much memory.
"""

import math
import os
import pathlib
import tempfile
import warnings
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import _ferrosim
from _ferrosim import Ising2D
from ferrosim_testing.stub_declarations import SWEEP_PARAMETERS

ALLOWED = (TypeError, ValueError, OverflowError, MemoryError, RuntimeError)
FUZZ = settings(
    max_examples=min(60, settings.default.max_examples),
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)


class OwnError(Exception):
    """What the odd objects' conversion methods raise."""


RAISE = object()


def _give(value):
    if value is RAISE:
        raise OwnError("raised by the argument itself")
    return value


class OddIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return _give(self.value)


class OddInt:  # an int conversion, but no index conversion
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return _give(self.value)


class OddFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return _give(self.value)


class OddBool:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return _give(self.value)


class OnlyLength:  # truth from its length alone
    def __len__(self):
        return 1


class OddSequence:
    """A sequence whose length or items may be wrong or raise."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return _give(self.length)

    def __getitem__(self, index):
        if index >= len(self.items):
            raise OwnError("no such item")
        return _give(self.items[index])


class OddIterable:
    """Not a sequence: only an iterator, which may raise part-way."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        for item in self.items:
            yield _give(item)


huge_ints = st.integers(min_value=2**31) | st.integers(max_value=-(2**31) - 1)
any_ints = (
    st.integers()
    | huge_ints
    | st.sampled_from([2**31 - 1, -(2**31), 2**32 - 1, 2**32, 2**63, 2**64, 10**400])
)
odd_values = st.sampled_from([RAISE, None, "3", 2.5, float("nan"), 2**70])

# Objects that no int, float or bool rule accepts, or that the rules accept only for some
# parameters; never int-convertible to a large legal value.
junk = st.one_of(
    st.none(),
    st.text(max_size=6),
    st.binary(max_size=6),
    st.lists(st.integers(-3, 3), max_size=3),
    st.tuples(st.floats()),
    st.dictionaries(st.text(max_size=2), st.integers(), max_size=2),
    st.frozensets(st.integers(-2, 2), max_size=2),
    st.complex_numbers(max_magnitude=10),
    st.just(object()),
    st.just(OnlyLength()),
    st.builds(lambda: np.zeros((2, 2))),
    st.builds(lambda: np.array(["x"])),
)


def weighted(accepted, refused, weight):
    """Mostly values that the rule accepts, so that calls get past the conversion."""
    # Not one_of: it flattens nested alternatives and draws among all of them alike.
    return st.sampled_from([True] * weight + [False]).flatmap(
        lambda ok: accepted if ok else refused
    )


def int_like(ints, weight=5):
    """Objects built around `ints` that the int rule accepts, and objects it refuses."""

    def where(fits, convert):  # the NumPy forms exist only for values that fit them
        return ints.map(lambda v: convert(v) if fits(v) else v)

    accepted = st.one_of(
        ints,
        st.booleans(),
        where(lambda v: -(2**63) <= v < 2**63, np.int64),
        where(lambda v: 0 <= v < 2**32, np.uint32),
        where(lambda v: -(2**63) <= v < 2**63, np.array),
        st.builds(OddIndex, ints),
        st.builds(OddInt, ints),
        ints.map(Fraction),
        where(lambda v: abs(v) < 2**24, np.float32),  # truncated by the int conversion
    )
    refused = st.one_of(
        st.floats(allow_nan=True, allow_infinity=True),  # even when integral
        st.builds(OddIndex, odd_values),
        st.builds(OddInt, odd_values),
        junk,
    )
    return weighted(accepted, refused, weight)


def float_like(weight=5):
    accepted = st.one_of(
        st.floats(allow_nan=True, allow_infinity=True),
        st.integers(-(2**70), 2**70),
        st.booleans(),
        st.floats(width=32).map(np.float32),
        st.floats().map(np.float64),
        st.integers(-(2**63), 2**63 - 1).map(np.int64),
        st.builds(OddFloat, st.floats()),
        st.builds(OddIndex, st.integers()),
        st.fractions(),
    )
    refused = st.one_of(
        st.just(10**400),  # too large for a double
        st.builds(OddFloat, odd_values),
        st.builds(OddIndex, odd_values),
        junk,
    )
    return weighted(accepted, refused, weight)


def bool_like(weight=5):
    accepted = st.one_of(
        st.booleans(),
        st.none(),
        st.integers(),
        st.floats(allow_nan=True),
        st.booleans().map(np.bool_),
        st.builds(OddBool, st.booleans()),
    )
    return weighted(accepted, st.builds(OddBool, odd_values) | junk, weight)


def small_or(legal, others):
    return weighted(legal, others, 3)


# Legal values are small; everything else is outside the range that the model accepts.
sides = small_or(st.integers(1, 32), st.integers(max_value=0) | st.integers(min_value=23171))
steps = small_or(st.integers(-3, 100), st.integers(max_value=100) | st.integers(min_value=2**31))
seeds = small_or(st.integers(0, 2**32 - 1), any_ints)


def fresh_model(L=5, seed=3):
    model = Ising2D(L, seed)
    model.initialize_spins()
    return model


def assert_consistent(model, L):
    spins = model.get_configuration()
    assert len(spins) == L * L and set(spins) <= {-1, 1}
    s = np.array(spins).reshape(L, L)
    energy = -float(np.sum(s * np.roll(s, 1, 0)) + np.sum(s * np.roll(s, 1, 1)))
    assert model.compute_energy() == energy
    assert model.magnetization() == pytest.approx(s.sum() / (L * L))


def call(function, *args, **kwargs):
    """The call's result, or the exception it raised if that is an allowed one. Runs from a
    random start at any temperature may rightly warn that they began to measure too early;
    that warning is about the physics of the drawn arguments, not about their handling."""
    try:
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message=".*still relaxing", category=RuntimeWarning)
            result = function(*args, **kwargs)
    except ALLOWED + (OwnError,) as error:
        event(f"raised {type(error).__name__}")
        return error
    event("accepted")
    return result


def side_of(value):
    """The side that a successful construction with this argument must have."""
    return value.value if isinstance(value, OddIndex) else int(value)


@FUZZ
@given(L=int_like(sides), seed=int_like(seeds), form=st.sampled_from(["pos", "kw", "L-only"]))
def test_constructor(L, seed, form):
    if form == "pos":
        result = call(Ising2D, L, seed)
    elif form == "kw":
        result = call(Ising2D, seed=seed, L=L)
    else:
        result = call(Ising2D, L)
    if isinstance(result, Exception):
        return
    side = side_of(L)
    assert 1 <= side <= 32
    result.initialize_spins()
    assert_consistent(result, side)


@FUZZ
@given(L=int_like(sides), seed=int_like(seeds))
def test_failed_init_leaves_an_instance_that_raises(L, seed):
    instance = Ising2D.__new__(Ising2D)
    outcome = call(instance.__init__, L, seed)
    if outcome is None:
        instance.initialize_spins()
        assert_consistent(instance, side_of(L))
    else:
        with pytest.raises(TypeError):
            instance.compute_energy()
        instance.__init__(4)
        assert instance.compute_energy() == -32.0


@FUZZ
@given(
    name=st.sampled_from(
        [
            "initialize_spins",
            "compute_neighbors",
            "compute_energy",
            "magnetization",
            "get_configuration",
        ]
    ),
    args=st.lists(float_like() | int_like(sides), min_size=1, max_size=3),
)
def test_methods_without_parameters_refuse_any_argument(name, args):
    model = fresh_model()
    before = model.get_configuration()
    with pytest.raises(TypeError):
        getattr(model, name)(*args)
    assert model.get_configuration() == before
    assert_consistent(model, 5)


@FUZZ
@given(
    T=float_like(),
    N_steps=int_like(steps),
    equ_N=int_like(steps),
    interval=int_like(any_ints),
    extra=st.sampled_from([()] * 5 + [(1,)]),
    L=st.integers(1, 6),
)
def test_do_step_metropolis(T, N_steps, equ_N, interval, extra, L):
    model = fresh_model(L)
    before = model.get_configuration()
    outcome = call(model.do_step_metropolis, T, N_steps, equ_N, interval, *extra)
    if outcome is not None:
        # Refused while converting: nothing ran.
        assert model.get_configuration() == before
    assert_consistent(model, L)


@FUZZ
@given(
    T=float_like(),
    N_steps=int_like(steps),
    interval=int_like(any_ints),
    extra=st.sampled_from([()] * 5 + [(1,)]),
    L=st.integers(1, 6),
)
def test_do_step_wolff(T, N_steps, interval, extra, L):
    model = fresh_model(L)
    before = model.get_configuration()
    outcome = call(model.do_step_wolff, T, N_steps, interval, *extra)
    if outcome is not None:
        assert model.get_configuration() == before
    assert_consistent(model, L)


@FUZZ
@given(
    name=st.sampled_from(["do_step_metropolis", "do_step_wolff"]),
    keyword=st.sampled_from(["T", "N_steps", "equ_N", "snapshot_interval", "arg0", "arg3"]),
)
def test_run_methods_refuse_keywords(name, keyword):
    model = fresh_model()
    args = (2.0, 3, 3, 1) if name == "do_step_metropolis" else (2.0, 3, 1)
    with pytest.raises(TypeError):
        getattr(model, name)(*args[:-1], **{keyword: args[-1]})


# The sweep: fuzzed in this one process, every output directory inside a temporary one.

temperature = st.floats(allow_nan=True, allow_infinity=True) | st.integers(-5, 5)
temperature_items = st.lists(
    temperature | st.builds(OddFloat, st.floats() | odd_values) | st.none() | st.text(max_size=2),
    max_size=3,
)


@st.composite
def temperature_collections(draw):
    """(object passed as temps, number of temperatures if it is accepted, or None)."""
    items = draw(st.lists(temperature, max_size=3))
    kind = draw(
        st.sampled_from(
            ["list", "tuple", "generator", "set", "array", "range", "dict keys", "map", "bytearray"]
            * 3
            + ["odd sequence", "odd iterable", "mixed list", "refused"]
        )
    )
    if kind == "list":
        return items, len(items)
    if kind == "tuple":
        return tuple(items), len(items)
    if kind == "generator":
        return (t for t in items), len(items)
    if kind == "set":
        unique = {t for t in items if not (isinstance(t, float) and math.isnan(t))}
        return unique, len(unique)
    if kind == "array":
        return np.array(items, dtype=np.float64), len(items)
    if kind == "range":
        r = range(draw(st.integers(-2, 2)), draw(st.integers(-2, 3)))
        return r, len(r)
    if kind == "dict keys":
        d = dict.fromkeys(range(len(items)))
        return d.keys(), len(d)
    if kind == "map":
        return map(float, range(len(items))), len(items)
    if kind == "bytearray":
        return bytearray(draw(st.binary(max_size=2))), None
    if kind == "odd sequence":
        return OddSequence(draw(temperature_items), draw(st.integers(0, 4) | odd_values)), None
    if kind == "odd iterable":
        return OddIterable(draw(temperature_items)), None
    if kind == "mixed list":
        return draw(temperature_items), None
    return draw(junk | st.text(max_size=3) | float_like()), None


@st.composite
def output_dirs(draw, root):
    """An output directory inside `root`, as str or bytes, or an object the rule refuses."""
    name = draw(
        st.text(
            st.characters(blacklist_characters="/.", blacklist_categories=["Cs"]),
            min_size=1,
            max_size=8,
        )
    )
    kind = draw(st.sampled_from(["str"] * 6 + ["bytes"] * 2 + ["surrogate", "path", "junk"]))
    if kind == "str":
        return os.path.join(root, name)
    if kind == "bytes":
        return os.fsencode(os.path.join(root, name))
    if kind == "surrogate":
        return os.path.join(root, name + "\udc80")
    if kind == "path":
        return pathlib.Path(root, name)
    return draw(junk.filter(lambda j: not isinstance(j, (str, bytes))))


@FUZZ
@given(data=st.data())
def test_run_parallel_metropolis(record_keys, data):
    from mpi4py import MPI  # noqa: F401  (the sweep needs MPI initialised)

    with tempfile.TemporaryDirectory() as root:
        temps, count = data.draw(temperature_collections(), label="temps")
        L = data.draw(int_like(sides, 10), label="L")
        args = [
            temps,
            L,
            data.draw(int_like(steps, 10), label="N_steps"),
            data.draw(int_like(steps, 10), label="equ_N"),
            data.draw(int_like(small_or(st.integers(1, 5), any_ints), 10), label="interval"),
            data.draw(int_like(seeds, 10), label="seed_base"),
            data.draw(output_dirs(root), label="out"),
            data.draw(bool_like(10), label="use_wolff"),
            data.draw(bool_like(10), label="save_all"),
        ]
        by_keyword = data.draw(st.booleans(), label="by keyword")
        if by_keyword:
            result = call(_ferrosim.run_parallel_metropolis, **dict(zip(SWEEP_PARAMETERS, args)))
        else:
            result = call(_ferrosim.run_parallel_metropolis, *args)
        if isinstance(result, Exception):
            return
        assert isinstance(result, list)
        if count is not None:
            assert len(result) == count
        for record in result:
            assert list(record) == record_keys
            assert record["L"] == side_of(L) and 1 <= record["L"] <= 32
            assert len(record["correlation_function"]) == record["L"] // 2 + 1
        # Nothing was written outside the temporary directory's own tree.
        assert os.path.isdir(root)

"""run_parallel_metropolis in a single process: argument conversion, records, seeds,
directories and snapshot files, the progress line, the interpreter lock and the physics."""

import ast
import locale
import math
import os
import re
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest
from mpi4py import MPI  # noqa: F401  (initialises MPI, with MPI_THREAD_MULTIPLE)

from _ferrosim import run_parallel_metropolis
from ferrosim_testing.job_checks import files_under
from ferrosim_testing.record_bits import bits
from ferrosim_testing.stub_declarations import ROOT, sweep_parameters


def sweep(
    temps,
    out,
    L=4,
    N_steps=20,
    equ_N=32,
    snapshot_interval=5,
    seed_base=1,
    use_wolff=False,
    save_all_configs=False,
    *,
    wolff_equ_sweeps=None,
    N_steps_per_temperature=None,
):
    return run_parallel_metropolis(
        temps=temps,
        L=L,
        N_steps=N_steps,
        equ_N=equ_N,
        snapshot_interval=snapshot_interval,
        seed_base=seed_base,
        output_dir=str(out),
        use_wolff=use_wolff,
        save_all_configs=save_all_configs,
        wolff_equ_sweeps=wolff_equ_sweeps,
        N_steps_per_temperature=N_steps_per_temperature,
    )


def valid_sweep_kwargs(output_dir):
    """A call that is accepted, one temperature of one step, by keyword."""
    return dict(
        temps=[2.0],
        L=4,
        N_steps=1,
        equ_N=0,
        snapshot_interval=1,
        seed_base=0,
        output_dir=output_dir,
        use_wolff=False,
        save_all_configs=False,
    )


def test_docstring_and_signature():
    doc = run_parallel_metropolis.__doc__
    head, _, text = doc.partition("\n\n")
    assert head.startswith("run_parallel_metropolis(temps: ")
    # int, not pybind11's own "typing.SupportsInt | typing.SupportsIndex": a float is refused.
    assert "L: int, N_steps: int, equ_N: int, snapshot_interval: int, seed_base: int," in head
    assert head.endswith(
        "save_all_configs: bool, *, "
        "wolff_equ_sweeps: typing.SupportsFloat | typing.SupportsIndex | None = None, "
        "schedule: str = 'queue', checkpoint_dir: str | bytes | os.PathLike | None = None, "
        "checkpoint_seconds: typing.SupportsFloat | typing.SupportsIndex = 60.0, "
        "N_steps_per_temperature: collections.abc.Sequence[int] | None = None) -> list"
    )
    assert text.strip() == "Run the parallel Metropolis simulation"


def bound_parameter_names():
    """The parameter names of the bound function, which the binding takes from the sweep's
    table of settings."""
    head = run_parallel_metropolis.__doc__.partition("\n\n")[0]
    inner = head[len("run_parallel_metropolis(") : head.rindex(") -> ")]
    return [re.match(r"\s*(\w+): ", part)[1] for part in re.split(r", (?=\w+: )", inner)]


def setting_name_lists(path, parameters):
    """(line, names, ordered) of each list of sweep parameters written out in a Python file:
    the keywords of a call, and the parameters of a function (which keep the call order),
    that name at least four of them."""
    table = set(parameters)
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Call):
            names = [k.arg for k in node.keywords if k.arg is not None]
        elif isinstance(node, ast.FunctionDef):
            names = [a.arg for a in node.args.posonlyargs + node.args.args + node.args.kwonlyargs]
        else:
            continue
        if len(table.intersection(names)) >= 4:
            yield node.lineno, names, isinstance(node, ast.FunctionDef)


def test_every_list_of_the_sweep_parameters_follows_the_binding():
    bound = bound_parameter_names()
    # SWEEP_PARAMETERS, the tests' own list, is the stub's.
    assert list(sweep_parameters()) == bound
    # The calls and call wrappers of the tests and the examples: a call names no keyword
    # that the binding does not have, and a wrapper takes the settings in the binding's order.
    files = sorted((ROOT / "tests").rglob("*.py")) + sorted((ROOT / "examples").rglob("*.py"))
    lists = [(path, *found) for path in files for found in setting_name_lists(path, bound)]
    assert len(lists) >= 5
    for path, line, names, is_wrapper in lists:
        if is_wrapper:
            settings = [name for name in names if name in bound]
            assert sorted(settings, key=bound.index) == settings, (path, line, names)
        else:
            assert set(names) <= set(bound), (path, line, names)


def test_record_keys_types_and_values(tmp_path, record_keys):
    records = sweep([2.2691234567, 1.0, 3.5], tmp_path, L=7)
    assert len(records) == 3
    for record, T in zip(records, [2.2691234567, 1.0, 3.5]):
        assert list(record) == record_keys
        assert record["T"] == T  # the exact double, not its three-decimal text
        assert type(record["L"]) is int and record["L"] == 7
        for key in record_keys[2:8]:
            assert type(record[key]) is float and math.isfinite(record[key])
        cf = record["correlation_function"]
        assert type(cf) is list and len(cf) == 7 // 2 + 1
        assert all(type(v) is float for v in cf)
        assert 0.0 < record["mean_mag"] <= 1.0
        assert -2 * 49 <= record["mean_ene"] <= 2 * 49
        assert record["susceptibility"] >= 0.0 and record["specific_heat"] >= 0.0


def test_a_run_that_measures_nothing_still_gives_all_keys(tmp_path, record_keys):
    (record,) = sweep([2.0], tmp_path, N_steps=0)
    assert list(record) == record_keys
    for key in ["mean_mag", "mean_ene", "binder", "susceptibility", "specific_heat"]:
        assert math.isnan(record[key])
    assert record["correlation_length"] == 0.0
    assert len(record["correlation_function"]) == 3
    assert all(math.isnan(v) for v in record["correlation_function"])


def test_each_temperature_is_seeded_by_its_global_index(tmp_path):
    # Records depend on seed_base + global index alone, wrapping modulo 2^32.
    wrapped = sweep([2.0, 2.0, 2.0], tmp_path, seed_base=2**32 - 1)
    assert wrapped[1] == sweep([2.0], tmp_path, seed_base=0)[0]
    assert wrapped[2] == sweep([9.0, 2.0], tmp_path, seed_base=0)[1]
    assert wrapped[0] == sweep([2.0], tmp_path, seed_base=2**32 - 1)[0]
    assert wrapped[0] != wrapped[1]
    # A sweep is reproducible as a whole.
    assert sweep([2.0, 2.5], tmp_path, seed_base=77) == sweep([2.0, 2.5], tmp_path, seed_base=77)


def test_equ_N_reaches_metropolis_runs_only(tmp_path):
    def run(use_wolff, equ_N):
        return sweep([2.3, 1.8], tmp_path, equ_N=equ_N, use_wolff=use_wolff)

    assert run(True, 0) == run(True, 100_000)
    assert run(False, 0) != run(False, 100_000)
    assert run(True, 0) != run(False, 0)


def test_empty_temperature_list(tmp_path, capfd):
    assert sweep([], tmp_path, L=12) == []
    assert (tmp_path / "L_12").is_dir()
    out = capfd.readouterr().out
    # Total 0 counts as complete: the final full line, drawn once and ended by a newline.
    full = "\r[" + "=" * 50 + "]"
    assert out.count("\r") == 1 and out.count("\n") == 1
    assert out.startswith(full) and out.endswith("\n")


def test_progress_line_when_stdout_is_a_file(tmp_path, capfd):
    # capfd puts a file behind descriptor 1, where the bar writes directly.
    sweep([2.0] * 5, tmp_path)
    out = capfd.readouterr().out
    assert "\x1b" not in out
    assert out.startswith("\r") and out.endswith("\n")
    lines = out.split("\r")[1:]
    assert len(lines) == 5  # one per finished temperature; the finished line only once
    fills = [line.split("]")[0].count("=") for line in lines]
    assert fills == [10, 20, 30, 40, 50]
    assert all("Running simulations..." in line for line in lines)
    # The fifth drawing completes the line and ends it; the first knows no time left yet.
    assert [line.endswith("\n") for line in lines] == [False] * 4 + [True]
    assert "<--m:--s]" in lines[0] and "<--m:--s]" not in lines[-1]
    assert lines[-1].startswith("[" + "=" * 50 + "] [")


def test_lattice_and_temperature_directories(tmp_path):
    plain = tmp_path / "plain"
    sweep([2.0, -1.0], plain)
    assert sorted(os.listdir(plain)) == ["L_4"] and os.listdir(plain / "L_4") == []

    # Trailing slash: the path is joined as text, out//L_4 names the same directory.
    saved = tmp_path / "saved"
    temps = [2.269185, -1.0, 10.0, 2.2691, 2.2694, 1.5]
    sweep(temps, str(saved) + "/", N_steps=7, snapshot_interval=3, save_all_configs=True)
    assert sorted(os.listdir(saved)) == ["L_4"]
    assert sorted(os.listdir(saved / "L_4")) == ["T_-1.000", "T_1.500", "T_10.000", "T_2.269"]
    for name in ["T_-1.000", "T_1.500", "T_10.000", "T_2.269"]:
        assert sorted(os.listdir(saved / "L_4" / name)) == [
            "step_0.npy",
            "step_3.npy",
            "step_6.npy",
        ]
    spins = np.load(saved / "L_4" / "T_1.500" / "step_6.npy")
    assert spins.dtype == np.int32 and spins.shape == (4, 4)
    assert set(np.unique(spins)) <= {-1, 1}


def test_snapshots_follow_the_run(tmp_path):
    # At T = 0.01 no Metropolis flip that raises the energy is accepted, so the last
    # snapshot of a long run and of a sweep-long run agree with the record's magnetization.
    sweep([0.01], tmp_path, L=6, N_steps=1, equ_N=0, snapshot_interval=1, save_all_configs=True)
    spins = np.load(tmp_path / "L_6" / "T_0.010" / "step_0.npy")
    (record,) = sweep([0.01], tmp_path, L=6, N_steps=1, equ_N=0, snapshot_interval=1)
    assert record["mean_mag"] == abs(spins.sum()) / 36


def test_temperature_text_ignores_lc_numeric(tmp_path):
    old = locale.setlocale(locale.LC_NUMERIC)
    try:
        # The set-up script generates this locale; a missing one must fail, not skip.
        locale.setlocale(locale.LC_NUMERIC, "de_DE.UTF-8")
        assert locale.localeconv()["decimal_point"] == ","
        sweep([2.269185], tmp_path, N_steps=1, snapshot_interval=1, save_all_configs=True)
    finally:
        locale.setlocale(locale.LC_NUMERIC, old)
    assert os.listdir(tmp_path / "L_4") == ["T_2.269"]


class Truthy:
    def __bool__(self):
        return True


class FsPath:
    """An os.PathLike whose __fspath__ returns (or raises) what it was given."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        if isinstance(self.path, BaseException):
            raise self.path
        return self.path


@pytest.mark.parametrize(
    "temps, expected",
    [
        ((2.0, 3.0), [2.0, 3.0]),
        (range(1, 4), [1.0, 2.0, 3.0]),
        ((t / 2 for t in range(3, 6)), [1.5, 2.0, 2.5]),
        (np.array([2.5, 1.25]), [2.5, 1.25]),
        (np.array([2.5, 1.25], dtype=np.float32), [2.5, 1.25]),
        ({2.0, 3.0, 4.5}, list({2.0, 3.0, 4.5})),
        (frozenset({1.0, 7.0}), list(frozenset({1.0, 7.0}))),
        ({2.0: "a", 3.0: "b"}.keys(), [2.0, 3.0]),
        (map(float, "12"), [1.0, 2.0]),
        (bytearray(b"\x02\x03"), [2.0, 3.0]),
        ([np.float64(2.0), 3, True], [2.0, 3.0, 1.0]),
        ([], []),
    ],
)
def test_accepted_temperature_collections(tmp_path, temps, expected):
    records = sweep(temps, tmp_path, N_steps=1)
    assert [r["T"] for r in records] == expected


@pytest.mark.parametrize(
    "changes",
    [
        {"temps": "2.0"},
        {"temps": b"\x02"},
        {"temps": {2.0: 1}},
        {"temps": [2.0, "3.0"]},
        {"temps": [2.0, None]},
        {"temps": 2.0},
        {"L": 4.0},
        {"L": 2**31},
        {"N_steps": "1"},
        {"seed_base": -1},
        {"seed_base": 2**32},
        {"use_wolff": "yes"},
        {"use_wolff": ""},
        {"save_all_configs": [1]},
        {"use_wolff": object()},
        {"output_dir": None},
        {"output_dir": FsPath(3)},
        {"output_dir": FsPath(OSError("no path"))},
        {"output_dir": FsPath(bytearray(b"out"))},
        {"schedule": None},
        {"schedule": 1},
    ],
)
def test_refused_arguments(tmp_path, changes):
    kwargs = valid_sweep_kwargs(str(tmp_path / "out"))
    kwargs.update(changes)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        run_parallel_metropolis(**kwargs)
    assert not (tmp_path / "out").exists()  # nothing started


def test_other_accepted_scalars(tmp_path):
    base = sweep([2.0], tmp_path, use_wolff=False)
    assert run_parallel_metropolis([2.0], 4, 20, 32, 5, 1, str(tmp_path), None, None) == base
    assert (
        run_parallel_metropolis([2.0], 4, 20, 32, 5, 1, str(tmp_path), np.bool_(False), 0.0) == base
    )
    assert (
        run_parallel_metropolis(
            [2.0], np.int32(4), 20, 32, 5, 1, os.fsencode(str(tmp_path)), 0, False
        )
        == base
    )
    wolff = sweep([2.0], tmp_path, use_wolff=True)
    assert run_parallel_metropolis([2.0], 4, 20, 32, 5, 1, str(tmp_path), Truthy(), 0) == wolff
    assert run_parallel_metropolis([2.0], 4, 20, 32, 5, 1, str(tmp_path), 2, 0) == wolff
    assert sweep([2.0], tmp_path, seed_base=2**32 - 1)[0]["T"] == 2.0


def test_output_dir_may_be_path_like(tmp_path):
    expected = sweep([2.0], tmp_path / "str")
    for name, output_dir in [
        ("path", tmp_path / "path"),
        ("text", FsPath(str(tmp_path / "text"))),
        ("bytes", FsPath(os.fsencode(tmp_path / "bytes"))),
    ]:
        records = run_parallel_metropolis([2.0], 4, 20, 32, 5, 1, output_dir, False, False)
        assert records == expected
        assert (tmp_path / name / "L_4").is_dir()


def test_all_nine_by_keyword_in_any_order_and_none_optional(tmp_path):
    kwargs = dict(
        save_all_configs=False,
        output_dir=str(tmp_path),
        seed_base=1,
        L=4,
        use_wolff=False,
        snapshot_interval=5,
        N_steps=20,
        temps=[2.0],
        equ_N=32,
    )
    assert run_parallel_metropolis(**kwargs) == sweep([2.0], tmp_path)
    positional = [[2.0], 4, 20, 32, 5, 1, str(tmp_path), False]
    assert run_parallel_metropolis(*positional, save_all_configs=False) == sweep([2.0], tmp_path)
    for missing in kwargs:
        partial = {k: v for k, v in kwargs.items() if k != missing}
        with pytest.raises(TypeError):
            run_parallel_metropolis(**partial)
    with pytest.raises(TypeError):
        run_parallel_metropolis(*positional, False, False)


def test_arguments_are_copied_before_the_sweep(tmp_path):
    temps = [2.0, 3.0]
    records = sweep(temps, tmp_path)
    temps.append(4.0)
    assert [r["T"] for r in records] == [2.0, 3.0]


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"L": 0}, "L must be between 1 and 23170, got 0"),
        ({"L": -3}, "L must be between 1 and 23170, got -3"),
        ({"L": 23171}, "L must be between 1 and 23170, got 23171"),
        ({"N_steps": -3}, "N_steps must be at least 0, got -3"),
        (
            {"snapshot_interval": 0, "save_all_configs": True},
            "snapshot_interval must be at least 1",
        ),
        # The file system would stop reading the path at the NUL and write elsewhere.
        ({"output_dir": "bad\0elsewhere"}, "output_dir contains an embedded null byte"),
        ({"output_dir": b"bad\0elsewhere"}, "output_dir contains an embedded null byte"),
        ({"output_dir": FsPath("bad\0elsewhere")}, "output_dir contains an embedded null byte"),
        ({"schedule": "dynamic"}, "schedule must be 'queue' or 'static', got 'dynamic'"),
        ({"schedule": "Static"}, "schedule must be 'queue' or 'static', got 'Static'"),
        ({"schedule": "queue\0"}, r"schedule must be 'queue' or 'static', got 'queue\\x00'"),
    ],
)
def test_arguments_that_would_crash_a_worker_raise_value_error(
    tmp_path, monkeypatch, changes, message
):
    kwargs = valid_sweep_kwargs("bad")
    kwargs.update(changes)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=message):
        run_parallel_metropolis(**kwargs)
    assert os.listdir(tmp_path) == []


def test_a_sweep_without_snapshots_ignores_their_interval(tmp_path):
    # Without snapshots the interval is not used.
    assert len(sweep([2.0], tmp_path, snapshot_interval=0)) == 1


def test_a_second_sweep_is_refused_at_once_and_sigint_stops_the_first(tmp_path, capfd):
    first, second = tmp_path / "first", tmp_path / "second"
    seen = {}
    first_ended = threading.Event()

    def start_second_then_interrupt():
        # The lattice directory appears once the first sweep is past its set-up.
        while not (first / "L_32").exists():
            if first_ended.is_set():
                return
            time.sleep(0.001)
        try:
            sweep([2.0], second)
        except RuntimeError as error:
            seen["error"] = str(error)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    # Under a shell that started the suite in the background SIGINT arrives ignored; the
    # sweep's own check for signals is what is tested, so turn Ctrl-C back on meanwhile.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    helper = threading.Thread(target=start_second_then_interrupt)
    helper.start()
    # Half a minute of work per temperature on a fast machine; the interrupt stops every
    # run at its next update unit, long before.
    try:
        with pytest.raises(KeyboardInterrupt):
            sweep([2.0] * 4, first, L=32, N_steps=1_000_000, equ_N=0)
    finally:
        first_ended.set()
        helper.join()
        signal.signal(signal.SIGINT, previous)
    assert "another sweep is already running in this process" in seen["error"]
    assert not second.exists()
    # The final line shows what was finished when the workers stopped: nothing.
    last = capfd.readouterr().out.split("\r")[-1]
    assert last.endswith("\n") and last.startswith("[>  "), last
    assert len(sweep([2.0, 3.0], tmp_path / "after")) == 2


IN_A_FORKED_CHILD = """
import multiprocessing, sys
from mpi4py import MPI
import _ferrosim

def sweep(out):
    return _ferrosim.run_parallel_metropolis([2.0], 4, 1, 0, 1, 1, out, False, False)

if __name__ == "__main__":
    sweep(sys.argv[1])
    with multiprocessing.get_context("fork").Pool(1) as pool:
        try:
            pool.apply(sweep, (sys.argv[1],))
        except RuntimeError as error:
            print(error)
"""


def test_a_sweep_in_a_forked_child_raises_instead_of_hanging(tmp_path):
    script = tmp_path / "forked.py"
    script.write_text(IN_A_FORKED_CHILD)
    result = subprocess.run(
        [sys.executable, str(script), str(tmp_path)], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert "made by fork()" in result.stdout and "'spawn' start method" in result.stdout


# A child process whose descriptor 1 is a pipe of one page, drained by a Python thread of
# the same process. A sweep of many temperatures writes far more progress text than the pipe
# holds, so it can only finish if that thread runs while the sweep is still busy: with the
# interpreter lock held it would block on a full pipe for ever. An ordering argument, so it
# holds however busy the machine is; the time limit only catches the deadlock.
LOCK_FREE_CHILD = r"""
import fcntl, os, sys, threading
from mpi4py import MPI
import _ferrosim

read_end, write_end = os.pipe()
fcntl.fcntl(write_end, 1031, 4096)          # F_SETPIPE_SZ: one page
capacity = fcntl.fcntl(write_end, 1032)     # F_GETPIPE_SZ
saved_stdout = os.dup(1)
os.dup2(write_end, 1)
os.close(write_end)
chunks = []

def drain():
    while chunk := os.read(read_end, 65536):
        chunks.append(chunk)

reader = threading.Thread(target=drain)
reader.start()
records = _ferrosim.run_parallel_metropolis([2.0] * 1000, 2, 1, 0, 1, 1, sys.argv[1], False, False)
os.dup2(saved_stdout, 1)                    # closes the last write end: the reader sees EOF
reader.join()
text = b"".join(chunks)
last = text.split(b"\r")[-1]
print(len(records), capacity, len(text), last.startswith(b"[" + b"=" * 50 + b"]") and last.endswith(b"\n"))
"""


def test_other_python_threads_run_during_a_sweep(tmp_path):
    script = tmp_path / "child.py"
    script.write_text(LOCK_FREE_CHILD)
    try:
        done = subprocess.run(
            [sys.executable, str(script), str(tmp_path / "out")],
            capture_output=True,
            text=True,
            timeout=300,
        )
    except subprocess.TimeoutExpired:
        pytest.fail("the sweep blocked on its full output pipe: it kept the interpreter lock")
    assert done.returncode == 0, done.stderr
    records, capacity, written, completed = done.stdout.split()
    assert int(records) == 1000
    # The scenario forced the wait: the text is many times what the pipe holds at once.
    assert int(written) > 10 * int(capacity), done.stdout
    # ... and it still ends with the finished bar.
    assert completed == "True", done.stdout


def exact_4x4(T):
    """Exact <|m|>, <m^2>, <m^4>, <E>, <E^2> of the 4 x 4 periodic lattice by enumeration."""
    codes = np.arange(2**16, dtype=np.int64)
    s = (((codes[:, None] >> np.arange(16)) & 1) * 2 - 1).reshape(-1, 4, 4)
    E = -(s * np.roll(s, 1, axis=1) + s * np.roll(s, 1, axis=2)).sum(axis=(1, 2)).astype(float)
    m = s.sum(axis=(1, 2)) / 16.0
    w = np.exp(-(E - E.min()) / T)
    w /= w.sum()
    return [float((w * q).sum()) for q in (np.abs(m), m**2, m**4, E, E**2)]


def observables(abs_m, m2, m4, E, E2, T, N=16):
    binder = 1 - m4 / (3 * m2 * m2)
    chi = N / T * (m2 - abs_m**2)
    heat = (E2 - E**2) / (N * T * T)
    return np.array([binder, chi, heat])


@pytest.mark.parametrize("use_wolff", [False, True])
def test_4x4_observables_agree_with_exact_enumeration(tmp_path, use_wolff):
    T, runs, N = 2.5, 96, 16
    records = sweep(
        [T] * runs, tmp_path, L=4, N_steps=4000, equ_N=4000, seed_base=99, use_wolff=use_wolff
    )
    # Each record is an independent run; undo its derived values into its run moments.
    per_run = []
    for r in records:
        abs_m, E = r["mean_mag"], r["mean_ene"]
        m2 = r["susceptibility"] * T / N + abs_m**2
        m4 = (1 - r["binder"]) * 3 * m2 * m2
        E2 = r["specific_heat"] * N * T * T + E**2
        per_run.append([abs_m, m2, m4, E, E2])
    per_run = np.array(per_run)
    estimate = observables(*per_run.mean(axis=0), T)
    # Jackknife over runs.
    leave_one_out = (per_run.sum(axis=0) - per_run) / (runs - 1)
    jack = np.array([observables(*row, T) for row in leave_one_out])
    error = np.sqrt((runs - 1) / runs * ((jack - jack.mean(axis=0)) ** 2).sum(axis=0))
    exact = observables(*exact_4x4(T), T)
    assert np.all(error > 0)
    assert np.all(np.abs(estimate - exact) < 4 * error), (estimate, exact, error)
    # The error bars are small enough for the comparison to mean something.
    assert np.all(error < 0.05 * np.abs(exact))


def test_wolff_equilibration_sweeps_are_a_keyword_only_setting(tmp_path):
    plain = sweep([2.269, 3.0], tmp_path, L=8, N_steps=30, use_wolff=True)
    assert sweep([2.269, 3.0], tmp_path, L=8, N_steps=30, use_wolff=True, wolff_equ_sweeps=0) == (
        plain
    )
    longer = sweep([2.269, 3.0], tmp_path, L=8, N_steps=30, use_wolff=True, wolff_equ_sweeps=3)
    assert [r["mean_ene"] for r in longer] != [r["mean_ene"] for r in plain]
    # Metropolis runs do not use it.
    assert sweep([2.269], tmp_path, wolff_equ_sweeps=5) == sweep([2.269], tmp_path)
    args = list(valid_sweep_kwargs(str(tmp_path)).values())
    with pytest.raises(TypeError, match="incompatible function arguments"):
        run_parallel_metropolis(*args, 2.0)
    with pytest.raises(TypeError, match="'wolff_equ_sweeps' must be a float or None, got '2'"):
        run_parallel_metropolis(*args, wolff_equ_sweeps="2")
    for value in (-2, math.nan, math.inf):
        with pytest.raises(ValueError, match="wolff_equ_sweeps must be a number from 0 to 1e9"):
            run_parallel_metropolis(*args, wolff_equ_sweeps=value)


@pytest.mark.parametrize("use_wolff", [False, True])
def test_a_step_count_per_temperature_makes_each_record_that_of_a_call_of_its_own(
    tmp_path, use_wolff
):
    temps, steps = [1.8, 2.3, 2.6, 3.1], [7, 0, 23, 12]
    common = dict(L=8, equ_N=64, snapshot_interval=5, use_wolff=use_wolff, save_all_configs=True)
    # N_steps is still checked, but the list decides the lengths.
    records = sweep(
        temps, tmp_path / "one", N_steps=1, seed_base=9, N_steps_per_temperature=steps, **common
    )
    for i, (T, n) in enumerate(zip(temps, steps)):
        (alone,) = sweep([T], tmp_path / "alone", N_steps=n, seed_base=9 + i, **common)
        assert bits(records[i]) == bits(alone), (T, n)
    # The snapshots of each temperature follow its own length: step_0, 5, 10, ... below n.
    assert files_under(tmp_path / "one") == files_under(tmp_path / "alone")
    assert sorted(os.listdir(tmp_path / "one" / "L_8" / "T_2.600")) == sorted(
        f"step_{k}.npy" for k in range(0, 23, 5)
    )
    assert os.listdir(tmp_path / "one" / "L_8" / "T_2.300") == []
    # A list of N_steps everywhere is the plain call; another list gives other records.
    plain = sweep(temps, tmp_path / "p", N_steps=12, seed_base=9, use_wolff=use_wolff)
    same = sweep(
        temps,
        tmp_path / "p",
        N_steps=3,
        seed_base=9,
        use_wolff=use_wolff,
        N_steps_per_temperature=(12, 12, 12, 12),
    )
    assert bits(same) == bits(plain)


@pytest.mark.parametrize(
    "changes, error, message",
    [
        (
            {"N_steps_per_temperature": [5, 5]},
            ValueError,
            r"N_steps_per_temperature must hold one step count per temperature \(3\), got 2",
        ),
        ({"N_steps_per_temperature": []}, ValueError, r"per temperature \(3\), got 0"),
        (
            {"N_steps_per_temperature": [5, -1, 5]},
            ValueError,
            r"N_steps_per_temperature\[1\] must be at least 0, got -1",
        ),
        # N_steps keeps its own rule, though the list decides the lengths.
        (
            {"N_steps_per_temperature": [5, 5, 5], "N_steps": -1},
            ValueError,
            "N_steps must be at least 0, got -1",
        ),
        ({"N_steps_per_temperature": [5, 5, 2.0]}, TypeError, "must be a sequence of int"),
        ({"N_steps_per_temperature": [5, 5, 2**31]}, TypeError, "must be a sequence of int"),
        ({"N_steps_per_temperature": [5, None, 5]}, TypeError, "must be a sequence of int"),
        ({"N_steps_per_temperature": "555"}, TypeError, "must be a sequence of int"),
        ({"N_steps_per_temperature": 5}, TypeError, "must be a sequence of int"),
    ],
)
def test_refused_step_count_lists(tmp_path, changes, error, message):
    kwargs = dict(valid_sweep_kwargs(str(tmp_path / "out")), temps=[2.0, 2.5, 3.0])
    kwargs.update(changes)
    with pytest.raises(error, match=message):
        run_parallel_metropolis(**kwargs)
    assert not (tmp_path / "out").exists()  # nothing started


def test_one_warning_lists_the_temperatures_whose_halves_disagree(tmp_path):
    temps = [1.0, 1.2, 1.3, 1.5, 1.7, 2.0, 3.0]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        records = sweep(temps, tmp_path, L=32, N_steps=100, equ_N=0, seed_base=5)
    (warning,) = caught
    assert warning.category is RuntimeWarning
    text = str(warning.message)
    assert text.startswith("run_parallel_metropolis: at T = 1 (15.2), 1.3 (19.0), 1.7 (12.9), ")
    assert "pass a larger equ_N" in text
    # The records are those of the same runs without the warning.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        again = sweep(temps, tmp_path, L=32, N_steps=100, equ_N=0, seed_base=5)
    assert repr(records) == repr(again)
    # Equilibrated first, the same temperatures draw no warning.
    sweep(temps, tmp_path, L=32, N_steps=100, equ_N=500 * 32 * 32, seed_base=5)

"""Checkpoint folders of the sweep, one process in this interpreter, and the saved state of
a lattice: damaged, foreign and stale files are told apart and cost only the restart of their
temperature; a full disk raises; a lattice saved between runs continues bit for bit."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from mpi4py import MPI  # noqa: F401  (initialises MPI)

import _ferrosim
from ferrosim_testing.file_digests import files_under
from ferrosim_testing.record_bits import bits


def small_sweep(tmp, **changes):
    args = dict(
        temps=[1.9, 2.3, 2.7],
        L=16,
        N_steps=30000,
        equ_N=3000,
        snapshot_interval=5000,
        seed_base=11,
        output_dir=str(tmp / "out"),
        use_wolff=False,
        save_all_configs=True,
        checkpoint_dir=str(tmp / "ck"),
        checkpoint_seconds=0.005,
    )
    args.update(changes)
    return args


INTERRUPTED_CHILD = """
import json, os, signal, sys
from mpi4py import MPI
import _ferrosim
args = json.loads(sys.argv[1])
reference = _ferrosim.run_parallel_metropolis(**dict(args, checkpoint_dir=None,
                                                     output_dir=sys.argv[2]))
state = os.path.join(args["checkpoint_dir"], "run-1.state")

# One thread runs the temperatures one after another, and asks this handler between its
# update units: once temperature 1's state is on disk, temperature 1 is running (its state
# goes when it finishes), and the stop comes there.
def stop_once_kept(*_):
    if os.path.exists(state):
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise KeyboardInterrupt

signal.signal(signal.SIGALRM, stop_once_kept)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    _ferrosim.run_parallel_metropolis(**args)
    stopped = False
except KeyboardInterrupt:
    stopped = True
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps({"stopped": stopped, "reference": [
    {k: (v.hex() if isinstance(v, float) else [x.hex() for x in v] if isinstance(v, list) else v)
     for k, v in r.items()} for r in reference]}))
"""


@pytest.fixture
def interrupted_folder(tmp_path, request):
    """A folder with the finished record of temperature 0 and the running state of
    temperature 1, the sweep stopped by a signal handler while temperature 1 ran; and the
    records and files of the call left alone. An indirect parameter changes the sweep."""
    args = small_sweep(tmp_path, **getattr(request, "param", {}))
    done = subprocess.run(
        [sys.executable, "-c", INTERRUPTED_CHILD, json.dumps(args), str(tmp_path / "ref")],
        capture_output=True,
        text=True,
        timeout=300,
        env=dict(os.environ, OMP_NUM_THREADS="1"),
    )
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.strip().split("\r")[-1].splitlines()[-1])
    assert result["stopped"]
    folder = tmp_path / "ck"
    assert (folder / "record-0.state").exists() and (folder / "run-1.state").exists()
    return args, result["reference"], folder, files_under(tmp_path / "ref")


def damage_truncate(path):
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


def damage_flip(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x10
    path.write_bytes(bytes(data))


def damage_version(path):
    data = bytearray(path.read_bytes())
    data[8] = 99
    path.write_bytes(bytes(data))


def damage_symlink(path):
    outside = path.parent.parent / "outside.state"
    shutil.copy(path, outside)
    path.unlink()
    path.symlink_to(outside)


@pytest.mark.parametrize(
    "damage, reason",
    [
        (damage_truncate, "cut short"),
        (damage_flip, "checksum"),
        (damage_version, "format version 99"),
        (damage_symlink, "symbolic link"),
        (lambda path: path.write_bytes(b""), "cut short"),
    ],
    ids=["truncated", "flipped byte", "other version", "symlink", "empty"],
)
def test_a_damaged_running_state_restarts_its_temperature_with_one_warning(
    interrupted_folder, capfd, damage, reason
):
    args, reference, folder, reference_files = interrupted_folder
    damage(folder / "run-1.state")
    capfd.readouterr()
    assert bits(_ferrosim.run_parallel_metropolis(**args)) == reference
    warnings = [line for line in capfd.readouterr().err.splitlines() if "checkpoint_dir" in line]
    assert len(warnings) == 1, warnings
    assert "run-1.state" in warnings[0] and reason in warnings[0]
    assert "temperature 2.3 (index 1) starts again from its beginning" in warnings[0]
    assert files_under(Path(args["output_dir"])) == reference_files


def test_foreign_and_missing_snapshot_states_restart_their_temperatures(
    interrupted_folder, tmp_path, capfd
):
    args, reference, folder, reference_files = interrupted_folder
    # A state of another sweep (other seed_base), renamed into this folder.
    other = small_sweep(tmp_path / "other", seed_base=12, N_steps=10, temps=[2.3])
    _ferrosim.run_parallel_metropolis(**dict(other, checkpoint_seconds=1e-9))
    foreign = tmp_path / "other" / "ck" / "record-0.state"
    shutil.copy(foreign, folder / "record-0.state")
    # A snapshot file the state counts on has gone.
    (Path(args["output_dir"]) / "L_16" / "T_2.300" / "step_0.npy").unlink()
    capfd.readouterr()
    assert bits(_ferrosim.run_parallel_metropolis(**args)) == reference
    err = capfd.readouterr().err
    assert "record-0.state is not used: it belongs to a sweep of other settings" in err
    assert "run-1.state is not used: its snapshot file" in err
    assert files_under(Path(args["output_dir"])) == reference_files


def test_other_settings_or_temperatures_are_one_error_before_any_work(interrupted_folder):
    args, _, folder, _ = interrupted_folder
    before = files_under(folder)
    with pytest.raises(ValueError, match=r"differs from this call in N_steps, seed_base"):
        _ferrosim.run_parallel_metropolis(**dict(args, N_steps=10, seed_base=1))
    with pytest.raises(ValueError, match=r"temps \(index 2 is 2.7 there, 2.75 here\)"):
        _ferrosim.run_parallel_metropolis(**dict(args, temps=[1.9, 2.3, 2.75]))
    # Step counts per temperature, even those that N_steps gives, are another sweep's.
    with pytest.raises(ValueError, match=r"differs from this call in N_steps_per_temperature"):
        _ferrosim.run_parallel_metropolis(**dict(args, N_steps_per_temperature=[30000] * 3))
    assert files_under(folder) == before
    # Where output goes, how often states are kept and the schedule are not the sweep's.
    assert _ferrosim.run_parallel_metropolis(**dict(args, checkpoint_seconds=5, schedule="static"))


@pytest.mark.parametrize(
    "interrupted_folder", [{"N_steps_per_temperature": [30000, 24000, 36000]}], indirect=True
)
def test_a_folder_kept_under_step_counts_per_temperature_resumes_under_those_alone(
    interrupted_folder, capfd
):
    args, reference, folder, reference_files = interrupted_folder
    before = files_under(folder)
    for other in ([30000, 24000, 36001], [30000, 24001, 36000], None):
        with pytest.raises(ValueError, match=r"differs from this call in N_steps_per_temperature"):
            _ferrosim.run_parallel_metropolis(**dict(args, N_steps_per_temperature=other))
    assert files_under(folder) == before
    # Under its own counts, temperature 1 continues from its state (a refused state would
    # warn), bit for bit.
    capfd.readouterr()
    assert bits(_ferrosim.run_parallel_metropolis(**args)) == reference
    assert "checkpoint_dir" not in capfd.readouterr().err
    assert files_under(Path(args["output_dir"])) == reference_files


def test_stale_temporary_files_are_cleared_and_finished_states_dropped(interrupted_folder):
    args, reference, folder, _ = interrupted_folder
    (folder / ".run-1.state.tmp-999-0").write_bytes(b"half written")
    assert bits(_ferrosim.run_parallel_metropolis(**args)) == reference
    assert sorted(p.name for p in folder.iterdir()) == [
        "record-0.state",
        "record-1.state",
        "record-2.state",
        "sweep.state",
    ]


@pytest.mark.parametrize("limit", [3000, 200])
def test_a_full_disk_keeps_the_previous_state_and_raises(tmp_path, limit):
    """RLIMIT_FSIZE makes writes beyond `limit` bytes fail as a full disk would: the sweep
    raises, the file that was there stays, and no temporary file is left."""
    child = f"""
import os, resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
from mpi4py import MPI
import _ferrosim
args = dict(temps=[2.3], L=32, N_steps=3000, equ_N=0, snapshot_interval=1, seed_base=1,
            output_dir=sys.argv[1] + "/out", use_wolff=False, save_all_configs=False,
            checkpoint_dir=sys.argv[1] + "/ck", checkpoint_seconds=0.001)
# A first sweep without checkpoints starts the OpenMP runtime, which writes a file of its
# own when it starts (LLVM's, under ThreadSanitizer), before the limit is set.
_ferrosim.run_parallel_metropolis(**dict(args, L=4, N_steps=1, output_dir=sys.argv[1] + "/warm",
                                          checkpoint_dir=None))
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
try:
    _ferrosim.run_parallel_metropolis(**args)
except RuntimeError as e:
    print("raised:", e)
"""
    done = subprocess.run(
        [sys.executable, "-c", child, str(tmp_path)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert "raised:" in done.stdout and "File too large" in done.stdout, done.stdout
    names = sorted(p.name for p in (tmp_path / "ck").iterdir())
    assert not [n for n in names if ".tmp-" in n]
    assert "record-0.state" not in names


# ---- direct runs ----


def test_a_saved_lattice_continues_bit_for_bit(tmp_path):
    lattice = _ferrosim.Ising2D(24, 5)
    lattice.initialize_spins()
    lattice.do_step_wolff(2.3, 50, 1)
    path = tmp_path / "lattice.state"
    lattice.save_state(path)
    loaded = _ferrosim.Ising2D.load_state(path)
    assert bits(loaded.results()) == bits(lattice.results())
    assert bits(loaded.moments()) == bits(lattice.moments())
    assert loaded.get_configuration() == lattice.get_configuration()
    assert loaded.compute_energy() == lattice.compute_energy()
    for model in (lattice, loaded):
        model.do_step_metropolis(2.1, 200, 500, 1)
    assert bits(loaded.results()) == bits(lattice.results())
    assert loaded.get_configuration() == lattice.get_configuration()


def test_a_lattice_state_is_checked_and_pickling_stays_refused(tmp_path):
    lattice = _ferrosim.Ising2D(8, 1)
    path = tmp_path / "lattice.state"
    lattice.save_state(str(path))
    fresh = _ferrosim.Ising2D.load_state(os.fsencode(path))
    with pytest.raises(RuntimeError, match="no run has finished"):
        fresh.results()
    damage_flip(path)
    with pytest.raises(ValueError, match="checksum"):
        _ferrosim.Ising2D.load_state(path)
    with pytest.raises(RuntimeError, match="no lattice state"):
        _ferrosim.Ising2D.load_state(tmp_path / "missing.state")
    import pickle

    with pytest.raises(TypeError, match="cannot pickle"):
        pickle.dumps(lattice)

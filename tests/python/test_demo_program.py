"""The demonstration program end to end: a small fast run (--quick) under mpirun with two
processes, and the same run on one process, must write every promised file with sensible
physics in it, and the same records."""

import csv
import json
import math
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "demo.py"
sys.path.insert(0, str(ROOT / "examples"))

from ferrosim_demo import exact  # noqa: E402
from ferrosim_demo.analysis import SCALAR_KEYS  # noqa: E402

MPIRUN = shutil.which("mpirun")
QUICK_SIZES, QUICK_TEMPS, QUICK_REPLICAS = (8, 16), [round(1.8 + 0.1 * i, 4) for i in range(11)], 4
SNAPSHOT_TEMPS = ("1.800", "2.269", "3.000")
FIGURES = ("magnetization", "energy", "specific_heat", "susceptibility", "binder",
           "correlation_length", "observables", "correlation_function", "snapshots")


def demo_environment():
    env = dict(os.environ, OMP_NUM_THREADS="2", MPLBACKEND="Agg",
               OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    env.pop("PYTHONPATH", None)
    return env


def run_demo(processes, out, *options, timeout=300):
    command = [MPIRUN, "--oversubscribe", "--bind-to", "none", "-n", str(processes),
               sys.executable, str(DEMO), "--quick", "--output", str(out), *options]
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                          env=demo_environment())


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    if MPIRUN is None:
        pytest.fail("mpirun is not on the PATH")
    results = {}
    for processes in (2, 1):
        out = tmp_path_factory.mktemp(f"demo_n{processes}")
        done = run_demo(processes, out)
        assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
        results[processes] = (out, done.stdout)
    return results


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path.name} is not a PNG file"
    assert data[12:16] == b"IHDR" and data[-8:-4] == b"IEND", f"{path.name} is truncated"
    return struct.unpack(">II", data[16:24])


def test_every_promised_file_is_written(runs):
    out, stdout = runs[2]
    for name in ("results.csv", "results.json", "summary.txt"):
        assert (out / name).stat().st_size > 0, name
    import matplotlib.image

    for stem in FIGURES:
        width, height = png_size(out / f"{stem}.png")
        assert width >= 600 and height >= 400, stem
        pixels = matplotlib.image.imread(out / f"{stem}.png")  # decodes the whole image
        assert pixels.shape[:2] == (height, width) and pixels.std() > 0.05, stem
    # Snapshot runs of L = 16, 100 steps, one configuration every 50 steps.
    for t in SNAPSHOT_TEMPS:
        folder = out / "snapshots" / "L_16" / f"T_{t}"
        assert sorted(p.name for p in folder.iterdir()) == ["step_0.npy", "step_50.npy"]
        spins = np.load(folder / "step_50.npy")
        assert spins.dtype == np.int32 and spins.shape == (16, 16)
        assert set(np.unique(spins)) <= {-1, 1}
    assert "T_c from the Binder crossing of L = 8 and 16" in stdout
    assert (out / "summary.txt").read_text().strip() in stdout


def read_table(out):
    with (out / "results.csv").open(newline="") as stream:
        return list(csv.DictReader(stream))


def test_table_has_every_point_with_errors(runs):
    rows = read_table(runs[2][0])
    assert [(int(r["L"]), float(r["T"])) for r in rows] == [
        (L, T) for L in QUICK_SIZES for T in QUICK_TEMPS]
    for row in rows:
        assert int(row["replicas"]) == QUICK_REPLICAS
        for key in (*SCALAR_KEYS, "energy_per_site"):
            value, error = float(row[key]), float(row[key + "_err"])
            assert math.isfinite(value) and math.isfinite(error) and error >= 0, (row, key)


def test_results_follow_the_physics(runs):
    rows = {(int(r["L"]), float(r["T"])): r for r in read_table(runs[2][0])}
    cold, hot = rows[(16, 1.8)], rows[(16, 2.8)]
    # Deep in the ordered phase a 16 x 16 lattice is close to the infinite one.
    assert float(cold["mean_mag"]) == pytest.approx(float(exact.spontaneous_magnetization(1.8)), abs=0.01)
    assert float(cold["energy_per_site"]) == pytest.approx(float(exact.energy_per_site(1.8)), abs=0.02)
    assert float(cold["mean_ene"]) == pytest.approx(256 * float(cold["energy_per_site"]), rel=1e-12)
    assert float(cold["binder"]) == pytest.approx(2 / 3, abs=0.01)
    assert float(hot["mean_mag"]) < 0.5 and float(hot["binder"]) < 0.45
    # Susceptibility and specific heat peak near T_c, higher for the larger lattice.
    for key in ("susceptibility", "specific_heat"):
        peaks = {L: max(QUICK_TEMPS, key=lambda T: float(rows[(L, T)][key])) for L in QUICK_SIZES}
        assert all(2.1 <= t <= 2.7 for t in peaks.values()), (key, peaks)
        assert float(rows[(16, peaks[16])][key]) > float(rows[(8, peaks[8])][key])


def test_binder_crossing_lands_near_the_exact_critical_temperature(runs):
    document = json.loads((runs[2][0] / "results.json").read_text())
    tc = document["tc_estimate"]
    assert (tc["L_small"], tc["L_large"]) == (8, 16)
    assert abs(tc["T"] - exact.TC) < 0.1, tc
    assert 0 < tc["error"] < 0.1 and tc["bracket"][0] <= tc["T"] <= tc["bracket"][1]
    assert tc["deviation"] == pytest.approx(tc["T"] - exact.TC)


def test_json_holds_every_replica_with_its_seed(runs):
    document = json.loads((runs[2][0] / "results.json").read_text())
    records = document["records"]
    assert len(records) == len(QUICK_SIZES) * len(QUICK_TEMPS) * QUICK_REPLICAS
    assert len({r["seed"] for r in records}) == len(records)
    for r in records:
        assert len(r["correlation_function"]) == r["L"] // 2 + 1
    points = document["points"]
    assert len(points) == len(QUICK_SIZES) * len(QUICK_TEMPS)
    first = points[0]
    group = [r for r in records if r["L"] == first["L"] and r["T"] == first["T"]]
    assert sorted(r["replica"] for r in group) == list(range(QUICK_REPLICAS))
    assert first["mean"]["binder"] == pytest.approx(np.mean([r["binder"] for r in group]))
    np.testing.assert_allclose(first["correlation_function"],
                               np.mean([r["correlation_function"] for r in group], axis=0))
    assert document["parameters"]["processes"] == 2


def test_one_process_gives_the_same_results(runs):
    (out2, _), (out1, _) = runs[2], runs[1]
    assert (out1 / "results.csv").read_text() == (out2 / "results.csv").read_text()
    one = json.loads((out1 / "results.json").read_text())
    two = json.loads((out2 / "results.json").read_text())
    assert one["records"] == two["records"] and one["tc_estimate"] == two["tc_estimate"]
    for t in SNAPSHOT_TEMPS:
        name = Path("snapshots", "L_16", f"T_{t}", "step_50.npy")
        assert (out1 / name).read_bytes() == (out2 / name).read_bytes()


def test_help_and_refused_options(tmp_path):
    env = demo_environment()
    shown = subprocess.run([sys.executable, str(DEMO), "--help"], capture_output=True,
                           text=True, timeout=300, env=env)
    assert shown.returncode == 0
    for option in ("--sizes", "--temps", "--steps", "--algorithm", "--seed", "--output",
                   "--replicas", "--snapshot-temps", "--quick"):
        assert option in shown.stdout
    for options, message in [
        (["--snapshot-temps", "2.2691", "2.2694"], "three decimals"),
        (["--sizes", "16", "16"], "--sizes"),
        (["--replicas", "0"], "--replicas"),
        (["--algorithm", "heatbath"], "invalid choice"),
    ]:
        refused = subprocess.run([sys.executable, str(DEMO), "-o", str(tmp_path / "x"), *options],
                                 capture_output=True, text=True, timeout=300, env=env)
        assert refused.returncode == 2 and message in refused.stderr, options
    assert not (tmp_path / "x").exists()

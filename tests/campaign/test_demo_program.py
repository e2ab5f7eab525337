"""The demonstration program end to end: a small fast run (--quick) under mpirun with two
processes must write every promised file with sensible physics in it; one process must
give the same records; bad options must stop before any simulation."""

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

from ferrosim_campaign.analysis import exact
from ferrosim_campaign.report.output import CSV_COLUMNS
from ferrosim_campaign.shared.paths import FIGURE_STEMS as FIGURES  # every figure named

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "demo.py"


MPIRUN = shutil.which("mpirun")
QUICK_SIZES, QUICK_SETS = (8, 16, 32), 3


def planned(out):
    """The parameters records.json gives: the temperatures the stages chose, and the
    snapshot temperatures (one of them the campaign's estimate of T_c)."""
    return json.loads((out / "records.json").read_text())["parameters"]


def demo_environment():
    env = dict(
        os.environ,
        OMP_NUM_THREADS="1",
        MPLBACKEND="Agg",
        OMPI_ALLOW_RUN_AS_ROOT="1",
        OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
    )
    env.pop("PYTHONPATH", None)
    return env


def run_demo(command, timeout=300):
    return subprocess.run(
        command, capture_output=True, text=True, timeout=timeout, env=demo_environment()
    )


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    if MPIRUN is None:
        pytest.fail("mpirun is not on the PATH")
    out = tmp_path_factory.mktemp("demo_n2")
    done = run_demo(
        [
            MPIRUN,
            "--oversubscribe",
            "--bind-to",
            "none",
            "-n",
            "2",
            sys.executable,
            str(DEMO),
            "--quick",
            "--output",
            str(out),
        ]
    )
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return out, done.stdout


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path.name} is not a PNG file"
    assert data[12:16] == b"IHDR" and data[-8:-4] == b"IEND", f"{path.name} is truncated"
    return struct.unpack(">II", data[16:24])


def test_every_promised_file_is_written(quick_run):
    out, stdout = quick_run
    import matplotlib.image

    for stem in FIGURES:
        width, height = png_size(out / f"{stem}.png")
        assert width >= 600 and height >= 400, stem
        pixels = matplotlib.image.imread(out / f"{stem}.png")  # decodes the whole image
        assert pixels.shape[:2] == (height, width) and pixels.std() > 0.05, stem
    temps = planned(out)["snapshots"]["temps"]
    assert len(temps) == 3 and temps[0] == 1.8 and temps[2] == 3.0
    assert abs(temps[1] - 2.269) < 0.01  # the campaign's own estimate
    for t in temps:
        folder = out / "snapshots" / "L_16" / f"T_{t:.3f}"
        assert sorted(p.name for p in folder.iterdir()) == ["step_0.npy", "step_50.npy"]
        spins = np.load(folder / "step_50.npy")
        assert spins.dtype == np.int32 and spins.shape == (16, 16)
    summary = (out / "summary.txt").read_text()
    assert summary.strip() in stdout
    for fragment in (
        "algorithm: wolff",
        "sizes L = 8, 16, 32",
        "replica sets: 3",
        "processes: 2",
        "time taken:",
        "(stat)",
        "(syst)",
        "gamma/nu",
        "1/nu",
        "beta/nu",
        "exact 2/ln(1+sqrt 2)",
        "start-up transient, L = 32",
    ):
        assert fragment in summary, fragment


def read_table(out):
    with (out / "results.csv").open(newline="") as stream:
        return list(csv.DictReader(stream))


def test_table_has_every_point_with_errors_and_follows_the_physics(quick_run):
    rows = read_table(quick_run[0])
    assert tuple(rows[0]) == CSV_COLUMNS
    temperatures = planned(quick_run[0])["temperatures"]
    assert sorted(temperatures) == sorted(map(str, QUICK_SIZES))
    assert len(rows) == sum(len(temps) for temps in temperatures.values())
    for row in rows:
        assert int(row["replica_sets"]) == QUICK_SETS
        for name in CSV_COLUMNS[4:]:
            # xi/L is undefined (nan, and said so) where the structure-factor estimate of
            # a short correlation length falls below zero: only far above T_c.
            if name.startswith("xi_over_L") and float(row["T"]) > exact.TC + 0.3:
                continue
            assert math.isfinite(float(row[name])), (row["L"], row["T"], name)
    by = {(int(r["L"]), float(r["T"])): r for r in rows}
    cold = by[(32, 1.8)]
    assert float(cold["abs_m_mean"]) == pytest.approx(
        float(exact.spontaneous_magnetization(1.8)), abs=0.01
    )
    assert float(cold["energy_per_site_mean"]) == pytest.approx(
        float(exact.energy_per_site(1.8)), abs=0.02
    )
    assert float(cold["binder"]) == pytest.approx(2 / 3, abs=0.01)
    # chi peaks above T_c, higher for larger lattices (about L^(7/4)).
    peaks = [
        max(float(r["susceptibility_per_site"]) for (L, _), r in by.items() if L == size)
        for size in QUICK_SIZES
    ]
    assert peaks[0] < peaks[1] < peaks[2] and 2.5 < peaks[2] / peaks[1] < 4.5


def test_results_hold_tc_exponents_and_parameters(quick_run):
    out, _ = quick_run
    document = json.loads((out / "results.json").read_text())
    tc = document["tc_estimate"]
    # Within three of its own errors (a fixed bound tighter than the quick campaign's
    # error of about 0.015 would judge the seeds), and an error the quick campaign can reach.
    assert 0 < tc["total_error"] < 0.03
    assert abs(tc["T_c"] - exact.TC) < 3 * tc["total_error"]
    assert tc["total_error"] == pytest.approx(
        math.hypot(tc["statistical_error"], tc["systematic_error"])
    )
    assert {c["quantity"] for c in document["crossings"]} == {"binder", "xi_over_L"}
    for name, expected in (("gamma_over_nu", 1.75), ("one_over_nu", 1.0), ("beta_over_nu", 0.125)):
        e = document["exponents"][name]
        assert e["exact"] == expected and e["statistical_error"] > 0
        assert abs(e["value"] - expected) < 0.6, (name, e)
    parameters = document["parameters"]
    assert parameters["processes"] == 2 and parameters["steps_unit"] == "clusters"
    assert parameters["run_lengths"]["16"] == [1600, 800, 400]
    assert {c["L"] for c in document["transient_checks"]} == set(QUICK_SIZES)


def test_one_process_gives_the_same_records(quick_run, tmp_path):
    out2, _ = quick_run
    done = run_demo(
        [
            sys.executable,
            str(DEMO),
            "--quick",
            "--no-snapshots",
            "--no-figures",
            "-o",
            str(tmp_path),
        ]
    )
    assert done.returncode == 0, done.stderr[-3000:]
    one = json.loads((tmp_path / "records.json").read_text())["records"]
    two = json.loads((out2 / "records.json").read_text())["records"]
    assert one == two
    assert (tmp_path / "results.csv").read_text() == (out2 / "results.csv").read_text()


def test_reanalyse_reads_the_records_without_simulating(quick_run, tmp_path):
    out, _ = quick_run
    shutil.copy(out / "records.json", tmp_path / "records.json")
    done = run_demo([sys.executable, str(DEMO), "--reanalyse", "--no-figures", "-o", str(tmp_path)])
    assert done.returncode == 0, done.stderr[-3000:]
    assert "re-analysed" in done.stdout
    assert (tmp_path / "results.csv").read_text() == (out / "results.csv").read_text()


def test_help_and_refused_options(tmp_path):
    shown = run_demo([sys.executable, str(DEMO), "--help"], timeout=300)
    assert shown.returncode == 0
    for option in (
        "--sizes",
        "--temps",
        "--near-tc",
        "--steps",
        "--equ-steps",
        "--precise",
        "--replicas",
        "--reanalyse",
        "--quick",
    ):
        assert option in shown.stdout
    for extra, status in ((["--replicas", "1"], 2), (["--help"], 10), ([], 0)):
        checked = run_demo(
            [
                sys.executable,
                str(DEMO),
                "--check-options",
                "--quick",
                "-o",
                str(tmp_path / "x"),
                *extra,
            ],
            timeout=300,
        )
        assert checked.returncode == status, (extra, checked.stderr)
    refused = run_demo([sys.executable, str(DEMO), "--check-options", "--replicas", "1"])
    assert refused.stderr.count("error:") == 1 and "need two" in refused.stderr
    assert not (tmp_path / "x").exists()

"""How a demonstration run stops and what it tells: the exit status through scripts/demo.sh,
the time limit on every call and on the analysis, signals during the analysis, the resume
and forecast lines, an output folder whose name is not UTF-8, and the option checks that
need the whole plan."""

import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from ferrosim_campaign.analysis.systematic import Alternative, counted_shift
from ferrosim_campaign.campaign import journal
from ferrosim_campaign.campaign.identity import campaign_options
from ferrosim_campaign.campaign.options import parse_arguments
from ferrosim_campaign.report.summary import alternative_text, systematic_rule
from ferrosim_testing.campaign_runs import program_environment

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "demo.py"
DEMO_SH = ROOT / "scripts" / "demo.sh"
MPIRUN = shutil.which("mpirun")


CAMPAIGN = ["--quick", "--steps", "6400", "--no-figures"]
ABORT_BANNER = b"has been aborted"

pytestmark = pytest.mark.skipif(MPIRUN is None, reason="mpirun is not on the PATH")


def environment(tmp, **extra):
    return program_environment(tmp, LC_ALL="C.UTF-8", DEMO_PROCESSES="2", **extra)


def mpirun(*arguments):
    return [MPIRUN, "--oversubscribe", "--bind-to", "none", "-n", "2", sys.executable, *arguments]


def journaled(out):
    folder = Path(out) / "journal"
    return len(list(folder.glob("call_*.json"))) if folder.is_dir() else 0


@pytest.fixture(scope="module")
def finished(tmp_path_factory):
    """A whole campaign (every call journaled, the snapshot call the last)."""
    out = tmp_path_factory.mktemp("finished")
    done = subprocess.run(
        mpirun(str(DEMO), *CAMPAIGN, "-o", str(out)),
        capture_output=True,
        timeout=600,
        env=environment(out),
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert f"all {journaled(out)} calls (wall clock)".encode() in done.stdout
    return out


@pytest.mark.parametrize(
    "signum, to_group", [(signal.SIGINT, True), (signal.SIGTERM, False)], ids=["ctrl-c", "term"]
)
def test_demo_sh_ends_with_128_plus_the_signal(tmp_path, signum, to_group):
    # Ctrl-C reaches the terminal's foreground process group; SIGTERM often the script alone.
    out = tmp_path / "out"
    job = subprocess.Popen(
        ["bash", str(DEMO_SH), *CAMPAIGN, "-o", str(out)],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        env=environment(tmp_path),
        start_new_session=True,
        # As from a terminal: a suite started in the background (nohup ... &) ignores
        # SIGINT, and a shell that starts with it ignored cannot trap it.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    deadline = time.monotonic() + 300
    while journaled(out) < 2 and job.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    assert job.poll() is None, "the campaign ended before the signal"
    if to_group:
        os.killpg(job.pid, signum)
    else:
        job.send_signal(signum)
    output, _ = job.communicate(timeout=120)
    assert job.returncode == 128 + signum, output[-3000:]
    assert b"stopped by a signal; the finished sweep calls are kept in" in output
    assert not (out / "records.json").exists()


def test_demo_sh_passes_the_time_limit_status_without_an_abort_banner(tmp_path):
    out = tmp_path / "out"
    done = subprocess.run(
        ["bash", str(DEMO_SH), *CAMPAIGN, "-o", str(out), "--time-limit", "1s"],
        capture_output=True,
        timeout=600,
        env=environment(tmp_path),
    )
    assert done.returncode == 3, done.stdout[-2000:] + done.stderr[-2000:]
    stopped_at = journaled(out) + 1  # the first call not run, counted as the progress line does
    # The count is a forecast ("of about") until the last stage is planned.
    assert re.search(
        rb"time limit: call %d of (about )?\d+ would not end in time" % stopped_at, done.stdout
    ), done.stdout[-2000:]
    assert re.search(rb"call %d(/| of about )\d+," % (stopped_at - 1), done.stdout)
    assert ABORT_BANNER not in done.stdout + done.stderr, done.stderr


def test_resumed_runs_say_so_and_keep_the_campaigns_times(finished, tmp_path):
    out = tmp_path / "out"
    shutil.copytree(finished, out)
    count = journaled(finished)
    for name in ("call_0004.json", "call_0005.json"):  # two calls of stage 1
        (out / "journal" / name).unlink()
    first = json.loads((finished / "results.json").read_text())["parameters"]
    resumed = subprocess.run(
        mpirun(str(DEMO), *CAMPAIGN, "-o", str(out)), capture_output=True, env=environment(out)
    )
    assert resumed.returncode == 0, resumed.stderr[-3000:]
    assert f"resuming: {count - 2} of {count} calls already done".encode() in resumed.stdout
    assert b"forecast: about " in resumed.stdout and b"for the 2 calls left" in resumed.stdout
    summary = (out / "summary.txt").read_text()
    assert f"2 of {count} calls (the others were done earlier)" in summary
    campaign = json.loads((out / "results.json").read_text())["parameters"]["simulation_seconds"]
    again = subprocess.run(
        mpirun(str(DEMO), *CAMPAIGN, "-o", str(out)), capture_output=True, env=environment(out)
    )
    assert again.returncode == 0, again.stderr[-3000:]
    assert f"all {count} calls were done earlier: only re-analysing them".encode() in again.stdout
    summary = (out / "summary.txt").read_text()
    assert f"re-analysis only (all {count} calls were done earlier)" in summary
    assert f"the campaign's sweep calls took {campaign:.1f} s" in summary
    assert json.loads((out / "results.json").read_text())["parameters"]["simulation_seconds"] == (
        campaign
    )
    assert campaign != first["simulation_seconds"] or campaign > 0


def test_a_resumed_run_judges_its_first_call_by_the_journal(finished, tmp_path):
    out = tmp_path / "out"
    shutil.copytree(finished, out)
    count = journaled(finished)
    (out / "journal" / f"call_{count - 1:04d}.json").unlink()  # the snapshot call
    (out / "journal" / "call_0004.json").unlink()  # stage 1, L = 8
    seconds = json.loads((finished / "journal" / "call_0004.json").read_text())["seconds"]
    limit = f"{seconds / 20:.3f}s"
    stopped = subprocess.run(
        mpirun(str(DEMO), *CAMPAIGN, "-o", str(out), "--time-limit", limit),
        capture_output=True,
        env=environment(out),
    )
    assert stopped.returncode == 3, stopped.stdout[-2000:] + stopped.stderr[-2000:]
    assert f"time limit: call 5 of {count} would not end in time".encode() in stopped.stdout
    assert not (out / "journal" / "call_0004.json").exists()


def test_the_snapshot_call_is_judged_by_the_time_limit(tmp_path):
    out = tmp_path / "out"
    big = ["--snapshot-size", "1024", "--snapshot-steps", "4000", "--snapshot-interval", "4000"]
    stopped = subprocess.run(
        mpirun(str(DEMO), "--quick", "--no-figures", *big, "-o", str(out), "--time-limit", "60s"),
        capture_output=True,
        timeout=120,
        env=environment(out),
    )
    assert stopped.returncode == 3, stopped.stdout[-2000:] + stopped.stderr[-2000:]
    found = re.search(
        rb"time limit: the snapshot call \((\d+) of \1\) would not end", stopped.stdout
    )
    assert found, stopped.stdout[-2000:]
    assert journaled(out) == int(found.group(1)) - 1 and not (out / "snapshots").exists()


def test_the_analysis_is_stopped_by_the_time_limit_and_leaves_no_report(finished, tmp_path):
    out = tmp_path / "out"
    for folder in ("journal", "snapshots"):
        shutil.copytree(finished / folder, out / folder)
    stopped = subprocess.run(
        [sys.executable, str(DEMO), "--quick", "--steps", "6400", "-o", str(out),
         "--time-limit", "0.3s"],
        capture_output=True, env=environment(out),
    )  # fmt: skip
    assert stopped.returncode == 3, stopped.stdout[-2000:] + stopped.stderr[-2000:]
    assert b"time limit: reached" in stopped.stdout
    assert f"all {journaled(finished)} calls".encode() in stopped.stdout
    assert not (out / "summary.txt").exists() and not (out / "results.csv").exists()
    assert not list(out.glob(".report-*"))


@pytest.mark.parametrize("launcher", ["plain", "mpirun"])
def test_a_signal_during_the_analysis_stops_it_with_the_usual_message(finished, tmp_path, launcher):
    out = tmp_path / "out"
    for folder in ("journal", "snapshots"):
        shutil.copytree(finished / folder, out / folder)
    arguments = [str(DEMO), "--quick", "--steps", "6400", "-o", str(out)]  # with figures
    job = subprocess.Popen(
        [sys.executable, *arguments] if launcher == "plain" else mpirun(*arguments),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=environment(out),
    )
    deadline = time.monotonic() + 120
    # records.json is written just before the analysis starts.
    while not (out / "records.json").exists() and job.poll() is None:
        assert time.monotonic() < deadline
        time.sleep(0.01)
    job.send_signal(signal.SIGTERM)
    output, errors = job.communicate(timeout=60)
    assert b"stopped by a signal" in output, output[-2000:] + errors[-2000:]
    assert b"Traceback" not in errors, errors[-3000:]
    if launcher == "plain":
        assert job.returncode == 128 + signal.SIGTERM
    # No half-written report: none of its files, and no staging folder left behind.
    assert not (out / "summary.txt").exists() and not (out / "results.json").exists()
    assert not list(out.glob("*.png")) and not list(out.glob(".report-*"))


def test_an_output_folder_that_is_not_utf8_gets_its_report(tmp_path):
    out = os.fsdecode(bytes(tmp_path) + b"/out-\xff")
    run = [sys.executable, str(DEMO), "--quick", "--no-snapshots", "--no-figures", "-o", out]
    done = subprocess.run(run, capture_output=True, env=environment(tmp_path))
    assert done.returncode == 0, done.stderr[-3000:]
    summary = Path(out, "summary.txt").read_text(encoding="utf-8")
    assert "out-\\xff" in summary
    again = subprocess.run([*run, "--reanalyse"], capture_output=True, env=environment(tmp_path))
    assert again.returncode == 0, again.stderr[-3000:]
    assert Path(out, "summary.txt").read_text(encoding="utf-8") != ""


def check(out, *arguments):
    return subprocess.run(
        [sys.executable, str(DEMO), "--check-options", "-o", str(out), *arguments],
        capture_output=True,
        text=True,
        timeout=120,
        env=environment(out.parent),
    )


@pytest.mark.parametrize(
    "arguments, needed",
    [
        (["--quick", "--steps", "12"], 128),  # the shortened --temps runs far above T_c
        (["--algorithm", "metropolis", "--sizes", "4", "8", "--steps", "20"], 448),  # L = 4
    ],
)
def test_steps_are_judged_on_every_run_of_the_plan(tmp_path, arguments, needed):
    refused = check(tmp_path / "x", *arguments)
    assert refused.returncode == 2 and refused.stderr.count("error:") == 1, refused.stderr
    assert f"use --steps {needed} or more" in refused.stderr
    assert check(tmp_path / "x", *arguments[:-1], str(needed)).returncode == 0
    assert check(tmp_path / "x", *arguments[:-1], str(needed - 1)).returncode == 2


@pytest.mark.parametrize(
    "made_with, rerun_with, named",
    [
        ([], ["--no-snapshots"], "was made with the snapshot runs, not --no-snapshots"),
        (["--no-snapshots"], [], "was made with --no-snapshots"),
    ],
)
def test_a_rerun_names_the_snapshot_option_that_differs(tmp_path, made_with, rerun_with, named):
    out = tmp_path / "out"
    journal.start(out, campaign_options(parse_arguments([*CAMPAIGN, *made_with, "-o", str(out)])))
    refused = check(out, *CAMPAIGN, *rerun_with)
    assert refused.returncode == 2, refused.stderr
    assert named in refused.stderr and "--snapshot-interval" not in refused.stderr


def test_the_systematic_line_says_which_shifts_count():
    t_c = 4.029

    def text(shift, error):
        counted = counted_shift(shift, error, t_c)
        return alternative_text(Alternative("omega = 2", 2.269, shift, error, t_c, counted))

    within = "omega = 2: -0.00047 +- 0.00043 (within 4.03 errors: not counted)"
    assert text(-0.00047, 0.00043) == within
    assert text(0.00100, 0.00010) == "omega = 2: +0.00100 +- 0.00010 (counted 0.00092)"
    assert text(0.00100, math.nan) == "omega = 2: +0.00100 +- nan (error unknown: not counted)"
    rule = systematic_rule([Alternative("omega = 2", 2.269, 0.001, 0.0001, t_c, 0.00092)] * 2, 8)
    assert "beyond 4.03 times its own error" in rule and "sqrt(shift^2 - (4.03 error)^2)" in rule
    assert "any of the 2 alternatives with p = 0.01: Student t, 7 dof" in rule


def test_log_axis_labels_do_not_overlap():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from ferrosim_campaign.report.plots import label_log_axis

    for low, high in ((0.8, 12.0), (0.3, 40.0), (2.0, 300.0)):
        fig, ax = plt.subplots(figsize=(6.4, 4.6))
        ax.plot([8, 64], [low, high])
        ax.set_yscale("log")
        label_log_axis(ax.yaxis)
        fig.tight_layout()
        fig.canvas.draw()
        renderer = fig.canvas.get_renderer()
        bottom, top = ax.get_ylim()
        boxes = sorted(
            (label.get_window_extent(renderer) for tick in ax.yaxis.get_major_ticks()
             + ax.yaxis.get_minor_ticks() for label in [tick.label1]
             if label.get_visible() and label.get_text() and bottom <= tick.get_loc() <= top),
            key=lambda box: box.y0,
        )  # fmt: skip
        assert len(boxes) >= 3, (low, high)
        texts = [
            tick.label1.get_text()
            for tick in ax.yaxis.get_major_ticks() + ax.yaxis.get_minor_ticks()
            if tick.label1.get_visible() and tick.label1.get_text()
        ]
        # One plain format for every labelled tick: "1", "2", "0.5", never "1.0".
        assert all(float(text) == float(f"{float(text):g}") and not text.endswith(".0")
                   for text in texts), texts  # fmt: skip
        for lower, upper in zip(boxes, boxes[1:]):
            assert lower.y1 <= upper.y0, (low, high)
        plt.close(fig)

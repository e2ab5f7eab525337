"""A demonstration campaign that is stopped (SIGTERM to mpirun, SIGKILL of one process, a
time limit) and run again ends with the records and results of an uninterrupted one; the
journal refuses other options; re-analysis reports bad input once."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from ferrosim_testing import campaign_runs
from ferrosim_testing.campaign_runs import program_environment

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "demo.py"
MPIRUN = shutil.which("mpirun")
# Long enough that a signal lands inside a call: about 5 s on 2 processes.
CAMPAIGN = ["--quick", "--steps", "6400", "--no-figures"]
TIMINGS = re.compile(rb'"(simulation_seconds|seconds)": [0-9.e+-]+')
# Timings replaced by a number, so that the document stays JSON.

pytestmark = pytest.mark.skipif(MPIRUN is None, reason="mpirun is not on the PATH")


def environment(tmp):
    return program_environment(tmp)


def command(out, *extra, processes=2):
    return [
        MPIRUN, "--oversubscribe", "--bind-to", "none", "-n", str(processes),
        sys.executable, str(DEMO), *CAMPAIGN, "-o", str(out), *extra,
    ]  # fmt: skip


def run(out, scratch, *extra, processes=2):
    return subprocess.run(
        command(out, *extra, processes=processes),
        capture_output=True,
        timeout=600,
        env=environment(scratch),
    )


def without_timings(data):
    return TIMINGS.sub(rb'"\1": 0', data)


def journaled(out):
    folder = out / "journal"
    return len(list(folder.glob("call_*.json"))) if folder.is_dir() else 0


def ranks_of(out):
    return campaign_runs.ranks_of(DEMO, out)


def stop_after(out, scratch, calls, kill, launch=None):
    """Starts the campaign, waits until ``calls`` calls are journaled, then calls ``kill``
    with the launched process; returns its output and its status."""
    job = subprocess.Popen(
        launch or command(out),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        env=environment(scratch),
    )
    deadline = time.monotonic() + 300
    while journaled(out) < calls and job.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    assert job.poll() is None, "the campaign ended before the signal"
    kill(job)
    output, _ = job.communicate(timeout=120)
    return output, job.returncode


@pytest.fixture(scope="module")
def uninterrupted(tmp_path_factory):
    out = tmp_path_factory.mktemp("whole")
    done = run(out, tmp_path_factory.mktemp("scratch"))
    assert done.returncode == 0, done.stderr[-3000:]
    return out


def test_stopped_twice_and_resumed_gives_the_uninterrupted_records(uninterrupted, tmp_path):
    out, scratch = tmp_path / "out", tmp_path / "tmp"
    scratch.mkdir()

    def terminate(job):
        job.send_signal(signal.SIGTERM)

    def kill_one_rank(job):
        ranks = ranks_of(out)
        assert ranks, "no demonstration process found"
        os.kill(ranks[-1], signal.SIGKILL)

    _, status = stop_after(out, scratch, 3, terminate)
    assert status != 0, status
    first = journaled(out)
    assert first >= 3 and not (out / "records.json").exists()

    _, status = stop_after(out, scratch, first + 3, kill_one_rank)
    assert status != 0
    assert journaled(out) >= first + 3

    done = run(out, scratch)
    assert done.returncode == 0, done.stderr[-3000:]
    for name in ("records.json", "results.csv"):
        assert without_timings((out / name).read_bytes()) == without_timings(
            (uninterrupted / name).read_bytes()
        ), name
    # results.json: the same content (the analysis does not promise its key order).
    assert json.loads(without_timings((out / "results.json").read_bytes())) == json.loads(
        without_timings((uninterrupted / "results.json").read_bytes())
    )
    tc = json.loads((out / "results.json").read_text())["tc_estimate"]
    whole = json.loads((uninterrupted / "results.json").read_text())["tc_estimate"]
    assert tc["T_c"] == whole["T_c"]
    # A process killed outright cannot clean up: a later run removes its scratch folder.
    assert not list(scratch.iterdir())


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_stops_cleanly_and_says_how_to_resume(tmp_path, signum):
    out, scratch = tmp_path / "out", tmp_path / "tmp"
    scratch.mkdir()
    one_process = [sys.executable, str(DEMO), *CAMPAIGN, "-o", str(out)]
    output, status = stop_after(
        out, scratch, 2, lambda job: job.send_signal(signum), launch=one_process
    )
    # Stopped by the signal, not ended by the campaign's end.
    assert status == 128 + signum, (status, output[-2000:])
    assert not (out / "records.json").exists()
    # The progress line is ended before the message, which is the last line.
    lines = output.decode().replace("\r", "\n").rstrip("\n").split("\n")
    assert lines[-2] == "" or not lines[-2].startswith("[")
    assert lines[-1].startswith("stopped by a signal; the finished sweep calls are kept in")
    assert "run the same command again to continue" in lines[-1]
    assert "Traceback" not in output.decode()
    assert journaled(out) >= 2 and not list(scratch.iterdir())


def test_time_limit_stops_between_calls_and_a_rerun_finishes(uninterrupted, tmp_path):
    out = tmp_path / "out"
    stopped = run(out, tmp_path, "--time-limit", "1s")
    assert stopped.returncode == 3, stopped.stdout[-2000:] + stopped.stderr[-2000:]
    assert b"time limit: call" in stopped.stdout and b"run the same command" in stopped.stdout
    assert 1 <= journaled(out) and not (out / "records.json").exists()
    done = run(out, tmp_path, processes=3)  # resumed on another number of processes
    assert done.returncode == 0, done.stderr[-3000:]
    resumed, whole = (
        without_timings((folder / "records.json").read_bytes()).replace(b'"processes": 3', b"P")
        for folder in (out, uninterrupted)
    )
    assert resumed == whole.replace(b'"processes": 2', b"P")


def check(out, *extra):
    return subprocess.run(
        [sys.executable, str(DEMO), "--check-options", *CAMPAIGN, "-o", str(out), *extra],
        capture_output=True,
        text=True,
        timeout=120,
        env=environment(out.parent),
    )


def test_a_journal_refuses_other_options_unless_restarted(uninterrupted, tmp_path):
    out = tmp_path / "out"
    shutil.copytree(uninterrupted, out)
    assert check(out).returncode == 0
    for extra, named in (
        (["--steps", "3200"], "--steps 6400, not 3200"),
        (["--seed", "7"], "--seed 2026, not 7"),
        (["--sizes", "8", "16"], "--sizes 8 16 32, not 8 16"),
    ):
        refused = check(out, *extra)
        assert refused.returncode == 2 and refused.stderr.count("error:") == 1, refused.stderr
        assert named in refused.stderr and "--restart" in refused.stderr, refused.stderr
        assert check(out, *extra, "--restart").returncode == 0
    # Refused under mpirun too, before any simulation, with one message.
    refused = run(out, tmp_path, "--steps", "3200")
    assert refused.returncode == 2 and refused.stderr.count(b"error:") == 1, refused.stderr
    # A damaged call file is named.
    (out / "journal" / "call_0002.json").write_text('{"call": 2')
    done = run(out, tmp_path)
    assert done.returncode != 0 and b"call_0002.json" in done.stdout + done.stderr


@pytest.mark.parametrize(
    "content, reason",
    [
        (None, "does not exist"),
        ("", "not valid JSON"),
        ('{"parameters": {}, "records": [', "not valid JSON"),
        ("[" * 100000 + "]" * 100000, "nested too deeply"),
        ('{"parameters": {}, "records": []}', "lack"),
        ("[1, 2]", "not a JSON object"),
    ],
)
def test_reanalysis_of_bad_records_gives_one_message(tmp_path, content, reason):
    if content is not None:
        (tmp_path / "records.json").write_text(content)
    for launcher in ([], [MPIRUN, "--oversubscribe", "-n", "3"]):
        done = subprocess.run(
            [*launcher, sys.executable, str(DEMO), "--reanalyse", "-o", str(tmp_path)],
            capture_output=True,
            text=True,
            timeout=120,
            env=environment(tmp_path),
        )
        assert done.returncode == 2, (launcher, done.stderr)
        assert done.stderr.count("error:") == 1 and reason in done.stderr, done.stderr
        assert "Traceback" not in done.stderr


def test_reanalysis_prints_once_and_removes_only_its_own_stale_files(uninterrupted, tmp_path):
    shutil.copy(uninterrupted / "records.json", tmp_path / "records.json")
    for stale in ("exponents.png", "summary.txt"):
        (tmp_path / stale).write_text("from an earlier run")
    (tmp_path / "notes.png").write_text("the user's")
    done = subprocess.run(
        [MPIRUN, "--oversubscribe", "-n", "3", sys.executable, str(DEMO), "--reanalyse",
         "--no-figures", "-o", str(tmp_path)],
        capture_output=True, text=True, timeout=300, env=environment(tmp_path),
    )  # fmt: skip
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.count("ferrosim demonstration (") == 1
    assert not (tmp_path / "exponents.png").exists()
    assert (tmp_path / "notes.png").read_text() == "the user's"
    assert (tmp_path / "summary.txt").read_text() != "from an earlier run"

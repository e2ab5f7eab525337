"""The sweep calls' checkpoint folders in the journal: a campaign killed inside a call (one
process killed outright, or mpirun stopped) continues that call from its kept states on
another number of processes and ends with the uninterrupted run's records; a damaged state
is the module's business (one warning line, that run again from its start); a folder of
another sweep, a link at the folders' names and --restart; the folder of a call is gone
once the call is journaled."""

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

from ferrosim_campaign.campaign import journal, stages
from ferrosim_campaign.campaign.options import parse_arguments
from ferrosim_campaign.shared.paths import remove_checkpoints
from ferrosim_testing import campaign_runs
from ferrosim_testing.campaign_runs import program_environment

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "demo.py"
MPIRUN = shutil.which("mpirun")
# Calls of a second or more on 2 processes, so that a kill lands inside one.
CAMPAIGN = ["--quick", "--steps", "32000", "--no-figures", "--no-snapshots"]
CONTINUING = re.compile(
    rb"continuing from \S*(call_\d{4}): (\d+) finished runs? and (\d+) running states? kept"
)

pytestmark = pytest.mark.skipif(MPIRUN is None, reason="mpirun is not on the PATH")


def command(out, *extra, processes=2):
    return [
        MPIRUN, "--oversubscribe", "--bind-to", "none", "-n", str(processes),
        sys.executable, str(DEMO), *CAMPAIGN, "-o", str(out), *extra,
    ]  # fmt: skip


def run(out, *extra, processes=2):
    return subprocess.run(
        command(out, *extra, processes=processes),
        capture_output=True,
        timeout=900,
        env=program_environment(out.parent),
    )


def records_of(out):
    """The records of records.json, which hold no timing."""
    return json.loads((out / "records.json").read_text())["records"]


def checkpoint_root(out):
    return out / "journal" / "checkpoints"


def unjournaled(out, pattern, first_call=0):
    """Files of ``pattern`` in the checkpoint folder of a call that is not journaled yet
    (numbered ``first_call`` or later)."""
    return [
        path
        for path in checkpoint_root(out).glob(f"call_*/{pattern}")
        if not (out / "journal" / f"{path.parent.name}.json").exists()
        and int(path.parent.name.removeprefix("call_")) >= first_call
    ]


def pilot_calls():
    """The number of the first call after the pilot's, whose runs take a few milliseconds
    each: a stop there may find no run under way."""
    return len(stages.plan_stages(parse_arguments(CAMPAIGN), []).calls)


def ranks_of(out):
    return campaign_runs.ranks_of(DEMO, out)


def held_still_with(out, job, pattern, first_call=0):
    """Stops (SIGSTOP) every process of the job at a moment when a call that is not
    journaled holds a file of ``pattern``, so that what the folder shows cannot change
    before the test acts; returns their PIDs."""
    while True:
        ranks = ranks_of(out)
        assert ranks and job.poll() is None, "no demonstration process found"
        for pid in ranks:
            os.kill(pid, signal.SIGSTOP)
        if unjournaled(out, pattern, first_call):
            return ranks
        for pid in ranks:  # that call has ended meanwhile: wait for one of the next
            os.kill(pid, signal.SIGCONT)
        time.sleep(0.005)


def stop_inside_a_call(out, stop, kept, *extra, first_call=0):
    """Starts the campaign and calls ``stop`` with the job once a call that is not
    journaled (numbered ``first_call`` or later) has kept a file of the pattern ``kept``;
    returns the job's status."""
    job = subprocess.Popen(
        command(out, *extra),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        env=program_environment(out.parent),
    )
    deadline = time.monotonic() + 600
    while (
        not unjournaled(out, kept, first_call)
        and job.poll() is None
        and time.monotonic() < deadline
    ):
        time.sleep(0.005)
    assert job.poll() is None, f"the campaign ended before a call kept {kept}"
    stop(job)
    return job.wait(timeout=120)


def stopped_call(out):
    """The one call folder left by a stop, and its running states."""
    folders = [f for f in checkpoint_root(out).iterdir()]
    assert len(folders) == 1, folders
    assert not (out / "journal" / f"{folders[0].name}.json").exists()
    return folders[0], sorted(folders[0].glob("run-*.state"))


def assert_continued(output, folder):
    """The resumed run continued the stopped call from what its folder held."""
    match = CONTINUING.search(output)
    assert match, output[-3000:]
    assert match.group(1).decode() == folder.name
    return int(match.group(2)), int(match.group(3))


class Uninterrupted:
    """The campaign run without a stop, started in the background so that it runs beside
    the tests' own stopped campaigns; ``records()`` waits for it."""

    def __init__(self, out):
        self.out = out
        self.stderr = out.parent / "stderr"
        with self.stderr.open("wb") as stderr:
            # A session of its own, so that a test that fails first can end all of it.
            self.job = subprocess.Popen(
                command(out), stdout=subprocess.DEVNULL, stderr=stderr,
                env=program_environment(out.parent), start_new_session=True,
            )  # fmt: skip

    def records(self):
        status = self.job.wait(timeout=900)
        assert status == 0, self.stderr.read_bytes()[-3000:]
        # Every call was journaled, and took its checkpoint folder with it.
        assert not checkpoint_root(self.out).exists()
        return records_of(self.out)


@pytest.fixture(scope="module")
def uninterrupted(tmp_path_factory):
    whole = Uninterrupted(tmp_path_factory.mktemp("whole") / "out")
    yield whole
    if whole.job.poll() is None:  # a test failed before it waited for it
        os.killpg(whole.job.pid, signal.SIGKILL)
        whole.job.wait()


def test_a_process_killed_inside_a_call_loses_only_its_last_states(uninterrupted, tmp_path):
    out = tmp_path / "out"

    def kill_one_process(job):
        # The processes are held still while the folder is looked at, so that the state
        # seen cannot be replaced by its temperature's record before the kill; then one
        # is killed, and the others with it, as a lost node takes them.
        ranks = held_still_with(out, job, "run-*.state")
        os.kill(ranks[-1], signal.SIGKILL)
        for pid in ranks[:-1]:
            os.kill(pid, signal.SIGKILL)

    status = stop_inside_a_call(
        out, kill_one_process, "run-*.state", "--checkpoint-seconds", "0.05"
    )
    assert status != 0
    folder, states = stopped_call(out)
    assert states, "the killed call kept no running state"
    records = len(list(folder.glob("record-*.state")))

    # Another number of processes, and another interval: neither changes a record.
    done = run(out, processes=3)
    assert done.returncode == 0, done.stderr[-3000:]
    assert assert_continued(done.stdout, folder) == (records, len(states))
    assert b"is not used" not in done.stderr, done.stderr[-3000:]
    assert records_of(out) == uninterrupted.records()
    assert not checkpoint_root(out).exists()


def test_a_stop_writes_the_running_states_and_a_damaged_one_is_run_again(uninterrupted, tmp_path):
    out = tmp_path / "out"

    # No state is due in the call: the running states in the folder after the stop, the
    # stop wrote (once a run of the call has finished, so that the call is well under way).
    def terminate(job):
        # SIGTERM to every process at once, as a batch system sends it (mpirun would pass
        # it on only a second later, when the call may be over), while they are held still
        # in the call that was seen.
        ranks = held_still_with(out, job, "record-*.state", pilot_calls())
        for pid in ranks:
            os.kill(pid, signal.SIGTERM)
        for pid in ranks:
            os.kill(pid, signal.SIGCONT)

    status = stop_inside_a_call(
        out, terminate, "record-*.state", "--checkpoint-seconds", "1e9", first_call=pilot_calls()
    )
    assert status != 0
    folder, states = stopped_call(out)
    assert states, "the stop wrote no running state"
    damaged = states[0]
    content = bytearray(damaged.read_bytes())
    content[len(content) // 2] ^= 0xFF
    damaged.write_bytes(bytes(content))

    done = run(out, processes=1)
    assert done.returncode == 0, done.stderr[-3000:]
    assert assert_continued(done.stdout, folder)[1] == len(states)
    warnings = [line for line in done.stderr.splitlines() if b"is not used" in line]
    assert len(warnings) == 1, done.stderr[-3000:]
    assert (
        damaged.name.encode() in warnings[0] and b"starts again from its beginning" in warnings[0]
    )
    assert records_of(out) == uninterrupted.records()
    assert not checkpoint_root(out).exists()


def test_a_folder_of_another_sweep_is_refused_and_restart_clears_it(tmp_path):
    out = tmp_path / "out"
    folder = checkpoint_root(out) / "call_0000"
    folder.mkdir(parents=True)
    made = subprocess.run(
        [sys.executable, "-c",
         "import sys; from mpi4py import MPI; import _ferrosim\n"
         "_ferrosim.run_parallel_metropolis([2.0], 4, 10, 10, 1, 1, sys.argv[1], False, "
         "False, checkpoint_dir=sys.argv[2])",
         str(tmp_path / "lattices"), str(folder)],
        capture_output=True, timeout=120, env=program_environment(tmp_path),
    )  # fmt: skip
    assert made.returncode == 0, made.stderr
    before = {p.name: p.read_bytes() for p in folder.iterdir()}

    refused = run(out, processes=1)
    assert refused.returncode == 2, refused.stderr[-3000:]
    assert refused.stderr.count(b"error:") == 1 and b"Traceback" not in refused.stderr
    assert str(folder).encode() in refused.stderr and b"--restart" in refused.stderr
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == before

    journal.clear(out)  # what --restart does first
    assert not checkpoint_root(out).exists()


def test_links_at_the_checkpoint_names_are_refused_and_never_followed(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "keep.state").write_text("not the demonstration's")
    for link in ("journal/checkpoints", "journal/checkpoints/call_0003"):
        out = tmp_path / link.replace("/", "_") / "out"
        (out / link).parent.mkdir(parents=True)
        (out / link).symlink_to(elsewhere)
        checked = subprocess.run(
            [sys.executable, str(DEMO), "--check-options", *CAMPAIGN, "-o", str(out)],
            capture_output=True, text=True, timeout=120, env=program_environment(tmp_path),
        )  # fmt: skip
        assert checked.returncode == 2 and "symbolic link" in checked.stderr, checked.stderr
        assert str(out / link) in checked.stderr
        journal.clear(out)
        remove_checkpoints(out)
        assert (out / link).is_symlink()
    assert [p.name for p in elsewhere.iterdir()] == ["keep.state"]


def test_removing_a_calls_checkpoints_takes_only_its_files(tmp_path):
    out = tmp_path / "out"
    outside = tmp_path / "outside.state"
    outside.write_text("kept")
    call = checkpoint_root(out) / "call_0002"
    (call / "user_folder").mkdir(parents=True)
    (call / "run-1.state").write_bytes(b"x")
    (call / "record-0.state").symlink_to(outside)
    other = checkpoint_root(out) / "call_0003"
    other.mkdir()
    (other / "sweep.state").write_bytes(b"x")

    remove_checkpoints(out, 2)
    assert sorted(p.name for p in call.iterdir()) == ["user_folder"]
    assert outside.read_text() == "kept" and (other / "sweep.state").exists()
    (call / "user_folder").rmdir()
    remove_checkpoints(out, 2)
    remove_checkpoints(out, 3)
    assert not checkpoint_root(out).exists() and (out / "journal").is_dir()


@pytest.mark.parametrize("value", ["0", "-1", "nan", "inf", "2e9", "a minute"])
def test_the_interval_must_be_a_positive_number_of_seconds(tmp_path, value):
    checked = subprocess.run(
        [sys.executable, str(DEMO), "--check-options", *CAMPAIGN, "-o", str(tmp_path / "out"),
         "--checkpoint-seconds", value],
        capture_output=True, text=True, timeout=120, env=program_environment(tmp_path),
    )  # fmt: skip
    assert checked.returncode == 2 and "--checkpoint-seconds" in checked.stderr, checked.stderr

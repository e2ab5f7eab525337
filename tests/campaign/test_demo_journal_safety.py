"""The demonstration's output folder and journal under faults a user or a script can cause:
links planted in the folder, two campaigns into one folder, damaged, foreign or outdated
journal files, a lost options file, snapshots deleted after a campaign. Every case ends
with one message and status 2 before any simulation, or with a correct run; nothing
outside the output folder is ever written or deleted."""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from ferrosim_campaign.report import output
from ferrosim_campaign.shared import whole_file
from ferrosim_campaign.shared.paths import LOCK_FILE, remove_stale_snapshots
from ferrosim_testing.campaign_runs import program_environment

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "demo.py"


MPIRUN = shutil.which("mpirun")
CAMPAIGN = ["--quick", "--no-figures"]


def environment(tmp):
    return program_environment(tmp)


def demo(out, *extra, launcher=(), check=False, campaign=CAMPAIGN):
    """Runs examples/demo.py (the option check of scripts/demo.sh with ``check``)."""
    return subprocess.run(
        [*launcher, sys.executable, str(DEMO), *(["--check-options"] if check else []),
         *campaign, "-o", str(out), *extra],
        capture_output=True, text=True, timeout=600, env=environment(Path(out).parent),
    )  # fmt: skip


def two_processes():
    if MPIRUN is None:
        pytest.skip("mpirun is not on the PATH")
    return (MPIRUN, "--oversubscribe", "--bind-to", "none", "-n", "2")


def refused_once(done, fragment):
    __tracebackhide__ = True
    assert done.returncode == 2, (done.returncode, done.stdout[-2000:], done.stderr[-2000:])
    assert done.stderr.count("error:") == 1 and fragment in done.stderr, done.stderr
    assert "Traceback" not in done.stderr and "MPI_ABORT" not in done.stderr, done.stderr


@pytest.fixture(scope="module")
def finished(tmp_path_factory):
    """A finished quick campaign with its journal and snapshots (one process)."""
    out = tmp_path_factory.mktemp("finished") / "out"
    done = demo(out)
    assert done.returncode == 0, done.stderr[-3000:]
    return out


@pytest.fixture
def copy(finished, tmp_path):
    out = tmp_path / "out"
    shutil.copytree(finished, out, symlinks=True)
    return out


def archive_tree(root):
    """An archive of saved configurations, laid out like snapshots/L_64."""
    for t in ("1.800", "2.269"):
        (root / f"T_{t}").mkdir(parents=True)
        for step in (0, 250):
            (root / f"T_{t}" / f"step_{step}.npy").write_bytes(b"archived " + t.encode())
    return sorted(p.relative_to(root) for p in root.rglob("*"))


@pytest.mark.parametrize("linked", ["snapshots", "snapshots/L_64", "snapshots/L_64/T_2.269"])
def test_the_snapshot_clean_up_deletes_nothing_through_a_link(tmp_path, linked):
    out, archive = tmp_path / "out", tmp_path / "archive"
    before = archive_tree(archive)
    own = out / "snapshots" / "L_16" / "T_1.800" / "step_0.npy"
    if linked != "snapshots":
        own.parent.mkdir(parents=True)
        own.write_bytes(b"stale")
    link = out / linked
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(archive / "T_2.269" if linked.endswith("T_2.269") else archive)
    remove_stale_snapshots(out)
    assert sorted(p.relative_to(archive) for p in archive.rglob("*")) == before
    assert all(p.read_bytes().startswith(b"archived") for p in archive.rglob("*.npy"))
    assert link.is_symlink()  # left as it was
    assert not own.exists() and not own.parent.exists()  # the demonstration's own: gone


def test_the_clean_up_removes_a_planted_step_link_but_not_its_target(tmp_path):
    target = tmp_path / "precious.npy"
    target.write_bytes(b"precious")
    folder = tmp_path / "out" / "snapshots" / "L_8" / "T_2.000"
    folder.mkdir(parents=True)
    (folder / "step_0.npy").symlink_to(target)
    remove_stale_snapshots(tmp_path / "out")
    assert target.read_bytes() == b"precious" and not (tmp_path / "out" / "snapshots").exists()


WRITERS = {
    "journal file": lambda path: whole_file.write_whole(path, '{"whole": true}'),
    "results.csv": lambda path: output.write_csv([], path),
    "results.json": lambda path: output.write_json(path, {"whole": True}),
}


@pytest.mark.parametrize("writer", WRITERS)
def test_atomic_writes_never_write_through_a_planted_link(tmp_path, writer, monkeypatch):
    victim = tmp_path / "victim"
    victim.write_text("the victim's")
    folder = tmp_path / "out"
    folder.mkdir()
    path = folder / "call_0000.json"
    # Links at the final name, at the temporary name of a predictable scheme, and at the
    # first name the unpredictable scheme draws (forced here), which it must step past.
    names = iter(["0123456789abcdef", "fedcba9876543210"])
    monkeypatch.setattr(whole_file.secrets, "token_hex", lambda n: next(names))
    for name in (
        path.name,
        f".{path.name}.{os.getpid()}.tmp",
        f".{path.name}.0123456789abcdef.tmp",
    ):
        (folder / name).symlink_to(victim)
    WRITERS[writer](path)
    assert victim.read_text() == "the victim's"
    assert not path.is_symlink() and path.stat().st_size > 0
    assert (folder / f".{path.name}.0123456789abcdef.tmp").is_symlink()
    assert not (folder / f".{path.name}.fedcba9876543210.tmp").exists()  # renamed


def hold_lock(out):
    out.mkdir(parents=True, exist_ok=True)
    descriptor = os.open(out / LOCK_FILE, os.O_RDWR | os.O_CREAT)
    fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    os.write(descriptor, b"4321\n")
    return descriptor


def test_a_locked_folder_is_refused_by_the_check_and_every_launch(copy):
    held = hold_lock(copy)
    files = {p: p.stat().st_mtime_ns for p in copy.rglob("*")}
    try:
        launches = (dict(check=True), dict(), dict(launcher=two_processes()))
        for extra, launch in [*(([], launch) for launch in launches), (["--reanalyse"], {})]:
            done = demo(copy, *extra, **launch)
            refused_once(done, f"another campaign is using {copy} (process 4321)")
            assert {p: p.stat().st_mtime_ns for p in copy.rglob("*")} == files, launch
    finally:
        os.close(held)
    assert demo(copy, check=True).returncode == 0  # free again


def test_a_running_campaign_holds_its_folder_until_it_ends(tmp_path):
    out = tmp_path / "out"
    long = ["--quick", "--steps", "64000", "--no-figures", "--no-snapshots"]
    job = subprocess.Popen(
        [sys.executable, str(DEMO), *long, "-o", str(out)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=environment(tmp_path),
    )  # fmt: skip
    try:
        deadline = time.monotonic() + 300
        while not (out / "journal" / "call_0000.json").exists() and job.poll() is None:
            assert time.monotonic() < deadline
            time.sleep(0.02)
        assert job.poll() is None, "the campaign ended before the second one started"
        second = demo(out, campaign=long)
        refused_once(second, f"another campaign is using {out} (process {job.pid})")
        refused_once(demo(out, check=True, campaign=long), "another campaign is using")
    finally:
        job.send_signal(signal.SIGTERM)
        job.communicate(timeout=120)
    descriptor = os.open(out / LOCK_FILE, os.O_RDONLY)
    fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)  # released by the ended run
    os.close(descriptor)


def call_file(out, number):
    return out / "journal" / f"call_{number:04d}.json"


def edit(path, change):
    document = json.loads(path.read_text())
    change(document)
    path.write_text(json.dumps(document))


def truncate(out):
    path = call_file(out, 2)
    path.write_bytes(path.read_bytes()[:100])


def drop_mean_mag(out):
    edit(call_file(out, 3), lambda d: d["records"][1].pop("mean_mag"))


def other_seed(out):
    edit(call_file(out, 3), lambda d: d["records"][0].update(seed=7))


def foreign_number(out):
    shutil.copy(call_file(out, 0), call_file(out, 99))


def earlier_call_file(out):
    edit(call_file(out, 1), lambda d: [d.pop("version"), d.pop("settings")])


def unknown_call_version(out):
    edit(call_file(out, 1), lambda d: d.update(version=7))


def earlier_options(out):
    edit(out / "journal" / "options.json", lambda d: d.update(version=1))


def unknown_options_version(out):
    edit(out / "journal" / "options.json", lambda d: d.update(version="x"))


def linked_call_file(out):
    call_file(out, 4).unlink()
    call_file(out, 4).symlink_to(call_file(out, 5))


def folder_as_call_file(out):
    call_file(out, 4).unlink()
    call_file(out, 4).mkdir()


def linked_journal(out):
    (out / "journal").rename(out.parent / "elsewhere")
    (out / "journal").symlink_to(out.parent / "elsewhere")


def linked_snapshot_lattice(out):
    (out / "snapshots" / "L_16").rename(out.parent / "archive")
    (out / "snapshots" / "L_16").symlink_to(out.parent / "archive")


def no_options_and_other_steps(out):
    (out / "journal" / "options.json").unlink()
    return ["--steps", "1700"]


def snapshot_call_of_other_size(out):
    last = max(int(p.stem[5:]) for p in (out / "journal").glob("call_*.json"))
    edit(call_file(out, last), lambda d: d["settings"].update(L=32))


DAMAGES = {
    truncate: "call_0002.json is damaged",
    drop_mean_mag: "call_0003.json is damaged (record 1 has no number 'mean_mag')",
    other_seed: "call_0003.json is damaged (record 0 has seed 7, not",
    foreign_number: "call_0099.json is not a call of this campaign",
    earlier_call_file: "call_0001.json was written by an earlier version of the demonstration",
    unknown_call_version: "call_0001.json comes from another version of the demonstration",
    earlier_options: "was written by an earlier version of the demonstration (journal version 1",
    unknown_options_version: "comes from another version of the demonstration",
    linked_call_file: "call_0004.json is damaged (a symbolic link",
    folder_as_call_file: "call_0004.json is damaged (not a regular file)",
    linked_journal: "journal is a symbolic link",
    linked_snapshot_lattice: "snapshots/L_16 is a symbolic link",
    no_options_and_other_steps: "call_0000.json was made for another campaign than this "
    "command's call 0 (other runs)",
    snapshot_call_of_other_size: "was made for another campaign than this command's call",
}


@pytest.mark.parametrize("damage", DAMAGES, ids=lambda f: f.__name__)
def test_a_damaged_foreign_or_outdated_journal_is_refused_before_the_run(copy, damage):
    extra = damage(copy) or []
    refused_once(demo(copy, *extra, check=True), DAMAGES[damage])
    if damage not in (linked_journal, linked_snapshot_lattice):  # not the journal's to clear
        assert demo(copy, *extra, "--restart", check=True).returncode == 0


@pytest.mark.parametrize("damage", [drop_mean_mag, no_options_and_other_steps])
def test_under_mpirun_a_damaged_journal_gives_one_message_and_no_abort(copy, damage):
    extra = damage(copy) or []
    before = sorted(p.name for p in (copy / "journal").iterdir())
    refused_once(demo(copy, *extra, launcher=two_processes()), DAMAGES[damage])
    assert sorted(p.name for p in (copy / "journal").iterdir()) == before


def test_a_lost_options_file_with_the_same_command_reuses_every_call(copy, finished):
    (copy / "journal" / "options.json").unlink()
    done = demo(copy)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "call 1/" not in done.stdout  # nothing simulated again
    records = [json.loads((f / "records.json").read_text())["records"] for f in (copy, finished)]
    assert records[0] == records[1]


def test_deleted_snapshots_are_made_again_by_a_rerun(copy, finished):
    shutil.rmtree(copy / "snapshots")
    done = demo(copy)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "the journaled snapshot call is run again" in done.stdout
    for path in (finished / "snapshots").rglob("*.npy"):
        assert (copy / path.relative_to(finished)).read_bytes() == path.read_bytes()


def test_a_campaign_without_snapshots_leaves_a_linked_archive_alone(copy, tmp_path):
    archive = tmp_path / "archive" / "L_64"
    before = archive_tree(archive)
    (copy / "snapshots" / "L_64").symlink_to(archive)
    done = demo(copy, "--no-snapshots", "--restart")
    assert done.returncode == 0, done.stderr[-3000:]
    assert sorted(p.relative_to(archive) for p in archive.rglob("*")) == before
    assert (copy / "snapshots" / "L_64").is_symlink()


@pytest.mark.parametrize("kind", ["file", "dangling link"])
def test_an_output_that_is_no_folder_is_refused(tmp_path, kind):
    out = tmp_path / "out"
    if kind == "file":
        out.write_text("a file")
        fragment = "exists and is not a folder"
    else:
        out.symlink_to(tmp_path / "gone")
        fragment = f"is a symbolic link to {tmp_path / 'gone'}, which is not a folder"
    for launch in (dict(check=True), dict()):
        refused_once(demo(out, **launch), fragment)

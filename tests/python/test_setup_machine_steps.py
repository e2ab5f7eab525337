"""Two set-ups of two checkouts at once, each running scripts/setup.sh --machine-only with
slow stand-ins for apt-get, dpkg-query, localedef and locale on the PATH: whichever way they
meet, the second one's tests start only after every step of the first that changes the
machine has ended, and only once the locale can be set.

The stand-ins are as slow, and as misleading, as the real tools: apt-get lists each package
as installed (what dpkg-query reports) some time before it is done with them, and localedef
lists the new locale (what `locale -a` shows) some time before it can be loaded."""

from __future__ import annotations

import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

STUBS = {
    "apt-get": r"""
[ "${1:-}" = -o ] && shift 2
command=$1; shift
if [ "$command" = update ]; then
    event apt-update start; sleep 0.2; event apt-update end; exit 0
fi
packages=()
for arg in "$@"; do case "$arg" in -*) ;; *) packages+=("$arg") ;; esac; done
event apt-install start "${packages[@]}"
for pkg in "${packages[@]}"; do echo "$pkg" >>"$STATE/installed"; sleep 0.02; done
event apt-install listed
# Install scripts and triggers, with every package already shown as installed.
sleep 1
event apt-install end
""",
    "dpkg-query": r"""
for arg in "$@"; do
    case "$arg" in -*) continue ;; esac
    grep -qx -- "$arg" "$STATE/installed" 2>/dev/null && echo "ii $arg 1.0"
done
exit 0
""",
    "localedef": r"""
event localedef start
echo listed >"$STATE/archive"
sleep 1
echo ready >"$STATE/archive"
event localedef end
""",
    "locale": r"""
state="$(cat "$STATE/archive" 2>/dev/null || true)"
if [ "${1:-}" = -a ]; then
    printf 'C\nPOSIX\n'
    [ -n "$state" ] && echo de_DE.utf8
    exit 0
fi
if [ "${LC_ALL:-}" = de_DE.UTF-8 ] && [ "$state" = ready ]; then
    echo 'decimal_point=","'
else
    echo "locale: Cannot set LC_ALL to default locale: No such file or directory" >&2
    echo 'decimal_point="."'
fi
""",
    "locale-gen": "event locale-gen start; exit 1\n",
    "sudo": 'exec "$@"\n',
}


@pytest.fixture
def machine(tmp_path):
    """A PATH of stand-ins, their state, the events they record, and a lock and locale.gen
    of this test's own."""
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    prelude = '#!/usr/bin/env bash\nevent() { echo "$RUN $*" >>"$EVENTS"; }\n'
    for name, body in STUBS.items():
        (stubs / name).write_text(prelude + body)
        (stubs / name).chmod(0o755)
    state = tmp_path / "state"
    state.mkdir()
    (tmp_path / "locale.gen").write_text("# de_DE ISO-8859-1\n# de_DE.UTF-8 UTF-8\n")
    env = dict(
        os.environ,
        PATH=f"{stubs}:{os.environ['PATH']}",
        STATE=str(state),
        EVENTS=str(tmp_path / "events"),
        FERROSIM_SETUP_SYSTEM_LOCK=str(tmp_path / "system.lock"),
        FERROSIM_SETUP_LOCALE_GEN=str(tmp_path / "locale.gen"),
    )
    return tmp_path, env


def checkout(tmp_path: Path, name: str) -> Path:
    """A checkout of its own, so that only the machine-wide lock stands between the two."""
    scripts = tmp_path / name / "scripts"
    scripts.mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "setup.sh", scripts / "setup.sh")
    return scripts / "setup.sh"


def events(tmp_path: Path) -> list[str]:
    path = tmp_path / "events"
    return path.read_text().splitlines() if path.exists() else []


def start_setup(tmp_path, env, run, flags, outputs):
    """Starts a set-up; when it has ended, records its tests' start and whether the locale
    could be set at that moment."""
    command = ["bash", str(checkout(tmp_path, run)), *flags, "--machine-only"]
    proc = subprocess.Popen(
        command, env=dict(env, RUN=run), stdout=subprocess.PIPE, stderr=subprocess.STDOUT
    )

    def wait():
        output, _ = proc.communicate(timeout=120)
        outputs[run] = (proc.returncode, output.decode())
        ready = (tmp_path / "state" / "archive").read_text().strip() == "ready"
        with open(tmp_path / "events", "a") as f:
            f.write(f"{run} test-start {'locale-ready' if ready else 'no-locale'}\n")

    thread = threading.Thread(target=wait)
    thread.start()
    return thread


def work_intervals(log: list[str]) -> list[tuple[str, int, int]]:
    """(run and step, index of its start, index of its end) for every step that changes
    the machine."""
    intervals = []
    for i, line in enumerate(log):
        run, step, what, *_ = line.split() + [""]
        if what == "start":
            end = log.index(f"{run} {step} end", i)
            intervals.append((f"{run} {step}", i, end))
    return intervals


@pytest.mark.parametrize(
    ("second_flags", "second_arrives_at"),
    [
        (["--test"], "A apt-install start"),
        # Every package shown as installed, apt-get not done with them.
        ([], "A apt-install listed"),
        # The locale listed, not yet loadable.
        (["--test"], "A localedef start"),
        # With packages of its own to install once the first is done.
        (["--sanitizers"], "A apt-install start"),
    ],
    ids=["during-install", "packages-listed", "during-localedef", "packages-of-its-own"],
)
def test_second_setup_waits_for_the_first_ones_machine_steps(
    machine, second_flags, second_arrives_at
):
    tmp_path, env = machine
    outputs = {}
    first = start_setup(tmp_path, env, "A", ["--test"], outputs)
    deadline = time.monotonic() + 60
    while not any(line.startswith(second_arrives_at) for line in events(tmp_path)):
        assert time.monotonic() < deadline, events(tmp_path)
        time.sleep(0.01)
    second = start_setup(tmp_path, env, "B", second_flags, outputs)
    first.join()
    second.join()

    assert outputs["A"][0] == 0, outputs["A"][1]
    assert outputs["B"][0] == 0, outputs["B"][1]
    log = events(tmp_path)
    intervals = work_intervals(log)
    # One at a time.
    for (_, _, end), (step, start, _) in zip(intervals, intervals[1:]):
        assert start > end, (step, log)
    # The second's tests start after the first's last step has ended.
    last_end_of_first = max(end for step, _, end in intervals if step.startswith("A "))
    assert log.index("B test-start locale-ready") > last_end_of_first, log
    assert "A test-start locale-ready" in log
    # Each package installed once, the locale generated once.
    installed = (tmp_path / "state" / "installed").read_text().split()
    assert len(installed) == len(set(installed)) > 0
    assert [step for step, _, _ in intervals].count("A localedef") == 1
    others = ("B localedef", "A locale-gen", "B locale-gen")
    assert not any(step.startswith(others) for step, _, _ in intervals)
    assert "waiting for another set-up" in outputs["B"][1]
    assert "\nde_DE.UTF-8 UTF-8\n" in (tmp_path / "locale.gen").read_text()


def test_a_setup_fails_when_the_generated_locale_cannot_be_set(machine):
    tmp_path, env = machine
    stubs = tmp_path / "stubs"
    (stubs / "localedef").write_text('#!/usr/bin/env bash\necho listed >"$STATE/archive"\n')
    outputs = {}
    start_setup(tmp_path, env, "A", ["--test"], outputs).join()
    status, output = outputs["A"]
    assert status != 0
    assert "de_DE.UTF-8 was generated but cannot be set" in output

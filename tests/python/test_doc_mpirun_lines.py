"""The mpirun commands of README.md and docs/*.md that give a process several threads or run
under taskset say how to bind: Open MPI would otherwise bind each process of a small job to
one core (cores 0 and 1, whatever taskset allowed), and the threads would share it. Those of
the commands in scripts/ and .ci/ say so always: their processes inherit whatever threads
and CPUs the caller has."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
SCRIPTS = sorted([*(ROOT / "scripts").glob("*.sh"), *(ROOT / ".ci").iterdir()])
SHELL_FENCE = re.compile(r"^[ \t]*```(?:sh|bash|shell)[ \t]*\n(.*?)^[ \t]*```", re.M | re.S)
SEVERAL_THREADS = re.compile(r"\bOMP_NUM_THREADS=(?!1\b)\S+")


def mpirun_commands(text: str) -> list[str]:
    """The commands of the shell blocks that start mpirun, continuation lines joined."""
    commands = []
    for block in SHELL_FENCE.findall(text):
        for command in block.replace("\\\n", " ").splitlines():
            command = command.split("#", 1)[0]
            if re.search(r"\bmpirun\b", command):
                commands.append(" ".join(command.split()))
    return commands


def script_mpirun_commands(text: str) -> list[str]:
    """The commands of a shell script that start mpirun, continuation lines joined; lines
    that only print or mention it are left out."""
    commands = []
    for command in text.replace("\\\n", " ").splitlines():
        command = " ".join(command.split("#", 1)[0].split())
        if re.search(r"\bmpirun\b", command) and not re.match(r"(echo|printf)\b", command):
            commands.append(command)
    return commands


def needs_binding(command: str) -> bool:
    before, _, _ = command.partition("mpirun")
    return ("--bind-to" not in command) and (
        bool(SEVERAL_THREADS.search(command)) or re.search(r"\btaskset\b", before) is not None
    )


@pytest.mark.parametrize(
    ("command", "flagged"),
    [
        ("OMP_NUM_THREADS=4 mpirun -n 2 python s.py", True),
        ("mpirun -n 4 -x OMP_NUM_THREADS=8 python s.py", True),
        ("taskset -c 4-6 mpirun -n 2 python s.py", True),
        ("OMP_NUM_THREADS=4 mpirun --bind-to none -n 2 python s.py", False),
        ("mpirun --map-by ppr:1:socket --bind-to socket -x OMP_NUM_THREADS=8 python s.py", False),
        ("mpirun -n 8 -x OMP_NUM_THREADS=1 python s.py", False),
        ("mpirun -n 2 python s.py", False),
    ],
)
def test_the_rule_flags_threads_and_taskset_without_binding(command: str, flagged: bool) -> None:
    assert needs_binding(command) is flagged


def test_commands_are_read_from_shell_blocks_with_continuations_joined() -> None:
    text = (
        "mpirun in prose is no command\n"
        "```sh\nOMP_NUM_THREADS=2 mpirun -n 2 \\\n    --bind-to none python s.py   # comment\n```\n"
        "```python\nmpirun = 1\n```\n"
    )
    assert mpirun_commands(text) == ["OMP_NUM_THREADS=2 mpirun -n 2 --bind-to none python s.py"]


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_documented_mpirun_lines_with_threads_or_taskset_bind_to_none(document: Path) -> None:
    unbound = [c for c in mpirun_commands(document.read_text(encoding="utf-8")) if needs_binding(c)]
    assert unbound == []


def test_script_commands_are_read_with_continuations_joined_and_messages_left_out() -> None:
    text = (
        'echo "== tests under mpirun -n 2"\n'
        "# mpirun -n 2 in a comment\n"
        'timeout 600 mpirun --oversubscribe -n "$n" \\\n    "$PY" -m pytest   # run\n'
    )
    assert script_mpirun_commands(text) == [
        'timeout 600 mpirun --oversubscribe -n "$n" "$PY" -m pytest'
    ]


def test_the_test_command_starts_mpirun() -> None:
    # The scan below finds the commands it is meant to check.
    assert script_mpirun_commands((ROOT / "scripts" / "test.sh").read_text(encoding="utf-8"))


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_mpirun_lines_of_scripts_say_how_to_bind(script: Path) -> None:
    commands = script_mpirun_commands(script.read_text(encoding="utf-8"))
    assert [c for c in commands if "--bind-to" not in c] == []

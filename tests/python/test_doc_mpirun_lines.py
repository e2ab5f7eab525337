"""The mpirun commands of README.md and docs/*.md that give a process several threads or run
under taskset say how to bind: Open MPI would otherwise bind each process of a small job to
one core (cores 0 and 1, whatever taskset allowed), and the threads would share it."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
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

"""Every Python block of README.md and docs/*.md runs as written.

The blocks are read when the tests are collected, so a block added to any of these files is
tested without a change here. Each block runs alone, as a reader would paste it, in a fresh
folder: a block that imports mpi4py under `mpirun -n 2`, any other with the interpreter
alone. A block that reads the demonstration's output (it names demo_output/) finds there the
output of a quick demonstration run.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

# A fence may be indented (inside a list item); the closing fence has the same indent.
PYTHON_FENCE = re.compile(
    r"^(?P<indent>[ \t]*)```(?:python|py)[ \t]*(?:[ \t][^\n]*)?\n(?P<body>.*?)^(?P=indent)```",
    re.MULTILINE | re.DOTALL,
)
USES_MPI = re.compile(r"^\s*(?:from|import)\s+mpi4py\b", re.MULTILINE)
HANG_GUARD_SECONDS = 300


def python_blocks(text: str) -> list[tuple[int, str]]:
    """The Python blocks of a Markdown text: line of the opening fence, code dedented."""
    blocks = []
    for match in PYTHON_FENCE.finditer(text):
        indent = len(match["indent"])
        code = "".join(line[indent:] for line in match["body"].splitlines(keepends=True))
        blocks.append((text.count("\n", 0, match.start()) + 1, code))
    return blocks


def snippet_params() -> list[object]:
    params = []
    for document in DOCUMENTS:
        name = document.relative_to(ROOT).as_posix()
        for line, code in python_blocks(document.read_text(encoding="utf-8")):
            params.append(pytest.param(code, id=f"{name}:{line}"))
    return params


def test_blocks_are_found_with_their_indent_and_only_for_python() -> None:
    text = (
        "Intro\n"
        "```python\nprint(1)\n```\n"
        "```sh\necho no\n```\n"
        "- a list item:\n"
        "  ```python\n  if True:\n      print(2)\n  ```\n"
        "```py title\nprint(3)\n```\n"
        "```\nplain, not Python\n```\n"
    )
    assert python_blocks(text) == [
        (2, "print(1)\n"),
        (9, "if True:\n    print(2)\n"),
        (13, "print(3)\n"),
    ]


@pytest.fixture(scope="session")
def demo_output(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The output folder of a quick demonstration run on one process."""
    out = tmp_path_factory.mktemp("demo") / "demo_output"
    subprocess.run(
        [sys.executable, str(ROOT / "examples" / "demo.py"), "--quick", "--output", str(out)],
        check=True,
        capture_output=True,
        timeout=HANG_GUARD_SECONDS,
        env={**os.environ, "MPLBACKEND": "Agg"},
    )
    return out


@pytest.mark.parametrize("code", snippet_params())
def test_documentation_snippet_runs(
    code: str, tmp_path: Path, request: pytest.FixtureRequest
) -> None:
    if "demo_output/" in code:
        shutil.copytree(request.getfixturevalue("demo_output"), tmp_path / "demo_output")
    script = tmp_path / "snippet.py"
    script.write_text(code, encoding="utf-8")
    command = [sys.executable, str(script)]
    if USES_MPI.search(code):
        mpirun = shutil.which("mpirun")
        assert mpirun is not None, "mpirun is not on the PATH"
        command = [mpirun, "--oversubscribe", "-n", "2", *command]
    env = {
        **os.environ,
        "MPLBACKEND": "Agg",
        # mpirun refuses to start as root unless told that this is intended.
        "OMPI_ALLOW_RUN_AS_ROOT": "1",
        "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
    }
    result = subprocess.run(
        command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=HANG_GUARD_SECONDS
    )
    assert result.returncode == 0, (
        f"the snippet failed (exit {result.returncode}):\n{code}\n"
        f"--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}"
    )

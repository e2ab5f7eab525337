"""The stub-only package _ferrosim-stubs: installed beside the module, accepted and enforced
by mypy, and in agreement with the names and signatures of the real module."""

import ast
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _ferrosim

ROOT = Path(__file__).resolve().parents[2]
TYPING = ROOT / "tests" / "typing"
INSTALLED_STUB = Path(_ferrosim.__file__).parent / "_ferrosim-stubs" / "__init__.pyi"


def mypy(*arguments, cwd, cache):
    command = [
        sys.executable,
        "-m",
        "mypy",
        "--strict",
        "--no-error-summary",
        "--cache-dir",
        str(cache),
        *map(str, arguments),
    ]
    return subprocess.run(command, capture_output=True, text=True, timeout=240, cwd=cwd)


def test_stub_package_is_installed_beside_the_module():
    assert (
        INSTALLED_STUB.read_text()
        == (ROOT / "stubs" / "_ferrosim-stubs" / "__init__.pyi").read_text()
    )


@pytest.mark.parametrize(
    "targets, cwd",
    [
        (["example.py"], TYPING),
        (["examples/demo.py", "src/ferrosim_campaign"], ROOT),
    ],
    ids=["typed-example", "campaign-package"],
)
def test_typed_programs_pass_strict_mypy(targets, cwd, tmp_path):
    done = mypy(*targets, cwd=cwd, cache=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_misuse_is_reported_on_exactly_the_marked_lines(tmp_path):
    source = (TYPING / "misuse.py").read_text().splitlines()
    expected = {
        n: line.split("# error:")[1].strip()
        for n, line in enumerate(source, start=1)
        if "# error:" in line
    }
    done = mypy("misuse.py", cwd=TYPING, cache=tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    reported: dict[int, list[str]] = {}
    for line in done.stdout.splitlines():
        match = re.match(r"misuse\.py:(\d+): error: (.*)", line)
        if match:
            reported.setdefault(int(match[1]), []).append(match[2])
    assert sorted(reported) == sorted(expected), done.stdout
    for n, fragment in expected.items():
        assert any(fragment.lower() in message.lower() for message in reported[n]), (n, reported[n])


def test_stubtest_finds_every_name_of_the_module(tmp_path):
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy.stubtest",
            "_ferrosim",
            "--allowlist",
            str(TYPING / "stubtest-allowlist.txt"),
            "--mypy-config-file",
            "/dev/null",
        ],
        capture_output=True,
        text=True,
        timeout=240,
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def runtime_signature(function):
    """(name, has default, kind) of each parameter, from the binding's docstring, where the
    markers / and * end the positional-only and begin the keyword-only parameters."""
    first = function.__doc__.strip().splitlines()[0]
    inner = first[first.index("(") + 1 : first.rindex(") ->")]
    parameters = []
    kind = "positional or keyword"
    for part in re.split(r",\s*(?![^\[]*\])", inner):
        name = part.split(":")[0].strip()
        if name == "/":
            parameters = [(n, d, "positional only") for n, d, _ in parameters]
        elif name == "*":
            kind = "keyword only"
        else:
            parameters.append((name, "=" in part, kind))
    return parameters


def stub_signature(node):
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [False] * (len(positional) - len(args.defaults)) + [True] * len(args.defaults)
    parameters = [
        (a.arg, d, "positional only" if a in args.posonlyargs else "positional or keyword")
        for a, d in zip(positional, defaults)
    ]
    for a, default in zip(args.kwonlyargs, args.kw_defaults):
        parameters.append((a.arg, default is not None, "keyword only"))
    return parameters


def test_stub_signatures_match_the_runtime():
    tree = ast.parse(INSTALLED_STUB.read_text())
    stub = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    (cls,) = [
        node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Ising2D"
    ]
    members = {node.name: node for node in cls.body if isinstance(node, ast.FunctionDef)}
    public = sorted(n for n in vars(_ferrosim.Ising2D) if not n.startswith("_")) + ["__init__"]
    assert sorted(members) == sorted(public)
    checked = [(getattr(_ferrosim.Ising2D, n), members[n]) for n in public]
    checked.append((_ferrosim.run_parallel_metropolis, stub["run_parallel_metropolis"]))
    for function, node in checked:
        runtime = [p for p in runtime_signature(function) if p[0] != "self"]
        stubbed = [p for p in stub_signature(node) if p[0] != "self"]
        assert len(runtime) == len(stubbed), node.name
        assert runtime == stubbed, node.name


def test_typed_example_runs_against_the_real_module(tmp_path):
    done = subprocess.run(
        [sys.executable, str(TYPING / "example.py"), str(tmp_path / "out")],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "typed example ran: 4 values" in done.stdout

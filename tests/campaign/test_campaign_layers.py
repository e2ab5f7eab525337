"""The campaign package's imports run one way: the shared layer at the bottom, the campaign
and the analysis beside each other over it, the report over the analysis, and the entry
module alone over all of them. A module that reaches sideways or up (the analysis reading
an option, the report the journal) ties the layers together again."""

import ast
import subprocess
import sys
from pathlib import Path

PACKAGE = Path(__file__).resolve().parents[2] / "src" / "ferrosim_campaign"
NAME = PACKAGE.name

# Layers each layer may import from, besides itself.
MAY_IMPORT = {
    "shared": set(),
    "campaign": {"shared"},
    "analysis": {"shared"},
    "report": {"analysis", "shared"},
}
ENTRY = {"main", "__main__"}


def module_name(path):
    parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imports_of(path):
    """The modules of the package that ``path`` imports, as dotted names."""
    here = module_name(path).split(".")
    package = here if path.name == "__init__.py" else here[:-1]
    found = []
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found += [a.name for a in node.names if a.name.split(".")[0] == NAME]
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package[: len(package) - node.level + 1]
                target = ".".join(base + ([node.module] if node.module else []))
            else:
                target = node.module or ""
            if target.split(".")[0] != NAME:
                continue
            # "from . import journal" imports a module, "from .plan import Call" a name of
            # one: the circle test takes the longest part that names a module.
            found += [f"{target}.{a.name}" for a in node.names]
    return found


def layer_of(dotted):
    parts = dotted.split(".")
    return parts[1] if len(parts) > 1 else ""


def sources():
    return sorted(PACKAGE.rglob("*.py"))


def test_every_module_belongs_to_a_layer_or_is_the_entry():
    top = {p.relative_to(PACKAGE).parts[0].removesuffix(".py") for p in sources()}
    assert top - {"__init__"} == set(MAY_IMPORT) | ENTRY


def test_no_import_reaches_sideways_or_up():
    crossing = []
    for path in sources():
        source = layer_of(module_name(path))
        if source in ENTRY:
            continue
        allowed = MAY_IMPORT.get(source, set()) | {source}
        if source == "":  # the package's own __init__ imports nothing of it
            allowed = set()
        for target in imports_of(path):
            if layer_of(target) not in allowed:
                crossing.append(f"{path.relative_to(PACKAGE)} imports {target}")
    assert crossing == []


def test_the_imports_between_modules_form_no_circle():
    modules = {module_name(p): p for p in sources()}

    def resolved(dotted):
        while dotted and dotted not in modules:
            dotted = dotted.rpartition(".")[0]
        return dotted

    graph = {m: {resolved(t) for t in imports_of(p)} - {m, ""} for m, p in modules.items()}
    done, active, circles = set(), [], []

    def visit(m):
        if m in active:
            circles.append(active[active.index(m) :] + [m])
            return
        if m in done:
            return
        active.append(m)
        for t in sorted(graph[m]):
            visit(t)
        active.pop()
        done.add(m)

    for m in sorted(graph):
        visit(m)
    assert circles == []


def test_the_option_check_needs_neither_numpy_nor_mpi():
    # scripts/demo.sh checks the options in a plain interpreter before mpirun starts.
    code = (
        "import sys\n"
        "from ferrosim_campaign.main import check_only\n"
        "status = check_only(['--quick', '-o', sys.argv[1]])\n"
        "heavy = sorted({'numpy', 'mpi4py', 'matplotlib', '_ferrosim'} & set(sys.modules))\n"
        "print(status, heavy)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code, "/nonexistent/ferrosim-out"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.stdout.split("\n")[0] == "0 []", done.stdout + done.stderr

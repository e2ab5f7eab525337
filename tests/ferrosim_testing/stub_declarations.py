"""What the stub package declares of run_parallel_metropolis: its parameters, in call
order, and the keys of one record."""

import ast
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "stubs" / "_ferrosim-stubs" / "__init__.pyi"


def _stub_node(kind, name):
    (node,) = [
        node
        for node in ast.parse(STUB.read_text()).body
        if isinstance(node, kind) and node.name == name
    ]
    return node


def sweep_parameters():
    """The parameter names of run_parallel_metropolis, in their declared order, the
    keyword-only ones last."""
    function = _stub_node(ast.FunctionDef, "run_parallel_metropolis")
    return tuple(a.arg for a in function.args.args + function.args.kwonlyargs)


def required_sweep_parameters():
    """The parameters of run_parallel_metropolis that a call must give (by position or
    keyword), in their declared order."""
    function = _stub_node(ast.FunctionDef, "run_parallel_metropolis")
    return tuple(a.arg for a in function.args.args + function.args.kwonlyargs)


def record_keys():
    """The keys of one sweep record, in order, read from the stub's TypedDict."""
    return list(record_key_types())


def record_key_types():
    """{key: its annotation as written} of one sweep record, in order."""
    record = _stub_node(ast.ClassDef, "_TemperatureRecord")
    return {
        field.target.id: ast.unparse(field.annotation)
        for field in record.body
        if isinstance(field, ast.AnnAssign)
    }


# The parameters of run_parallel_metropolis, in their declared order. A test holds them,
# the stub's and the bound function's to each other.
SWEEP_PARAMETERS = sweep_parameters()
# Those of them that every call gives; the others are keyword-only and default to None.
REQUIRED_SWEEP_PARAMETERS = required_sweep_parameters()

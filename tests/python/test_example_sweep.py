"""examples/sweep_mpi.py runs as the README shows it, also on more processes than it has
temperatures, and prints the same table whatever the number of processes."""

from __future__ import annotations

import ast
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "sweep_mpi.py"
ROW = re.compile(r"^\s*(\d+\.\d{3})(?:\s+-?\d+\.\d+){6}\s*$")


def table_rows(processes: int) -> list[str]:
    mpirun = shutil.which("mpirun")
    assert mpirun is not None, "mpirun is not on the PATH"
    env = {
        **os.environ,
        "OMPI_ALLOW_RUN_AS_ROOT": "1",
        "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
        "OMP_NUM_THREADS": "1",
    }
    result = subprocess.run(
        [mpirun, "--oversubscribe", "-n", str(processes), sys.executable, str(EXAMPLE)],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"{processes} processes" in result.stdout
    return [line for line in result.stdout.splitlines() if ROW.match(line)]


def test_example_prints_one_row_per_temperature_in_order_for_any_process_count() -> None:
    source = EXAMPLE.read_text(encoding="utf-8")
    temperatures = ast.literal_eval(re.search(r"^TEMPERATURES = (\[.*\])$", source, re.M)[1])
    assert len(temperatures) < 8  # so that 8 processes leave some without a temperature
    rows = table_rows(2)
    printed = [float(ROW.match(row)[1]) for row in rows]
    assert printed == sorted(temperatures)
    assert table_rows(8) == rows

"""The threads of one process take the block's temperatures round-robin: every record, and
the order of the list, come out bit for bit as with one thread, whatever the number of
threads, for temperatures in any order and of very different costs."""

import json
import os
import subprocess
import sys

import pytest

# Spread temperatures, from large Wolff clusters to small ones, in an order that is neither
# rising nor falling, so that each thread gets a mix of them.
TEMPS = [1.8 + 0.08 * ((5 * i) % 16) for i in range(16)]

CHILD = r"""
import json, sys
from mpi4py import MPI
import _ferrosim

out, temps = sys.argv[1], json.loads(sys.argv[2])
records = [
    _ferrosim.run_parallel_metropolis(temps, 16, 200, 50, 1, 7, out, use_wolff, False)
    for use_wolff in (False, True)
]
with open(sys.argv[3], "w") as f:
    json.dump([[{k: float.hex(v) if isinstance(v, float) else v for k, v in r.items()
                 if k != "correlation_function"} | {"G": [float.hex(g) for g in r["correlation_function"]]}
                for r in sweep] for sweep in records], f)
"""


def records_on(tmp_path, threads):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    report = tmp_path / f"records{threads}.json"
    done = subprocess.run(
        [sys.executable, str(script), str(tmp_path / "out"), json.dumps(TEMPS), str(report)],
        env=dict(os.environ, OMP_NUM_THREADS=str(threads)),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(report.read_text())


@pytest.fixture(scope="module")
def one_thread(tmp_path_factory):
    return records_on(tmp_path_factory.mktemp("one"), 1)


@pytest.mark.parametrize("threads", [2, 3, 4, 16])
def test_records_and_their_order_do_not_depend_on_the_threads(tmp_path, one_thread, threads):
    metropolis, wolff = one_thread
    assert [float.fromhex(r["T"]) for r in metropolis] == TEMPS
    assert metropolis != wolff
    assert records_on(tmp_path, threads) == one_thread

"""A program that closed its standard streams: snapshot files never take descriptors 0, 1
or 2, and the progress line is not written into whatever file takes descriptor 1 later."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

# Closes the descriptors named in argv[2] and runs a sweep that writes many snapshots on
# several threads. A Python thread meanwhile writes to descriptor 1 as fast as it can, as a
# program's own output or the progress line would, and looks at what descriptors 0 to 2
# refer to: a snapshot there would take those bytes into the file.
SNAPSHOTS_CHILD = r"""
import json, os, sys, threading
from mpi4py import MPI
import _ferrosim

out, closed, report = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
for fd in closed:
    os.close(fd)
seen = set()
done = threading.Event()

def pester():
    while not done.is_set():
        try:
            os.write(1, b"program output\n")
        except OSError:
            pass
        for fd in (0, 1, 2):
            try:
                target = os.readlink(f"/proc/self/fd/{fd}")
            except OSError:
                continue
            if target.startswith(out):
                seen.add(fd)

helper = threading.Thread(target=pester)
helper.start()
try:
    records = _ferrosim.run_parallel_metropolis(
        [1.5 + 0.1 * i for i in range(8)], 64, 200, 0, 1, 5, out, False, True
    )
finally:
    done.set()
    helper.join()
with open(report, "w") as f:
    json.dump({"records": len(records), "descriptors": sorted(seen)}, f)
"""


@pytest.mark.parametrize("closed", [[1], [0, 1, 2]], ids=["stdout", "all three"])
def test_snapshots_never_take_a_standard_descriptor(tmp_path, closed):
    out, report = tmp_path / "out", tmp_path / "report.json"
    script = tmp_path / "child.py"
    script.write_text(SNAPSHOTS_CHILD)
    done = subprocess.run(
        [sys.executable, str(script), str(out), json.dumps(closed), str(report)],
        env=dict(os.environ, OMP_NUM_THREADS="4"),
        capture_output=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    result = json.loads(report.read_text())
    assert result == {"records": 8, "descriptors": []}
    snapshots = sorted(out.rglob("step_*.npy"))
    assert len(snapshots) == 8 * 200
    for path in snapshots:
        # Whole files: the NPY header, then 64 x 64 spins and nothing else.
        assert path.stat().st_size == 80 + 4 * 64 * 64, path
        assert set(np.unique(np.load(path))) <= {-1, 1}, path
    assert not list(out.rglob(".*.tmp"))


# Closes descriptor 1, then, once the sweep has started, opens a file of its own, which
# takes the free descriptor 1 well before the first temperature is finished and drawn. The
# progress line belongs to the standard output the sweep started with, and none of it may
# reach that file.
REOPENED_CHILD = r"""
import os, sys, threading, time
from mpi4py import MPI
import _ferrosim

out, victim = sys.argv[1], sys.argv[2]
os.close(1)
opened = []

def open_when_started():
    while not os.path.isdir(os.path.join(out, "L_16")):
        time.sleep(0.001)
    opened.append(os.open(victim, os.O_WRONLY | os.O_CREAT | os.O_TRUNC))

helper = threading.Thread(target=open_when_started)
helper.start()
records = _ferrosim.run_parallel_metropolis([2.0] * 8, 16, 20000, 100, 1, 5, out, False, False)
helper.join()
os.write(2, f"{len(records)} {opened}".encode())
"""


def test_progress_line_is_not_written_to_a_file_that_took_descriptor_1(tmp_path):
    script, victim = tmp_path / "child.py", tmp_path / "victim.txt"
    script.write_text(REOPENED_CHILD)
    done = subprocess.run(
        [sys.executable, str(script), str(tmp_path / "out"), str(victim)],
        env=dict(os.environ, OMP_NUM_THREADS="2"),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    # The file did take descriptor 1, so the scenario happened.
    assert done.stderr == "8 [1]", done.stderr
    assert victim.read_bytes() == b""

"""The demonstration reports no false T_c: a short Metropolis run (--quick -a metropolis),
whose runs are too short to equilibrate at the lowest temperatures, either gives a T_c
that agrees with the exact one or says in one line why it gives none, and still ends
with status 0."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

from ferrosim_campaign.analysis import exact

ROOT = Path(__file__).resolve().parents[2]


def test_short_metropolis_run_gives_no_false_tc(tmp_path):
    env = dict(os.environ, OMP_NUM_THREADS="1", MPLBACKEND="Agg")
    env.pop("PYTHONPATH", None)
    done = subprocess.run(
        [
            sys.executable,
            str(ROOT / "examples" / "demo.py"),
            "--quick",
            "-a",
            "metropolis",
            "--no-snapshots",
            "--no-figures",
            "-o",
            str(tmp_path),
        ],
        capture_output=True,
        text=True,
        timeout=300,
        env=env,
    )
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    results = json.loads((tmp_path / "results.json").read_text())
    tc = results["tc_estimate"]
    summary = (tmp_path / "summary.txt").read_text().splitlines()
    if tc is None:
        assert results["tc_reason"]
        assert [line for line in summary if line.startswith("T_c")] == [
            f"T_c: no reliable estimate: {results['tc_reason']}"
        ]
        assert not any(re.match(r"(T_c|gamma/nu|1/nu|beta/nu) = ", line) for line in summary)
    else:
        assert abs(tc["T_c"] - exact.TC) < 4 * tc["total_error"], tc
    # Every crossing that was used lies inside both sizes' temperature grids.
    for c in results["crossings"]:
        for L in (c["L_small"], c["L_large"]):
            temps = sorted(results["parameters"]["temperatures"][str(L)])
            assert temps[1] < c["T"] < temps[-2], c

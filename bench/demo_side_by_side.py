"""The demonstration's wall time on two versions of the code, run side by side.

    python bench/demo_side_by_side.py --old /path/to/old/.venv/bin/python \
        --new .venv/bin/python --seeds 101 102 103 --output /tmp/side [-- campaign options]

For each seed both versions run the same campaign (default: the default profile,
--no-snapshots) at the same time, each as one mpirun job of --processes processes pinned
with taskset to CPUs of their own; the two CPU sets swap from one seed to the next, so that
neither version keeps the faster cores. The table gives each run's wall time from the
command to its end and the ratio new / old; the output folders stay under --output
(old/sSEED, new/sSEED) for bench/demo_coverage.py.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path


def environment() -> dict[str, str]:
    env = dict(os.environ)
    env.update(
        OMPI_ALLOW_RUN_AS_ROOT="1",
        OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
        OMP_NUM_THREADS="1",
        MPLBACKEND="Agg",
        NO_COLOR="1",
    )
    return env


def start(
    python: str, cpus: list[int], seed: int, out: Path, extra: list[str]
) -> subprocess.Popen[bytes]:
    command = [
        "taskset", "-c", ",".join(map(str, cpus)),
        "mpirun", "--oversubscribe", "--bind-to", "none", "-n", str(len(cpus)),
        python, "-m", "ferrosim_campaign", "--seed", str(seed), "--output", str(out), *extra,
    ]  # fmt: skip
    out.parent.mkdir(parents=True, exist_ok=True)
    log = open(out.parent / f"{out.name}.log", "wb")
    return subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=environment())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--old", required=True, help="the Python of the old version's venv")
    parser.add_argument("--new", required=True, help="the Python of the new version's venv")
    parser.add_argument("--seeds", type=int, nargs="+", required=True)
    parser.add_argument("--processes", type=int, default=5)
    parser.add_argument("--output", type=Path, required=True)
    parser.add_argument("campaign", nargs="*", help="campaign options (after --)")
    options = parser.parse_args()
    extra = options.campaign or ["--no-snapshots"]
    P = options.processes
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2 * P:
        print(f"need {2 * P} CPUs, have {len(cpus)}", file=sys.stderr)
        return 2
    sets = [cpus[:P], cpus[P : 2 * P]]
    print(f"{P} processes per version; CPU sets {sets[0]} and {sets[1]}, swapped per seed")
    print(f"{'seed':>6} {'old s':>8} {'new s':>8} {'new/old':>8}  load before")
    ratios = []
    for i, seed in enumerate(options.seeds):
        load = os.getloadavg()[0]
        first, second = (sets[0], sets[1]) if i % 2 == 0 else (sets[1], sets[0])
        begun = time.monotonic()
        jobs = {
            "old": start(options.old, first, seed, options.output / "old" / f"s{seed}", extra),
            "new": start(options.new, second, seed, options.output / "new" / f"s{seed}", extra),
        }
        ended: dict[str, float] = {}
        while len(ended) < 2:
            for name, job in jobs.items():
                if name not in ended and job.poll() is not None:
                    ended[name] = time.monotonic() - begun
                    if job.returncode != 0:
                        print(f"{name} seed {seed} ended with status {job.returncode}")
            time.sleep(0.1)
        ratio = ended["new"] / ended["old"]
        ratios.append(ratio)
        print(
            f"{seed:>6} {ended['old']:8.1f} {ended['new']:8.1f} {ratio:8.3f}  {load:.1f}",
            flush=True,
        )
    if len(ratios) > 1:
        mean = statistics.fmean(ratios)
        error = statistics.stdev(ratios) / len(ratios) ** 0.5
        print(f"new / old wall time: {mean:.3f} +- {error:.3f} over {len(ratios)} seeds")
    return 0


if __name__ == "__main__":
    sys.exit(main())

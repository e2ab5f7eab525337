"""How well the demonstration's calls keep their processes busy, and what a slow core costs.

    python bench/campaign_balance.py                        # every row below
    python bench/campaign_balance.py --processes 4 10 14    # the campaign rows for these P
    python bench/campaign_balance.py --only-slow-core
    python bench/campaign_balance.py --cpus 0-13            # the CPUs the jobs may use

Campaign rows: the default profile (--no-snapshots --no-figures) on P processes x 1 thread,
the job pinned with taskset to P CPUs (the least busy ones, or the first P of --cpus).

- balance: the work of all processes over P times the busiest process's share, per call
  and summed over the calls, from the journal's CPU seconds (tools/demo_balance.py): a
  process that waits for the others uses no CPU, so other programs on the machine do not
  count against it.
- efficiency: T(1) / (P x the campaign's simulation time, the journal's call seconds).
  T(1) is the time of one replica set of every call, each call's weighed by the replica
  sets it holds (the sample: an eighth of the work, the pilot's a half), in one process
  alone on one CPU; the calls are those of the first campaign's journaled decisions, which
  every number of processes makes alike.
- machine: the machine's own slowdown with P cores busy, measured the same way: P
  independent one-process sweeps of the sample at once, one per CPU of the job; "of
  machine" is the efficiency times that slowdown, what the campaign reached of what the
  machine allowed.

Slow core: the demonstration at --sizes 16 32 on 4 processes pinned one per core
(taskset for each process), alone and with a busy loop sharing the core of the
last process; the ratio of the simulation times, with a queue at most about 4 / 3.5.

Every figure is a ratio from one run; the load average is printed beside each row, since
the machine may be shared.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DEMO = ROOT / "examples" / "demo.py"
CAMPAIGN = ["--no-snapshots", "--no-figures"]
SLOW_CORE = ["--sizes", "16", "32", *CAMPAIGN]


def _demo_balance():
    """tools/demo_balance.py, which reads the balance from a journal."""
    path = ROOT / "tools" / "demo_balance.py"
    spec = importlib.util.spec_from_file_location("demo_balance", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def environment() -> dict[str, str]:
    env = dict(
        os.environ,
        OMP_NUM_THREADS="1",
        OMPI_ALLOW_RUN_AS_ROOT="1",
        OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
        NO_COLOR="1",
        MPLBACKEND="Agg",
    )
    env.pop("PYTHONPATH", None)
    return env


def cpu_times() -> dict[int, tuple[int, int]]:
    """Busy and total jiffies of every CPU, from /proc/stat."""
    times = {}
    for line in Path("/proc/stat").read_text().splitlines():
        name, *fields = line.split()
        if name.startswith("cpu") and name != "cpu":
            values = list(map(int, fields))
            idle = values[3] + values[4]
            times[int(name[3:])] = (sum(values) - idle, sum(values))
    return times


def least_busy(count: int, allowed: list[int], seconds: float = 2.0) -> list[int]:
    """The ``count`` CPUs of ``allowed`` that were least busy over the next few seconds."""
    before = cpu_times()
    time.sleep(seconds)
    after = cpu_times()

    def busy(cpu: int) -> float:
        spent = after[cpu][1] - before[cpu][1]
        return (after[cpu][0] - before[cpu][0]) / spent if spent else 0.0

    return sorted(sorted(allowed, key=busy)[:count])


def parse_cpus(text: str) -> list[int]:
    cpus: list[int] = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus += range(int(low), int(high or low) + 1)
    return cpus


def load() -> str:
    return f"{os.getloadavg()[0]:.1f}"


#: Pins process k of the job to the k-th CPU given: Open MPI's own --bind-to core leaves
#: the processes unbound on this kind of virtual machine (--report-bindings says so).
PIN_EACH = 'cpus=($PIN_CPUS); exec taskset -c "${cpus[$OMPI_COMM_WORLD_RANK]}" "$@"'


def run_campaign(
    processes: int, cpus: list[int], extra: list[str], out: Path, pin_each: bool = False
) -> float:
    """The campaign under mpirun on ``cpus`` (each process on a CPU of its own with
    ``pin_each``); its wall time. The journal stays in ``out``."""
    env = environment() | {"PIN_CPUS": " ".join(map(str, cpus))}
    command = ["taskset", "-c", ",".join(map(str, cpus)), "mpirun", "--oversubscribe"]
    command += ["--bind-to", "none", "-n", str(processes), "-x", "OMP_NUM_THREADS=1"]
    command += ["-x", "NO_COLOR", "-x", "PIN_CPUS"]
    if pin_each:
        command += ["bash", "-c", PIN_EACH, "bash"]
    command += [sys.executable, str(DEMO), "-o", str(out), *extra]
    started = time.monotonic()
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")
    return time.monotonic() - started


def journal_figures(out: Path) -> dict[str, float]:
    """Simulation seconds, CPU work, and the busiest shares summed over the calls."""
    calls = [json.loads(p.read_text()) for p in sorted((out / "journal").glob("call_*.json"))]
    calls = [c for c in calls if c.get("cpu_seconds")]
    work = sum(sum(c["cpu_seconds"]) for c in calls)
    critical = sum(max(c["cpu_seconds"]) for c in calls)
    worst = min(sum(c["cpu_seconds"]) / (len(c["cpu_seconds"]) * max(c["cpu_seconds"]))
                for c in calls if max(c["cpu_seconds"]) > 0)  # fmt: skip
    return {
        "seconds": sum(c["seconds"] for c in calls),
        "work": work,
        "critical": critical,
        "worst_call": worst,
        "calls": len(calls),
    }


def sample_worker(journal_of: str) -> None:
    """One replica set of every call of the default plan that the campaign in
    ``journal_of`` made (its journaled decisions), one process, one thread: the seconds of
    the sweeps, each call's weighed by the replica sets it holds, printed as JSON."""
    from mpi4py import MPI  # noqa: F401  (initialises MPI for the module)

    import _ferrosim
    from ferrosim_campaign.campaign.options import parse_arguments
    from ferrosim_campaign.campaign.stages import STAGES, decision_from_json, plan_stages

    args = parse_arguments(["-o", "/nonexistent", *CAMPAIGN])
    decisions = []
    for stage in STAGES[1:]:
        path = Path(journal_of) / "journal" / f"decision_{stage}.json"
        decisions.append(decision_from_json(json.loads(path.read_text())["decision"], args.sizes))
    seconds = 0.0
    with tempfile.TemporaryDirectory() as scratch:
        for call in plan_stages(args, decisions).calls:
            sets = sorted({run.replica_set for run in call.runs})
            runs = [run for run in call.runs if run.replica_set == sets[0]]
            started = time.perf_counter()
            _ferrosim.run_parallel_metropolis(
                temps=[run.T for run in runs], L=call.L, N_steps=max(call.steps),
                equ_N=call.equ_attempts, snapshot_interval=1, seed_base=call.seed_base,
                output_dir=scratch, use_wolff=call.algorithm == "wolff",
                save_all_configs=False, wolff_equ_sweeps=call.wolff_equ_sweeps,
                N_steps_per_temperature=[run.steps for run in runs],
            )  # fmt: skip
            seconds += (time.perf_counter() - started) * len(sets)
    print(json.dumps({"seconds": seconds}))


def run_samples(cpus: list[int], journal_of: Path) -> list[dict[str, float]]:
    """Independent one-process samples started together, one pinned to each CPU."""
    command = [sys.executable, os.path.abspath(__file__), "--sample-worker", str(journal_of)]
    jobs = [
        subprocess.Popen(["taskset", "-c", str(cpu), *command], env=environment(),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for cpu in cpus
    ]  # fmt: skip
    results = []
    for job in jobs:
        stdout, stderr = job.communicate()
        if job.returncode != 0:
            raise SystemExit(f"sample failed:\n{stderr[-2000:]}")
        results.append(json.loads(stdout.strip().splitlines()[-1]))
    return results


def campaign_rows(processes: list[int], allowed: list[int]) -> None:
    with tempfile.TemporaryDirectory() as folder:
        # The stages follow from the campaign's own records, the same on every layout: the
        # first campaign's decisions give the work that T(1) and the machine's control do.
        outs = {P: Path(folder) / f"P{P}" for P in processes}
        walls = {}
        for P in processes:
            cpus = least_busy(P, allowed)
            before = load()
            run_campaign(P, cpus, CAMPAIGN, outs[P])
            walls[P] = (cpus, before, load())
        first = outs[processes[0]]
        cpu = least_busy(1, allowed)
        alone = run_samples(cpu, first)[0]["seconds"]
        print(
            f"T(1): one replica set of every call, weighed by the sets of each call, in one "
            f"process alone on CPU {cpu[0]}: {alone:.1f} s (load {load()})"
        )
        print(
            f"{'P':>3} {'CPUs':<22} {'simulation':>10} {'balance':>8} {'worst call':>10} "
            f"{'efficiency':>10} {'machine':>8} {'of machine':>10}  load during the campaign"
        )
        for P in processes:
            cpus, before, after = walls[P]
            samples = run_samples(cpus, first)
            slowdown = sum(s["seconds"] for s in samples) / (P * alone)
            figures = journal_figures(outs[P])
            print(_demo_balance().summary(outs[P]), file=sys.stderr)
            balance = figures["work"] / (P * figures["critical"])
            efficiency = alone / (P * figures["seconds"])
            print(
                f"{P:>3} {','.join(map(str, cpus)):<22} {figures['seconds']:9.1f}s "
                f"{balance:8.3f} {figures['worst_call']:10.3f} {efficiency:10.3f} "
                f"{1 / slowdown:8.3f} {efficiency * slowdown:10.3f}  {before} -> {after}",
                flush=True,
            )
    print()


def slow_core_rows(allowed: list[int]) -> None:
    cpus = least_busy(4, allowed)
    print(f"slow core: --sizes 16 32 on 4 processes pinned to CPUs {cpus}, the busy loop on "
          f"CPU {cpus[-1]}")  # fmt: skip
    rows = []
    for loop in (False, True, False):
        before = load()
        spinner = None
        if loop:
            spinner = subprocess.Popen(
                ["taskset", "-c", str(cpus[-1]), sys.executable, "-c", "while True: pass"]
            )
        try:
            with tempfile.TemporaryDirectory() as folder:
                wall = run_campaign(4, cpus, SLOW_CORE, Path(folder) / "out", pin_each=True)
                seconds = journal_figures(Path(folder) / "out")["seconds"]
        finally:
            if spinner is not None:
                spinner.send_signal(signal.SIGKILL)
                spinner.wait()
        rows.append(seconds)
        label = "with the busy loop" if loop else "alone"
        print(
            f"  {label:<19} simulation {seconds:6.1f} s, job {wall:6.1f} s "
            f"(load {before} -> {load()})",
            flush=True,
        )
    print(f"  ratio with / without: {rows[1] / rows[0]:.2f} x (against the second run alone: "
          f"{rows[1] / rows[2]:.2f} x)")  # fmt: skip
    print()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--processes", type=int, nargs="+", default=[4, 10, 14])
    parser.add_argument("--cpus", help="CPUs the jobs may use, as taskset -c takes them")
    parser.add_argument("--only-slow-core", action="store_true")
    parser.add_argument("--only-campaign", action="store_true")
    parser.add_argument("--sample-worker", metavar="FOLDER", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.sample_worker:
        sample_worker(options.sample_worker)
        return 0
    if shutil.which("mpirun") is None or shutil.which("taskset") is None:
        print("needs mpirun and taskset")
        return 1
    allowed = parse_cpus(options.cpus) if options.cpus else sorted(os.sched_getaffinity(0))
    print(f"{len(allowed)} CPUs allowed; load average {load()}")
    if not options.only_slow_core:
        campaign_rows([P for P in options.processes if P <= len(allowed)], allowed)
    if not options.only_campaign:
        slow_core_rows(allowed)
    return 0


if __name__ == "__main__":
    sys.exit(main())

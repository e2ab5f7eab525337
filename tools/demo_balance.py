"""How evenly a finished campaign kept its processes busy, read from its journal; or what
the sweep's queue can reach over a plan, by the cost model.

    python tools/demo_balance.py DIR [DIR ...]
    python tools/demo_balance.py --model [--spread 0.25] [-P 4 10 14] [campaign options]

For each call the journal holds the wall seconds and each process's CPU seconds in the
sweep. The sweep's queue hands each free process the next run of the call's list; a
process that finds none left waits for the others and uses no CPU, so the CPU seconds
measure the work each process did even when other programs share the machine: the
balance is the work of all processes over P times the largest share, summed over the
calls (bench/campaign_balance.py prints it beside the efficiency).
"""

from __future__ import annotations

import argparse
import heapq
import json
import random
import sys
from pathlib import Path

from ferrosim_campaign.campaign.options import parse_arguments
from ferrosim_campaign.campaign.stages import nominal_plan
from ferrosim_campaign.shared.paths import journal_folder

#: Random plans of run times the model averages over.
MODEL_ROUNDS = 20


def summary(folder: Path) -> str:
    calls = [json.loads(p.read_text()) for p in sorted(journal_folder(folder).glob("call_*.json"))]
    calls = [c for c in calls if c.get("cpu_seconds")]
    if not calls:
        return f"{folder}: no call with CPU seconds in the journal"
    processes = len(calls[0]["cpu_seconds"])
    wall = sum(c["seconds"] for c in calls)
    work = sum(sum(c["cpu_seconds"]) for c in calls)
    critical = sum(max(c["cpu_seconds"]) for c in calls)
    return (
        f"{folder}: P = {processes}, {len(calls)} calls, wall {wall:.1f} s, CPU in sweeps "
        f"{work:.1f} s, largest share per call summed {critical:.1f} s, balance "
        f"{work / (processes * critical):.3f}"
    )


def queue_makespan(times: list[float], processes: int) -> float:
    """When the last of ``times`` ends, each handed in order to the first free process."""
    free = [0.0] * processes
    for seconds in times:
        heapq.heappush(free, heapq.heappop(free) + seconds)
    return max(free)


def modelled_balance(campaign: list[str], processes: int, spread: float) -> float:
    """The balance a queue reaches over the plan of ``campaign`` when each run takes its
    model cost times a log-normal factor of width ``spread``, averaged over rounds."""
    calls = nominal_plan(parse_arguments(["-o", "/nonexistent", *campaign]), []).calls
    balances = []
    for round_number in range(MODEL_ROUNDS):
        rng = random.Random(round_number)
        work = critical = 0.0
        for call in calls:
            times = [run.cost * rng.lognormvariate(0.0, spread) for run in call.runs]
            work += sum(times)
            critical += queue_makespan(times, processes)
        balances.append(work / (processes * critical))
    return sum(balances) / len(balances)


def main(argv: list[str]) -> int:
    if argv[:1] != ["--model"]:
        for name in argv:
            print(summary(Path(name)))
        return 0
    parser = argparse.ArgumentParser(prog="demo_balance.py --model")
    parser.add_argument("-P", type=int, nargs="+", default=[4, 10, 14])
    parser.add_argument("--spread", type=float, default=0.25)
    options, campaign = parser.parse_known_args(argv[1:])
    for processes in options.P:
        balance = modelled_balance(campaign, processes, options.spread)
        print(f"P = {processes}: modelled balance {balance:.3f} (spread {options.spread})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The simulation side of a run: the sweep calls of the plan, journaled one by one.

Every MPI process runs the same loop. Before each call process 0 decides whether it is
already in the journal (skip it) or whether the time limit forbids it (stop), and tells the
others; after each call it gathers the records, puts them in order and journals them.
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from ..shared.display import shown
from ..shared.paths import (
    SNAPSHOT_DIR,
    OutputFolderError,
    call_checkpoint_folder,
    check_own_folders,
    journal_folder,
    remove_stale_snapshots,
    temperature_text,
)
from ..shared.snapshots import load_snapshots
from . import checkpoints, journal
from .forecast import Clock, duration_text
from .plan import (
    Call,
    snapshot_equilibration,
    snapshot_seed_base,
    wolff_equ_sweeps_of,
)
from .run_lengths import interpolated_m2, run_cost
from .signals import SIGNALS
from .stages import (
    PILOT,
    STAGE_NAMES,
    STAGES,
    CampaignPlan,
    Decision,
    decision_from_json,
    nominal_plan,
    plan_stages,
    snapshot_temperatures,
)
from .sweep_call import Checkpoints, averaged_sweep, snapshot_sweep

#: Exit status of a run stopped by --time-limit before its last call.
EXIT_TIME_LIMIT = 3


class CampaignStopped(Exception):
    """The campaign stopped early (a signal or the time limit); the journal is kept."""

    def __init__(self, status: int, reason: str):
        super().__init__(reason)
        self.status = status
        self.reason = reason


def say(rank: int, *parts: object) -> None:
    if rank == 0:
        print(*parts, flush=True)


#: What a stage's records decide for the next stage: (the stage that ended, its labelled
#: records) -> the decision's JSON (an analysis-layer function, handed in by the entry).
Decide = Callable[[int, list[dict[str, Any]]], dict[str, Any]]


def calls_in_campaign(args: argparse.Namespace, calls: Sequence[Call]) -> int:
    """The calls of the whole campaign, the snapshot call included: what "call k/M" counts."""
    return len(calls) + (0 if args.no_snapshots else 1)


def known_decisions(args: argparse.Namespace) -> list[Decision]:
    """The decisions journaled in the output folder, stage by stage: each one is reused
    only when it was made from the calls this command plans before it."""
    decisions: list[Decision] = []
    while len(decisions) < len(STAGES) - 1:
        stage = len(decisions)
        plan = plan_stages(args, decisions)
        made_from = [call.seed_base for call in plan.stage_calls(stage)]
        document = journal.read_decision(args.output, stage + 1, made_from)
        if document is None:
            break
        try:
            decisions.append(decision_from_json(document, args.sizes))
        except ValueError as error:
            raise journal.JournalError(
                f"the journal's decision for stage {stage + 1} is damaged ({error}): "
                f"{journal.RESTART}"
            ) from None
    return decisions


def snapshot_call(args: argparse.Namespace, plan: CampaignPlan) -> dict[str, Any]:
    """The last call: one run per snapshot temperature, saving configurations."""
    calls = plan.calls
    number, temps = len(calls), snapshot_temperatures(args, plan.centre)
    seed_base = snapshot_seed_base(args.seed, calls, len(temps))
    journaled = journal.snapshot_call(
        number,
        temps,
        L=args.snapshot_size,
        steps=args.snapshot_steps,
        interval=args.snapshot_interval,
        equ_attempts=snapshot_equilibration(args),
        algorithm=args.algorithm,
        seed_base=seed_base,
        **_wolff_equilibration(wolff_equ_sweeps_of(args)),
    )
    return {
        "number": number,
        "temps": temps,
        "seed_base": seed_base,
        "journaled": journaled,
        "cost": snapshot_cost(args, plan),
    }


def _wolff_equilibration(sweeps: int | None) -> dict[str, int]:
    """The snapshot call's setting of a Wolff equilibration; none for Metropolis runs."""
    return {} if sweeps is None else {"wolff_equ_sweeps": sweeps}


def journaled_calls(args: argparse.Namespace) -> tuple[list[journal.Expected], list[int]]:
    """What the journal's call files may hold for this command (the stages planned from its
    journaled decisions), and the number of a call it leaves alone (the snapshot call of a
    run without snapshots)."""
    plan = plan_stages(args, known_decisions(args))
    expected = [journal.averaged_call(call) for call in plan.calls]
    if not plan.complete:
        return expected, []
    if args.no_snapshots:
        return expected, [len(plan.calls)]
    return [*expected, snapshot_call(args, plan)["journaled"]], []


def snapshot_cost(args: argparse.Namespace, plan: CampaignPlan) -> float:
    """The model cost of the snapshot call (microseconds of one core), as for a plan call:
    <m^2> from the last decision's largest size."""
    decision = plan.decisions[-1] if plan.decisions else None
    measured = decision.m2[max(args.sizes)] if decision else []
    return sum(
        run_cost(
            args.snapshot_size,
            t,
            args.snapshot_steps,
            args.algorithm,
            snapshot_equilibration(args),
            args.wolff_equ_sweeps,
            interpolated_m2(measured, t),
        )
        for t in snapshot_temperatures(args, plan.centre if decision else 0.0)
    )


def gather_in_order(
    comm: Any, local: Sequence[Mapping[str, Any]], call: Call
) -> list[dict[str, Any]] | None:
    """The records of all processes on process 0, in the order of the call's runs.

    The sweep gives each process a contiguous block of the list in rank order, so joining
    the gathered lists in rank order restores the order passed to the sweep.
    """
    parts = comm.gather([dict(record) for record in local], root=0)
    if parts is None:
        return None
    records: list[dict[str, Any]] = [record for part in parts for record in part]
    temps = call.temps
    if len(records) != len(temps) or any(r["T"] != t for r, t in zip(records, temps)):
        raise RuntimeError("the gathered records do not match the temperatures of the sweep")
    return records


def labelled(call: Call, records: Sequence[Mapping[str, Any]]) -> list[dict[str, Any]]:
    """A call's records with where they belong in the campaign and the seed each used."""
    return [
        dict(record)
        | {
            "replica_set": run.replica_set,
            "length_index": run.length_index,
            "steps": run.steps,
            "seed": call.seed_of(position),
            "algorithm": call.algorithm,
        }
        for position, (run, record) in enumerate(zip(call.runs, records))
    ]


def in_campaign_order(
    args: argparse.Namespace, records: Sequence[dict[str, Any]]
) -> list[dict[str, Any]]:
    """Records of every call in the order of records.json: size, run length, replica
    set, temperature."""
    sizes = {L: i for i, L in enumerate(args.sizes)}
    return sorted(
        records, key=lambda r: (sizes[r["L"]], r["length_index"], r["replica_set"], r["T"])
    )


def _describe_call(call: Call) -> str:
    unit = "clusters" if call.algorithm == "wolff" else "sweeps"
    equ = f" after {call.equ_attempts // (call.L * call.L)} sweeps" if call.equ_attempts else ""
    if call.wolff_equ_sweeps:
        equ = f" after {call.wolff_equ_sweeps} sweeps' worth of clusters"
    shortest, longest = min(call.steps), max(call.steps)
    steps = f"{shortest}" if shortest == longest else f"{shortest} to {longest}"
    return f"L = {call.L}: {len(call.runs)} runs of {steps} {unit}{equ}"


def time_limit_stop(what: str) -> CampaignStopped:
    return CampaignStopped(EXIT_TIME_LIMIT, f"time limit: {what} would not end in time")


@dataclass
class Simulated:
    """What the averaged calls gave: on process 0 the records of records.json (stages 1
    and on, in campaign order) and the CPU seconds per (stage, L); on every process the
    plan of all stages and how many calls this run made."""

    plan: CampaignPlan
    records: list[dict[str, Any]] = field(default_factory=list)
    made: int = 0
    cpu: dict[tuple[int, int], float] = field(default_factory=dict)


def _count_text(k: int, plan: CampaignPlan, count: int, joiner: str = "/") -> str:
    """'call 3/27', or 'call 3 of about 27' while the later stages are nominal."""
    return f"{k}{joiner}{count}" if plan.complete else f"{k} of about {count}"


def run_calls(
    comm: Any, args: argparse.Namespace, scratch: str, clock: Clock, decide: Decide
) -> Simulated:
    """Every averaged call, stage by stage, each stage planned from the decision the
    records of the stage before it gave (journaled, or else made by process 0 with
    ``decide`` and journaled). The clock learns the seconds of every call, journaled ones
    included. Raises CampaignStopped when stopped early."""

    rank = comm.Get_rank()
    processes = comm.Get_size()
    out: Path = args.output
    decisions: list[dict[str, Any]] | None = None
    problem: str | None = None
    if rank == 0:
        try:
            decisions = [d.as_json() for d in known_decisions(args)]
        except journal.JournalError as error:
            problem = str(error)
    decisions, problem = comm.bcast((decisions, problem), root=0)
    if problem is not None:
        raise journal.JournalError(problem)
    assert decisions is not None
    plan = plan_stages(args, [decision_from_json(d, args.sizes) for d in decisions])
    result = Simulated(plan)
    stage_records: dict[int, list[dict[str, Any]]] = {stage: [] for stage in STAGES}
    kept_calls: list[int] = []
    if rank == 0:
        for call in plan.calls:
            kept, problem = journal.try_read_call(out, journal.averaged_call(call))
            if problem is not None:
                break  # the file changed since the check: every process stops
            if kept is not None:
                stage_records[call.stage] += kept[0]
                clock.learn_journaled(call.cost, kept[1])
                _add_cpu(result, call, kept[2])
                kept_calls.append(call.number)
                checkpoints.finished(out, call.number)  # killed before it removed them
        if problem is None and plan.complete and not args.no_snapshots:
            last = snapshot_call(args, plan)
            kept, problem = journal.try_read_call(out, last["journaled"])
            if kept is not None:
                kept_calls.append(last["number"])
    kept_calls, problem = comm.bcast((kept_calls, problem), root=0)
    if problem is not None:
        raise journal.JournalError(problem)

    nominal = nominal_plan(args, plan.decisions)
    count = calls_in_campaign(args, nominal.calls)
    total_cost = sum(c.cost for c in nominal.calls)
    planned = "" if plan.complete else "; the later stages' calls from a nominal centre"
    say(
        rank,
        f"{'' if plan.complete else 'about '}{count} sweep calls on {processes} process(es) in "
        f"{len(STAGES)} stages; the largest holds "
        f"{100 * max(c.cost for c in nominal.calls) / total_cost:.0f} % of the expected cost"
        f"{planned}",
    )

    done = set(kept_calls)

    def left_cost() -> float:
        """The expected cost of the calls not done, the later stages' nominal."""
        nominal_left = nominal_plan(args, plan.decisions)
        cost = sum(c.cost for c in nominal_left.calls if c.number not in done)
        snapshot_left = not args.no_snapshots and len(nominal_left.calls) not in done
        return cost + (snapshot_cost(args, nominal_left) if snapshot_left else 0.0)

    left_count = count - len(kept_calls)
    about = "" if plan.complete else "about "
    if kept_calls and left_count > 0:
        say(rank, f"resuming: {len(kept_calls)} of {about}{count} calls already done")
    if left_count > 0:
        say(
            rank,
            f"forecast: {duration_text(clock.forecast(left_cost()))} for the "
            f"{'' if plan.complete else 'about '}{left_count} calls left on "
            f"{processes} process(es) ({clock.basis()}{planned})",
        )
    for stage in STAGES:
        if stage > len(plan.decisions):
            plan = _decide(comm, args, plan, stage, stage_records[stage - 1], decide)
            result.plan = plan
            count = calls_in_campaign(args, nominal_plan(args, plan.decisions).calls)
        for call in plan.stage_calls(stage):
            if call.number in kept_calls:
                continue
            stage_records[stage] += _run_call(comm, args, scratch, clock, call, plan, count, result)
            done.add(call.number)
            left = left_cost() if rank == 0 else 0.0
            if left > 0:
                say(rank, f"  {duration_text(clock.forecast(left))} left ({clock.basis()})")
    if rank == 0:
        records = [r for stage in STAGES if stage != PILOT for r in stage_records[stage]]
        result.records = in_campaign_order(args, records)
    return result


def _add_cpu(result: Simulated, call: Call, seconds: float) -> None:
    key = (call.stage, call.L)
    result.cpu[key] = round(result.cpu.get(key, 0.0) + seconds, 3)


def _decide(
    comm: Any,
    args: argparse.Namespace,
    plan: CampaignPlan,
    stage: int,
    records: list[dict[str, Any]],
    decide: Decide,
) -> CampaignPlan:
    """Process 0 makes the decision for ``stage`` from the records of the stage before,
    journals it and tells the others; every process then plans the stage."""
    rank = comm.Get_rank()
    document: dict[str, Any] | None = None
    if rank == 0:
        document = decide(stage - 1, records)
        made_from = [call.seed_base for call in plan.stage_calls(stage - 1)]
        journal.write_decision(args.output, stage, made_from, document)
    document = comm.bcast(document, root=0)
    decision = decision_from_json(document, args.sizes)
    say(rank, f"stage {stage} ({STAGE_NAMES[stage]}): {decision_text(decision)}")
    return plan_stages(args, [*plan.decisions, decision])


def decision_text(decision: Decision) -> str:
    if not decision.found:
        return f"no crossing found ({decision.note}): points around T = {decision.centre:.4f}"
    return f"points around the estimated crossing T = {decision.centre:.4f} +- {decision.error:.4f}"


def _run_call(
    comm: Any,
    args: argparse.Namespace,
    scratch: str,
    clock: Clock,
    call: Call,
    plan: CampaignPlan,
    count: int,
    result: Simulated,
) -> list[dict[str, Any]]:
    """One averaged call and its journal file; its labelled records on process 0."""
    rank = comm.Get_rank()
    out: Path = args.output
    SIGNALS.agree(comm)
    action, folder, resumed = None, None, None
    if rank == 0:
        action = "run" if clock.fits(call.cost) else "stop"
        if action == "run":
            folder, resumed, action = _checkpoint_folder(out, call.number)
    # Also keeps the others from the folder until process 0 has made it.
    action, folder = comm.bcast((action, folder), root=0)
    if action == "stop":
        raise time_limit_stop(f"call {_count_text(call.number + 1, plan, count, ' of ')}")
    if action != "run":
        raise OutputFolderError(action)
    say(rank, f"call {_count_text(call.number + 1, plan, count)}, {_describe_call(call)}")
    if resumed:
        say(rank, resumed)
    started, cpu_started = time.monotonic(), time.process_time()
    local = averaged_sweep(call, scratch, Checkpoints(folder, args.checkpoint_seconds))
    # CPU seconds of each process's share: a process that waits for the others uses
    # none, so these show the balance even on a machine that other work shares.
    cpu = comm.gather(round(time.process_time() - cpu_started, 3), root=0)
    gathered = gather_in_order(comm, local, call)
    result.made += 1
    if gathered is None:
        return []
    labelled_records = labelled(call, gathered)
    # As the journal keeps it, so that a rerun sums the same seconds.
    seconds = round(time.monotonic() - started, 3)
    journal.write_call(out, journal.averaged_call(call), labelled_records, seconds, cpu)
    checkpoints.finished(out, call.number)
    clock.learn(call.cost, seconds)
    _add_cpu(result, call, float(sum(cpu)))
    return labelled_records


def _checkpoint_folder(out: Path, number: int) -> tuple[Path | None, str | None, str]:
    """On process 0: the call's checkpoint folder, the line that says it resumes, and
    "run", or None, None and why the folder cannot be used."""
    try:
        folder, resumed = checkpoints.prepare(out, number)
    except OutputFolderError as error:
        return None, None, str(error)
    return folder, resumed, "run"


def _load_snapshots(
    args: argparse.Namespace, temps: list[float]
) -> tuple[dict[float, Any], str | None]:
    return load_snapshots(
        args.output / SNAPSHOT_DIR,
        args.snapshot_size,
        temps,
        args.snapshot_steps,
        args.snapshot_interval,
    )


def run_snapshots(
    comm: Any, args: argparse.Namespace, clock: Clock, plan: CampaignPlan
) -> tuple[dict[float, Any] | None, bool]:
    """Saves configurations at the snapshot temperatures; process 0 loads the last ones.
    A journaled snapshot call whose files are gone (snapshots/ deleted) is run again. Also
    says whether this run made the snapshot call."""
    rank = comm.Get_rank()
    folder = args.output / SNAPSHOT_DIR
    L = args.snapshot_size
    calls = plan.calls
    call = snapshot_call(args, plan)
    decision: str | None = None
    kept: tuple[list[dict[str, Any]], float, float] | None = None
    snapshots: dict[float, Any] = {}
    if rank == 0:
        kept, decision = journal.try_read_call(args.output, call["journaled"])
        if decision is None and kept is not None:
            checkpoints.finished(args.output, call["number"])  # a rerun starts afresh
            snapshots, missing = _load_snapshots(args, call["temps"])
            decision = "kept" if missing is None else "run"
            if missing is not None:
                say(rank, f"snapshots: the journaled snapshot call is run again ({missing})")
    decision = comm.bcast(decision or "run", root=0)
    if decision not in ("kept", "run"):
        raise journal.JournalError(decision)
    made = decision == "run"
    if made:
        SIGNALS.agree(comm)
        if not comm.bcast(rank != 0 or clock.fits(call["cost"]), root=0):
            raise time_limit_stop(f"the snapshot call ({call['number'] + 1} of {len(calls) + 1})")
        problem, checkpoint_folder, resumed = None, None, None
        if rank == 0:
            # The configurations of a stopped snapshot call are this call's own: its
            # checkpoints continue them.
            if not call_checkpoint_folder(args.output, call["number"]).is_dir():
                remove_stale_snapshots(args.output)
            try:
                check_own_folders(args.output, L, call["temps"])
            except OutputFolderError as error:
                problem = str(error)
            if problem is None:
                checkpoints.forget_records_without_snapshots(
                    args.output,
                    call["number"],
                    folder,
                    L,
                    call["temps"],
                    args.snapshot_steps,
                    args.snapshot_interval,
                )
                checkpoint_folder, resumed, action = _checkpoint_folder(args.output, call["number"])
                problem = None if action == "run" else action
        # Also keeps the others from writing until process 0 has cleaned up.
        problem, checkpoint_folder = comm.bcast((problem, checkpoint_folder), root=0)
        if problem is not None:
            raise OutputFolderError(problem)
        say(
            rank,
            f"call {call['number'] + 1}/{len(calls) + 1}, snapshots: L = {L} at T = "
            f"{', '.join(map(temperature_text, call['temps']))}",
        )
        if resumed:
            say(rank, resumed)
        started = time.monotonic()
        snapshot_sweep(
            call["temps"],
            L,
            args.snapshot_steps,
            snapshot_equilibration(args),
            args.snapshot_interval,
            call["seed_base"],
            str(folder),
            args.algorithm,
            wolff_equ_sweeps_of(args),
            Checkpoints(checkpoint_folder, args.checkpoint_seconds),
        )
        comm.Barrier()  # every process has written its files
        if rank == 0:
            # As the journal keeps it, so that a rerun sums the same seconds.
            seconds = round(time.monotonic() - started, 3)
            journal.write_call(
                args.output, call["journaled"], [{"T": t} for t in call["temps"]], seconds
            )
            checkpoints.finished(args.output, call["number"])
            clock.learn(call["cost"], seconds)
            snapshots, missing = _load_snapshots(args, call["temps"])
            if missing is not None:
                raise RuntimeError(missing)
    elif rank == 0 and kept is not None:
        clock.count_call(kept[1])
    return (snapshots if rank == 0 else None), made


def resume_hint(out: Path) -> str:
    return (
        f"the finished sweep calls are kept in {shown(journal_folder(out))}: run the same "
        "command again to continue (add --restart to start afresh)"
    )

"""The simulation side of a run: the sweep calls of the plan, journaled one by one.

Every MPI process runs the same loop. Before each call process 0 decides whether it is
already in the journal (skip it) or whether the time limit forbids it (stop), and tells the
others; after each call it gathers the records, puts them in order and journals them.
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Mapping, Sequence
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
    plan_of,
    snapshot_equilibration,
    snapshot_seed_base,
    wolff_equ_sweeps_of,
)
from .run_lengths import run_cost, temperatures_for
from .signals import SIGNALS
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


def calls_in_campaign(args: argparse.Namespace, calls: Sequence[Call]) -> int:
    """The calls of the whole campaign, the snapshot call included: what "call k/M" counts."""
    return len(calls) + (0 if args.no_snapshots else 1)


def snapshot_call(args: argparse.Namespace, calls: Sequence[Call]) -> dict[str, Any]:
    """The last call: one run per snapshot temperature, saving configurations."""
    number, temps = len(calls), list(args.snapshot_temps)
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
        "cost": snapshot_cost(args),
    }


def _wolff_equilibration(sweeps: int | None) -> dict[str, int]:
    """The snapshot call's setting of a Wolff equilibration; none for Metropolis runs."""
    return {} if sweeps is None else {"wolff_equ_sweeps": sweeps}


def journaled_calls(args: argparse.Namespace) -> tuple[list[journal.Expected], list[int]]:
    """What the journal's call files must hold for this command, and the number of a call
    it leaves alone (the snapshot call of a run without snapshots)."""
    calls = plan_of(args)
    expected = [journal.averaged_call(call) for call in calls]
    if args.no_snapshots:
        return expected, [len(calls)]
    return [*expected, snapshot_call(args, calls)["journaled"]], []


def snapshot_cost(args: argparse.Namespace) -> float:
    """The model cost of the snapshot call (microseconds of one core), as for a plan call."""
    return sum(
        run_cost(
            args.snapshot_size,
            t,
            args.snapshot_steps,
            args.algorithm,
            snapshot_equilibration(args),
            args.wolff_equ_sweeps,
        )
        for t in args.snapshot_temps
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
            "steps": call.steps,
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
    temps = {L: temperatures_for(L, args.temps, args.near_tc) for L in args.sizes}
    key = {L: {t: i for i, t in enumerate(ts)} for L, ts in temps.items()}
    sizes = {L: i for i, L in enumerate(args.sizes)}
    return sorted(
        records,
        key=lambda r: (sizes[r["L"]], r["length_index"], r["replica_set"], key[r["L"]][r["T"]]),
    )


def _describe_call(call: Call) -> str:
    unit = "clusters" if call.algorithm == "wolff" else "sweeps"
    equ = f" after {call.equ_attempts // (call.L * call.L)} sweeps" if call.equ_attempts else ""
    if call.wolff_equ_sweeps:
        equ = f" after {call.wolff_equ_sweeps} sweeps' worth of clusters"
    return f"L = {call.L}: {len(call.runs)} runs of {call.steps} {unit}{equ}"


def time_limit_stop(what: str) -> CampaignStopped:
    return CampaignStopped(EXIT_TIME_LIMIT, f"time limit: {what} would not end in time")


def run_calls(
    comm: Any, args: argparse.Namespace, scratch: str, clock: Clock
) -> tuple[list[dict[str, Any]], int]:
    """Every averaged call; the records of the whole campaign on process 0 (in campaign
    order), an empty list elsewhere, and how many calls this run made. The clock learns
    the seconds of every call, journaled ones included. Raises CampaignStopped when
    stopped early."""

    rank = comm.Get_rank()
    processes = comm.Get_size()
    calls = plan_of(args)
    count = calls_in_campaign(args, calls)
    out: Path = args.output
    records: list[dict[str, Any]] = []
    total_cost = sum(c.cost for c in calls)
    kept_calls: list[int] = []
    problem: str | None = None
    if rank == 0:
        for call in calls:
            kept, problem = journal.try_read_call(out, journal.averaged_call(call))
            if problem is not None:
                break  # the file changed since the check: every process stops
            if kept is not None:
                records += kept[0]
                clock.learn_journaled(call.cost, kept[1])
                kept_calls.append(call.number)
                checkpoints.finished(out, call.number)  # killed before it removed them
        if problem is None and not args.no_snapshots:
            last = snapshot_call(args, calls)
            kept, problem = journal.try_read_call(out, last["journaled"])
            if kept is not None:
                kept_calls.append(last["number"])
    kept_calls, problem = comm.bcast((kept_calls, problem), root=0)
    if problem is not None:
        raise journal.JournalError(problem)
    snapshot_left = not args.no_snapshots and len(calls) not in kept_calls
    say(
        rank,
        f"{count} sweep calls on {processes} process(es); the largest holds "
        f"{100 * max(c.cost for c in calls) / total_cost:.0f} % of the expected cost",
    )
    left = [c for c in calls if c.number not in kept_calls]
    left_cost = sum(c.cost for c in left) + (snapshot_cost(args) if snapshot_left else 0.0)
    if kept_calls and (left or snapshot_left):
        say(rank, f"resuming: {len(kept_calls)} of {count} calls already done")
    if left or snapshot_left:
        say(
            rank,
            f"forecast: {duration_text(clock.forecast(left_cost))} for the "
            f"{count - len(kept_calls)} calls left on {processes} process(es) ({clock.basis()})",
        )
    made = 0
    for call in left:
        SIGNALS.agree(comm)
        action, folder, resumed = None, None, None
        if rank == 0:
            action = "run" if clock.fits(call.cost) else "stop"
            if action == "run":
                folder, resumed, action = _checkpoint_folder(out, call.number)
        # Also keeps the others from the folder until process 0 has made it.
        action, folder = comm.bcast((action, folder), root=0)
        if action == "stop":
            raise time_limit_stop(f"call {call.number + 1} of {count}")
        if action != "run":
            raise OutputFolderError(action)
        say(rank, f"call {call.number + 1}/{count}, {_describe_call(call)}")
        if resumed:
            say(rank, resumed)
        started, cpu_started = time.monotonic(), time.process_time()
        local = averaged_sweep(call, scratch, Checkpoints(folder, args.checkpoint_seconds))
        # CPU seconds of each process's share: a process that waits for the others uses
        # none, so these show the balance even on a machine that other work shares.
        cpu = comm.gather(round(time.process_time() - cpu_started, 3), root=0)
        gathered = gather_in_order(comm, local, call)
        made += 1
        if gathered is not None:
            labelled_records = labelled(call, gathered)
            # As the journal keeps it, so that a rerun sums the same seconds.
            seconds = round(time.monotonic() - started, 3)
            journal.write_call(out, journal.averaged_call(call), labelled_records, seconds, cpu)
            checkpoints.finished(out, call.number)
            records += labelled_records
            clock.learn(call.cost, seconds)
            left_cost -= call.cost
            if left_cost > 0:
                say(
                    rank,
                    f"  {duration_text(clock.forecast(left_cost))} left ({clock.basis()})",
                )
    return (in_campaign_order(args, records) if rank == 0 else []), made


def _checkpoint_folder(out: Path, number: int) -> tuple[Path | None, str | None, str]:
    """On process 0: the call's checkpoint folder, the line that says it resumes, and
    "run", or None, None and why the folder cannot be used."""
    try:
        folder, resumed = checkpoints.prepare(out, number)
    except OutputFolderError as error:
        return None, None, str(error)
    return folder, resumed, "run"


def _load_snapshots(args: argparse.Namespace) -> tuple[dict[float, Any], str | None]:
    return load_snapshots(
        args.output / SNAPSHOT_DIR,
        args.snapshot_size,
        args.snapshot_temps,
        args.snapshot_steps,
        args.snapshot_interval,
    )


def run_snapshots(
    comm: Any, args: argparse.Namespace, clock: Clock
) -> tuple[dict[float, Any] | None, bool]:
    """Saves configurations at the snapshot temperatures; process 0 loads the last ones.
    A journaled snapshot call whose files are gone (snapshots/ deleted) is run again. Also
    says whether this run made the snapshot call."""
    rank = comm.Get_rank()
    folder = args.output / SNAPSHOT_DIR
    L = args.snapshot_size
    calls = plan_of(args)
    call = snapshot_call(args, calls)
    decision: str | None = None
    kept: tuple[list[dict[str, Any]], float] | None = None
    snapshots: dict[float, Any] = {}
    if rank == 0:
        kept, decision = journal.try_read_call(args.output, call["journaled"])
        if decision is None and kept is not None:
            checkpoints.finished(args.output, call["number"])  # a rerun starts afresh
            snapshots, missing = _load_snapshots(args)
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
            snapshots, missing = _load_snapshots(args)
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

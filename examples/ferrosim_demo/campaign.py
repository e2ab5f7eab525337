"""The simulation side of a run: the sweep calls of the plan, journaled one by one.

Every MPI process runs the same loop. Before each call process 0 decides whether it is
already in the journal (skip it) or whether the time limit forbids it (stop), and tells the
others; after each call it gathers the records, puts them in order and journals them.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import time
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from . import journal
from .options import campaign_options, snapshot_equilibration, temperatures_for
from .paths import (
    SNAPSHOT_DIR,
    OutputFolderError,
    check_own_folders,
    last_snapshot_step,
    remove_stale_snapshots,
    snapshot_file,
    temperature_text,
)
from .plan import Call, build_plan, run_settings, snapshot_seed_base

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


def plan_of(args: argparse.Namespace) -> list[Call]:
    return build_plan(
        args.sizes,
        args.temps,
        args.near_tc,
        args.replicas,
        args.steps,
        args.equ_steps,
        args.algorithm,
        args.seed,
    )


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
    )
    return {"number": number, "temps": temps, "seed_base": seed_base, "journaled": journaled}


def journaled_calls(args: argparse.Namespace) -> tuple[list[journal.Expected], list[int]]:
    """What the journal's call files must hold for this command, and the number of a call
    it leaves alone (the snapshot call of a run without snapshots)."""
    calls = plan_of(args)
    expected = [journal.averaged_call(call) for call in calls]
    if args.no_snapshots:
        return expected, [len(calls)]
    return [*expected, snapshot_call(args, calls)["journaled"]], []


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


@dataclass
class Clock:
    """The wall clock of this run and the measured cost of its calls, for --time-limit."""

    limit: float | None
    started: float = field(default_factory=time.monotonic)
    run_seconds: float = 0.0
    run_cost: float = 0.0
    #: Seconds of every call of the campaign, journaled ones included.
    sweep_seconds: float = 0.0

    def elapsed(self) -> float:
        return time.monotonic() - self.started

    def fits(self, cost: float) -> bool:
        """Whether a call of this model cost may start: it must end before the limit at
        the speed the calls of this run have shown (the first call only needs time left)."""
        if self.limit is None:
            return True
        if self.run_cost <= 0.0:
            return self.elapsed() < self.limit
        return self.elapsed() + cost * self.run_seconds / self.run_cost <= self.limit

    def learn(self, cost: float, seconds: float) -> None:
        self.run_seconds += seconds
        self.run_cost += cost
        self.sweep_seconds += seconds


def _describe_call(call: Call) -> str:
    unit = "clusters" if call.algorithm == "wolff" else "sweeps"
    equ = f" after {call.equ_attempts // (call.L * call.L)} sweeps" if call.equ_attempts else ""
    return f"L = {call.L}: {len(call.runs)} runs of {call.steps} {unit}{equ}"


def run_calls(
    comm: Any, args: argparse.Namespace, scratch: str
) -> tuple[list[dict[str, Any]], float]:
    """Every averaged call; the records of the whole campaign on process 0 (in campaign
    order), an empty list elsewhere, and the seconds of all its calls, journaled ones
    included. Raises CampaignStopped when stopped early."""

    rank = comm.Get_rank()
    calls = plan_of(args)
    out: Path = args.output
    clock = Clock(args.time_limit)
    records: list[dict[str, Any]] = []
    total_cost = sum(c.cost for c in calls)
    say(
        rank,
        f"{len(calls)} sweep calls on {comm.Get_size()} process(es); the largest holds "
        f"{100 * max(c.cost for c in calls) / total_cost:.0f} % of the expected cost",
    )
    for call in calls:
        SIGNALS.agree(comm)
        action = None
        if rank == 0:
            kept, problem = journal.try_read_call(out, journal.averaged_call(call))
            if problem is not None:
                action = problem  # the file changed since the check: every process stops
            elif kept is not None:
                records += kept[0]
                clock.sweep_seconds += kept[1]
                action = "kept"
            elif not clock.fits(call.cost):
                action = "stop"
            else:
                action = "run"
        action = comm.bcast(action, root=0)
        if action not in ("kept", "stop", "run"):
            raise journal.JournalError(action)
        if action == "kept":
            continue
        if action == "stop":
            raise CampaignStopped(
                EXIT_TIME_LIMIT,
                f"time limit: call {call.number} of {len(calls)} would not end in time",
            )
        say(rank, f"call {call.number + 1}/{len(calls)}, {_describe_call(call)}")
        started, cpu_started = time.monotonic(), time.process_time()
        local = sweep(
            call.temps,
            call.L,
            call.steps,
            call.equ_attempts,
            call.steps,
            call.seed_base,
            scratch,
            call.algorithm == "wolff",
            False,
        )
        # CPU seconds of each process's share: a process that waits for the others uses
        # none, so these show the balance even on a machine that other work shares.
        cpu = comm.gather(round(time.process_time() - cpu_started, 3), root=0)
        gathered = gather_in_order(comm, local, call)
        if gathered is not None:
            made = labelled(call, gathered)
            seconds = time.monotonic() - started
            journal.write_call(out, journal.averaged_call(call), made, seconds, cpu)
            records += made
            clock.learn(call.cost, seconds)
    return (in_campaign_order(args, records) if rank == 0 else []), clock.sweep_seconds


def load_snapshots(args: argparse.Namespace) -> tuple[dict[float, Any], str | None]:
    """The last configuration of each snapshot run, and what is wrong with them (a file
    missing or unreadable) or None."""
    import numpy as np

    L, folder = args.snapshot_size, args.output / SNAPSHOT_DIR
    last = last_snapshot_step(args.snapshot_steps, args.snapshot_interval)
    snapshots: dict[float, Any] = {}
    for t in args.snapshot_temps:
        path = snapshot_file(folder, L, t, last)
        try:
            spins = np.load(path)
        except (OSError, ValueError, EOFError) as error:
            return snapshots, f"{path}: {getattr(error, 'strerror', None) or error}"
        if spins.dtype != np.int32 or spins.shape != (L, L):
            return snapshots, f"unexpected snapshot at T = {t}: {spins.dtype}, {spins.shape}"
        snapshots[t] = spins
    return snapshots, None


def run_snapshots(comm: Any, args: argparse.Namespace) -> dict[float, Any] | None:
    """Saves configurations at the snapshot temperatures; process 0 loads the last ones.
    A journaled snapshot call whose files are gone (snapshots/ deleted) is run again."""
    rank = comm.Get_rank()
    folder = args.output / SNAPSHOT_DIR
    L = args.snapshot_size
    call = snapshot_call(args, plan_of(args))
    decision: str | None = None
    snapshots: dict[float, Any] = {}
    if rank == 0:
        kept, decision = journal.try_read_call(args.output, call["journaled"])
        if decision is None and kept is not None:
            snapshots, missing = load_snapshots(args)
            decision = "kept" if missing is None else "run"
            if missing is not None:
                say(rank, f"snapshots: the journaled snapshot call is run again ({missing})")
    decision = comm.bcast(decision or "run", root=0)
    if decision not in ("kept", "run"):
        raise journal.JournalError(decision)
    if decision == "run":
        problem = None
        if rank == 0:
            remove_stale_snapshots(args.output)
            try:
                check_own_folders(args.output, L, call["temps"])
            except OutputFolderError as error:
                problem = str(error)
        # Also keeps the others from writing until process 0 has cleaned up.
        problem = comm.bcast(problem, root=0)
        if problem is not None:
            raise OutputFolderError(problem)
        say(rank, f"snapshots: L = {L} at T = {', '.join(map(temperature_text, call['temps']))}")
        SIGNALS.agree(comm)
        sweep(
            call["temps"],
            L,
            args.snapshot_steps,
            snapshot_equilibration(args),
            args.snapshot_interval,
            call["seed_base"],
            str(folder),
            args.algorithm == "wolff",
            True,
        )
        comm.Barrier()  # every process has written its files
        if rank == 0:
            journal.write_call(args.output, call["journaled"], [{"T": t} for t in call["temps"]])
            snapshots, missing = load_snapshots(args)
            if missing is not None:
                raise RuntimeError(missing)
    return snapshots if rank == 0 else None


def run_plan_parameters(args: argparse.Namespace) -> dict[str, list[dict[str, Any]]]:
    """Per size, how each temperature's runs were made (for results.json)."""
    plan: dict[str, list[dict[str, Any]]] = {}
    for L in args.sizes:
        rows = []
        for T in temperatures_for(L, args.temps, args.near_tc):
            s = run_settings(L, T, args.steps, args.equ_steps, args.algorithm)
            rows.append(
                {
                    "T": T,
                    "algorithm": s.algorithm,
                    "lengths": list(s.lengths),
                    "equ_sweeps": s.equ_attempts // (L * L)
                    if s.algorithm == "metropolis"
                    else None,
                }
            )
        plan[str(L)] = rows
    return plan


class StopSignals:
    """SIGINT and SIGTERM (what a terminal, mpirun and batch systems send) stop the
    campaign on every process.

    During a sweep the handler raises, so that the module stops the sweep on every process
    at once. Between sweeps it only notes the signal: every process looks at the notes of
    all (one all-reduce) before the next call, so they all stop at the same point instead
    of one leaving while the others wait for it in a collective call.
    """

    def __init__(self) -> None:
        self.pending = 0
        self.in_sweep = False

    def install(self) -> None:
        signal.signal(signal.SIGINT, self._handle)
        signal.signal(signal.SIGTERM, self._handle)

    def _handle(self, signum: int, frame: Any) -> None:
        self.pending = signum
        if self.in_sweep:
            raise Terminated() if signum == signal.SIGTERM else KeyboardInterrupt()

    def agree(self, comm: Any) -> None:
        """Raises Stopped on every process when any process has noted a signal."""
        from mpi4py import MPI

        signum = comm.allreduce(self.pending, op=MPI.MAX)
        if signum:
            raise Stopped(signum)


class Terminated(KeyboardInterrupt):
    """KeyboardInterrupt raised for SIGTERM."""


class Stopped(Exception):
    """Every process saw the stop signal between two sweeps."""

    def __init__(self, signum: int):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


SIGNALS = StopSignals()


def install_stop_handlers() -> None:
    SIGNALS.install()


def stop_status(error: BaseException) -> int | None:
    """The exit status for a stop by signal, or None when ``error`` is something else."""
    if isinstance(error, Stopped):
        return 128 + error.signum
    if isinstance(error, Terminated):
        return 128 + signal.SIGTERM
    if isinstance(error, KeyboardInterrupt):
        return 128 + signal.SIGINT
    if isinstance(error, RuntimeError) and "was interrupted" in str(error):
        return 128 + (SIGNALS.pending or signal.SIGINT)
    return None


def sweep(*arguments: Any) -> list[Any]:
    """One collective sweep call, with signals raising inside it."""
    import _ferrosim

    SIGNALS.in_sweep = True
    try:
        return _ferrosim.run_parallel_metropolis(*arguments)
    finally:
        SIGNALS.in_sweep = False


def resume_hint(out: Path) -> str:
    return (
        f"the finished sweep calls are kept in {out / 'journal'}: run the same command "
        "again to continue (add --restart to start afresh)"
    )


def exit_now(comm: Any, status: int, wait: float = 0.5) -> None:
    """Ends a process of a stopped multi-process job without MPI's finalisation, which
    would wait for processes that are gone.

    The processes first meet in a barrier for up to ``wait`` seconds: mpirun ends the whole
    job as soon as one process exits with a failure, and process 0 must have printed how
    to resume by then. A process that is gone only costs the wait.
    """
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        request = comm.Ibarrier()
        deadline = time.monotonic() + wait
        while not request.Test() and time.monotonic() < deadline:
            time.sleep(0.005)
    finally:
        os._exit(status)


def options_of(args: argparse.Namespace) -> dict[str, Any]:
    return campaign_options(args)

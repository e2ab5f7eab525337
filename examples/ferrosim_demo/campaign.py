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
from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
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
from .display import shown
from .forecast import Clock, duration_text
from .plan import Call, build_plan, run_cost, run_settings, snapshot_seed_base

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
        args.wolff_equ_sweeps if args.algorithm == "wolff" else None,
    )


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
        **wolff_equilibration(snapshot_wolff_equ_sweeps(args)),
    )
    return {
        "number": number,
        "temps": temps,
        "seed_base": seed_base,
        "journaled": journaled,
        "cost": snapshot_cost(args),
    }


def snapshot_wolff_equ_sweeps(args: argparse.Namespace) -> int | None:
    """What the snapshot call's wolff_equ_sweeps gets: None for Metropolis runs."""
    return args.wolff_equ_sweeps if args.algorithm == "wolff" else None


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
        action = None
        if rank == 0:
            action = "run" if clock.fits(call.cost) else "stop"
        action = comm.bcast(action, root=0)
        if action == "stop":
            raise time_limit_stop(f"call {call.number + 1} of {count}")
        say(rank, f"call {call.number + 1}/{count}, {_describe_call(call)}")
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
            **wolff_equilibration(call.wolff_equ_sweeps),
        )
        # CPU seconds of each process's share: a process that waits for the others uses
        # none, so these show the balance even on a machine that other work shares.
        cpu = comm.gather(round(time.process_time() - cpu_started, 3), root=0)
        gathered = gather_in_order(comm, local, call)
        made += 1
        if gathered is not None:
            labelled_records = labelled(call, gathered)
            seconds = time.monotonic() - started
            journal.write_call(
                out, journal.averaged_call(call), labelled_records, seconds, cpu
            )
            records += labelled_records
            clock.learn(call.cost, seconds)
            left_cost -= call.cost
            if left_cost > 0:
                say(
                    rank,
                    f"  {duration_text(clock.forecast(left_cost))} left ({clock.basis()})",
                )
    return (in_campaign_order(args, records) if rank == 0 else []), made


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
            snapshots, missing = load_snapshots(args)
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
        say(
            rank,
            f"call {call['number'] + 1}/{len(calls) + 1}, snapshots: L = {L} at T = "
            f"{', '.join(map(temperature_text, call['temps']))}",
        )
        started = time.monotonic()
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
            **wolff_equilibration(args.wolff_equ_sweeps if args.algorithm == "wolff" else None),
        )
        comm.Barrier()  # every process has written its files
        if rank == 0:
            seconds = time.monotonic() - started
            journal.write_call(
                args.output, call["journaled"], [{"T": t} for t in call["temps"]], seconds
            )
            clock.learn(call["cost"], seconds)
            snapshots, missing = load_snapshots(args)
            if missing is not None:
                raise RuntimeError(missing)
    elif rank == 0 and kept is not None:
        clock.sweep_seconds += kept[1]
    return (snapshots if rank == 0 else None), made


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
        self.in_sweep = False  # the handler raises: in a sweep, and during the analysis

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


def wolff_equilibration(sweeps: int | None) -> dict[str, int]:
    """The sweep's keyword for a Wolff call's equilibration; none for a Metropolis call."""
    return {} if sweeps is None else {"wolff_equ_sweeps": sweeps}


def sweep(*arguments: Any, **keywords: Any) -> list[Any]:
    """One collective sweep call, with signals raising inside it."""
    import _ferrosim

    SIGNALS.in_sweep = True
    try:
        return _ferrosim.run_parallel_metropolis(*arguments, **keywords)
    finally:
        SIGNALS.in_sweep = False


@contextmanager
def signals_raise() -> Iterator[None]:
    """A signal stops what runs inside at once (the analysis), as it stops a sweep; one
    that came before raises on entry."""
    SIGNALS.in_sweep = True
    try:
        if SIGNALS.pending:
            raise Stopped(SIGNALS.pending)
        yield
    finally:
        SIGNALS.in_sweep = False


def resume_hint(out: Path) -> str:
    return (
        f"the finished sweep calls are kept in {shown(out / 'journal')}: run the same "
        "command again to continue (add --restart to start afresh)"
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

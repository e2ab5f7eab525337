"""The demonstration program: sweeps of the 2-D Ising model around T_c and their analysis.

Every MPI process runs the same program. The call plan (campaign/plan.py) cuts the campaign into
collective sweep calls; after each call process 0 gathers the records of all processes and
journals them (journal.py), so that a stopped campaign continues where it stopped. Once the
last call is done, process 0 writes records.json and analyses it: pooled moments,
finite-size scaling, tables and figures. A last call with one run per temperature saves
spin configurations for the snapshot figure.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import time
import traceback
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

from .campaign import folder_lock, journal
from .campaign.calls import (
    EXIT_TIME_LIMIT,
    CampaignStopped,
    Simulated,
    calls_in_campaign,
    journaled_calls,
    known_decisions,
    resume_hint,
    run_calls,
    run_snapshots,
)
from .campaign.forecast import Clock
from .campaign.identity import campaign_options
from .campaign.launcher import launch_rank, passed_on, report_status
from .campaign.options import EXIT_HELP_SHOWN, PROGRAM, parse_arguments
from .campaign.parameters import parameters_of
from .campaign.scratch import make_scratch, remove_scratch
from .campaign.signals import (
    exit_now,
    install_stop_handlers,
    raise_if_signalled,
    release_others,
    signals_raise,
    stop_status,
    wait_for_process_0,
)
from .campaign.stages import plan_stages, snapshot_temperatures
from .shared.paths import (
    RECORDS_FILE,
    REPORT_FILES,
    OutputFolderError,
    check_own_folders,
    remove_stale_snapshots,
)
from .shared.records import RecordsError, load_records, write_records


def remove_stale_outputs(out: Path) -> None:
    """Removes the report files an earlier run left, so that the folder holds only what
    this run writes; files of other names are not touched."""
    for name in REPORT_FILES:
        path = out / name
        if path.is_file() or path.is_symlink():
            path.unlink()


def simulate(args: argparse.Namespace, comm: Any, clock: Clock) -> Simulated:
    """Runs every averaged call, stage by stage, each stage's points placed by the
    analysis layer's estimate from the records of the stage before."""
    from .analysis.placement import decision_of  # NumPy, which the option check does without

    rank = comm.Get_rank()
    out: Path = args.output
    scratch = ""
    if rank == 0:
        out.mkdir(parents=True, exist_ok=True)
        if args.restart:
            journal.clear(out)
        journal.start(out, campaign_options(args))
        # The sweep always creates out_dir/L_<L>; the averaged runs save no configuration,
        # so their (empty) lattice directories go to a scratch folder.
        scratch = make_scratch()
    scratch = comm.bcast(scratch, root=0)
    try:
        return run_calls(comm, args, scratch, clock, decision_of)
    finally:
        if rank == 0:
            remove_scratch(scratch)


def fail(message: str) -> int:
    """One message (from the first process of a job only) and exit status 2."""
    if launch_rank() == 0:
        print(f"{PROGRAM}: error: {message}", file=sys.stderr, flush=True)
    return 2


def reanalyse(args: argparse.Namespace) -> int:
    """Analyses records.json again, on this process alone."""
    from .report.summary import RunTimes  # NumPy, which the option check does without

    times = RunTimes(time.perf_counter(), None, 0)
    try:
        parameters, records = load_records(args.output / RECORDS_FILE)
    except RecordsError as error:
        return fail(str(error))
    refusal = folder_lock.take(args.output)
    if refusal is not None:
        return fail(refusal)
    from .report.report import analyse_and_report

    if not args.no_figures:
        from .report import plots  # noqa: F401  (matplotlib, loaded before a stop can raise)
    install_stop_handlers()
    remove_stale_outputs(args.output)
    try:
        with signals_raise():
            return analyse_and_report(
                parameters,
                records,
                None,
                args.output,
                times,
                figures=not args.no_figures,
                before_final=raise_if_signalled,
            )
    except BaseException as error:
        status = stop_status(error)
        if status is None:
            if isinstance(error, (ValueError, KeyError, TypeError, IndexError)):
                return fail(f"{args.output / RECORDS_FILE} cannot be analysed: {error}")
            raise
        print(f"\nstopped by a signal; the report of {args.output} is not written", flush=True)
        return status


class AnalysisOverTime(Exception):
    """The time limit came during the analysis."""


def _over_time(signum: int, frame: Any) -> None:
    raise AnalysisOverTime()


def analyse_within_limit(clock: Clock, analysis: Callable[[], int], count: int) -> int:
    """Runs the analysis, stopped when the time limit comes before it has written the
    report (which is written whole or not at all)."""
    if clock.limit is None:
        return analysis()
    left = clock.left()
    if left <= 0:
        raise CampaignStopped(
            EXIT_TIME_LIMIT, f"time limit: reached after all {count} calls, before the analysis"
        )
    previous = signal.signal(signal.SIGALRM, _over_time)
    signal.setitimer(signal.ITIMER_REAL, left)
    try:
        return analysis()
    except AnalysisOverTime:
        raise CampaignStopped(
            EXIT_TIME_LIMIT, f"time limit: reached during the analysis (all {count} calls are done)"
        ) from None
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def run(args: argparse.Namespace) -> int:
    if args.reanalyse:
        # Only process 0 analyses and prints; the others of a job have nothing to do.
        return reanalyse(args) if launch_rank() == 0 else 0

    started = time.perf_counter()
    install_stop_handlers()
    from mpi4py import MPI  # initialises MPI (thread level "multiple") before the sweeps

    comm = MPI.COMM_WORLD
    rank = comm.Get_rank()
    # Process 0 holds the folder's lock until it ends; the others need not.
    refusal = comm.bcast(folder_lock.take(args.output) if rank == 0 else None, root=0)
    if refusal is not None:
        return fail(refusal)
    clock = Clock(args.time_limit, comm.Get_size())
    # Once their part is done the other processes wait for process 0 (wait_for_process_0),
    # which tells them how it ended.
    others_wait = False

    def ended(status: int) -> int:
        if others_wait:
            release_others(comm, status)
        return status

    try:
        if args.no_snapshots and rank == 0:
            remove_stale_snapshots(args.output)
        simulated = simulate(args, comm, clock)
        snapshots, snapshot_made = (
            (None, False) if args.no_snapshots else run_snapshots(comm, args, clock, simulated.plan)
        )
        if rank != 0:
            return wait_for_process_0(comm)
        others_wait = comm.Get_size() > 1
        from .report.report import analyse_and_report
        from .report.summary import RunTimes

        if not args.no_figures:
            # matplotlib loads before records.json is written and a stop can raise: an
            # import that a stop breaks may be taken for a missing optional module.
            from .report import plots  # noqa: F401

        parameters = parameters_of(args, comm.Get_size(), simulated.plan, simulated.cpu)
        records = simulated.records
        count = calls_in_campaign(args, simulated.plan.calls)
        made = simulated.made + int(snapshot_made)
        # The sweeps' own time, over every run that added to the journal.
        parameters["simulation_seconds"] = round(clock.sweep_seconds, 2)
        times = RunTimes(started, made, count)
        if made == 0:
            print(f"all {count} calls were done earlier: only re-analysing them", flush=True)

        write_records(args.output / RECORDS_FILE, parameters, records)
        remove_stale_outputs(args.output)

        def analysis() -> int:
            with signals_raise():
                return analyse_and_report(
                    parameters,
                    records,
                    snapshots,
                    args.output,
                    times,
                    figures=not args.no_figures,
                    before_final=raise_if_signalled,
                )

        finished = analyse_within_limit(clock, analysis, count)
        report_status(finished)
        return ended(finished)
    except CampaignStopped as stop:
        if rank == 0:
            print(f"{stop.reason}; {resume_hint(args.output)}", flush=True)
            report_status(stop.status)
        return ended(passed_on(stop.status))
    except (journal.JournalError, OutputFolderError) as error:
        return ended(fail(str(error)))  # raised on every process at the same point
    except BaseException as error:
        status = stop_status(error)
        if status is None:
            if comm.Get_size() == 1 or (
                isinstance(error, (SystemExit, GeneratorExit)) and not others_wait
            ):
                raise
            # Other processes may wait in a collective call for this one: end the whole job.
            traceback.print_exc()
            sys.stderr.flush()
            comm.Abort(1)
            return 1
        if rank == 0:
            # A new line first: the progress line of the stopped sweep has none.
            print(f"\nstopped by a signal; {resume_hint(args.output)}", flush=True)
            report_status(status)
        if others_wait:
            release_others(comm, status, at_once=True)
        elif comm.Get_size() > 1:
            exit_now(comm, status)
        return status


def check_only(argv: Sequence[str]) -> int:
    """For the launcher: 0 when a run may start, EXIT_HELP_SHOWN after --help, else 2."""
    try:
        args = parse_arguments(argv)
    except SystemExit as stop:
        code = stop.code if isinstance(stop.code, int) else 2
        return EXIT_HELP_SHOWN if code == 0 else code
    status = preflight(args)
    if status == 0:
        refusal = folder_lock.probe(args.output)
        if refusal is not None:
            return fail(refusal)
    return status


def preflight(args: argparse.Namespace) -> int:
    """Checks that need the output folder: the records to re-analyse, or the folder and
    its journal: the options, and every call file read in full against the plan. 0 when
    the run may start, else one message and 2."""
    if args.reanalyse:
        try:
            load_records(args.output / RECORDS_FILE)
        except RecordsError as error:
            return fail(str(error))
        return 0
    try:
        snapshot_size = None if args.no_snapshots else args.snapshot_size
        check_own_folders(args.output, snapshot_size, args.snapshot_temps or [])
        if not args.restart:
            journal.compare_options(args.output, campaign_options(args))
            plan = plan_stages(args, known_decisions(args))
            if snapshot_size is not None and plan.complete:
                # The default snapshot temperatures hold the campaign's estimate.
                temps = snapshot_temperatures(args, plan.centre)
                check_own_folders(args.output, snapshot_size, temps)
            journal.check_calls(args.output, *journaled_calls(args))
    except (journal.JournalError, OutputFolderError) as error:
        return fail(str(error))
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    if "--check-options" in arguments:
        return check_only([a for a in arguments if a != "--check-options"])
    args = parse_arguments(arguments)
    if args.threads is not None:
        os.environ["OMP_NUM_THREADS"] = str(args.threads)  # read when the module loads
    if not args.reanalyse or launch_rank() == 0:
        status = preflight(args)
        if status:
            return status
    return run(args)

"""SIGINT and SIGTERM stop the campaign on every process, and the exit status they give."""

from __future__ import annotations

import _thread
import os
import signal
import sys
import threading
import time
from array import array
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any


class StopSignals:
    """SIGINT and SIGTERM (what a terminal, mpirun and batch systems send) stop the
    campaign on every process.

    During a sweep the handler raises, so that the module stops the sweep on every process
    at once. Between sweeps it only notes the signal: every process looks at the notes of
    all (one all-reduce) before the next call, so they all stop at the same point instead
    of one leaving while the others wait for it in a collective call.
    """

    #: Seconds after which a stop still inside the analysis is raised again (see _handle).
    RAISE_AGAIN_AFTER = 0.25

    def __init__(self) -> None:
        self.pending = 0
        self.in_sweep = False  # the handler raises: in a sweep, and during the analysis
        self.in_analysis = False  # ... and there, raises again until the stop gets out
        self.raised = 0  # the signal the handler raised for, once it has

    def install(self) -> None:
        signal.signal(signal.SIGINT, self._handle)
        signal.signal(signal.SIGTERM, self._handle)

    def _handle(self, signum: int, frame: Any) -> None:
        self.pending = signum
        if self.in_sweep:
            self.raised = signum
            if self.in_analysis:
                # Python drops an exception raised in a weakref callback or a __del__ that
                # the garbage collector runs ("Exception ignored in ..."), and the analysis
                # would go on for seconds while mpirun waits only one before it kills the
                # job. So the signal is marked again, to run this handler again, for as
                # long as the analysis has not been left.
                timer = threading.Timer(self.RAISE_AGAIN_AFTER, self._raise_again, (signum,))
                timer.daemon = True
                timer.start()
            raise Terminated() if signum == signal.SIGTERM else KeyboardInterrupt()

    def _raise_again(self, signum: int) -> None:
        if self.in_analysis:
            _thread.interrupt_main(signal.Signals(signum))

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
    """The exit status for a stop by signal, or None when ``error`` is something else.

    An error raised because of a stop counts as that stop: the handler's exception may
    come up wrapped, as the ImportError of an extension module whose initialisation it
    broke (matplotlib's backends run Python code there), or replaced by the error of code
    that it interrupted while handling it. C code that calls back into Python may even put
    an error of its own in its place with no link to it (matplotlib's marker drawing gives
    "ValueError: Invalid affine transformation matrix"): once the handler has raised, any
    error counts as the stop.
    """
    seen: set[int] = set()
    link: BaseException | None = error
    while link is not None and id(link) not in seen:
        seen.add(id(link))
        status = _own_stop_status(link)
        if status is not None:
            return status
        link = link.__cause__ or link.__context__
    return 128 + SIGNALS.raised if SIGNALS.raised else None


def raise_if_signalled() -> None:
    """Raises Stopped when a stop signal has come: for the point where a result is made
    final, in case library code has swallowed the handler's exception."""
    if SIGNALS.pending:
        raise Stopped(SIGNALS.pending)


def _own_stop_status(error: BaseException) -> int | None:
    import _ferrosim

    if isinstance(error, Stopped):
        return 128 + error.signum
    if isinstance(error, Terminated):
        return 128 + signal.SIGTERM
    if isinstance(error, KeyboardInterrupt):
        return 128 + signal.SIGINT
    if isinstance(error, _ferrosim.SweepInterrupted):
        # Another process was stopped; this one may have noted the signal too.
        return 128 + (SIGNALS.pending or signal.SIGINT)
    return None


@contextmanager
def signals_raise() -> Iterator[None]:
    """A signal stops what runs inside at once (the analysis), as it stops a sweep; one
    that came before raises on entry."""
    SIGNALS.in_sweep = SIGNALS.in_analysis = True
    try:
        if SIGNALS.pending:
            raise Stopped(SIGNALS.pending)
        yield
    finally:
        SIGNALS.in_sweep = SIGNALS.in_analysis = False


@contextmanager
def signals_raise_in_sweep() -> Iterator[None]:
    """A signal raises inside, so that the module stops the sweep on every process."""
    SIGNALS.in_sweep = True
    try:
        yield
    finally:
        SIGNALS.in_sweep = False


def exit_at_once(status: int) -> None:
    """Ends this process without MPI's finalisation, its output flushed first."""
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)


def wait_for_process_0(comm: Any) -> int:
    """On the processes other than 0 once their part is done, while process 0 analyses:
    waits for process 0 to end and ends as it does.

    A process that went on into MPI's finalisation (after Python's own, so without the
    stop handlers) would die at once of the SIGTERM that mpirun sends every process of a
    job it stops; mpirun then kills the others without waiting further, process 0 before
    it has said that it was stopped. Here the handler only notes the signal, and the
    process waits in a poll (in which handlers run) for the status process 0 sends once it
    has printed all it has to say: it ends at once with that status when process 0 does,
    else returns it.
    """
    from mpi4py import MPI

    outcome = array("i", [0, 0])
    request = comm.Ibcast([outcome, MPI.INT], root=0)
    while not request.Test():
        time.sleep(0.01)
    status, at_once = outcome
    if at_once:
        exit_at_once(status)
    return status


def release_others(comm: Any, status: int, at_once: bool = False) -> None:
    """On process 0 once it has printed all it has to say: sends its exit status to the
    other processes waiting in wait_for_process_0, and ends at once with it when
    ``at_once``."""
    from mpi4py import MPI

    sys.stdout.flush()
    sys.stderr.flush()
    outcome = array("i", [status, int(at_once)])
    request = comm.Ibcast([outcome, MPI.INT], root=0)
    while not request.Test():
        time.sleep(0.01)
    if at_once:
        exit_at_once(status)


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

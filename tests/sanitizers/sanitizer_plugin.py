"""Pytest plugin of the sanitizer runs (scripts/test_sanitizers.sh loads it with -p).

It makes hypothesis try fewer examples, since instrumented code runs several times slower,
and it makes a LeakSanitizer check when the tests are over, failing the process if
anything leaked. The check runs while the interpreter is still alive, not at the very end
of the process: in its finalisation CPython 3.12 drops its immortal objects (interned
strings and the like) without freeing them, and every one of them would be reported.
While the interpreter runs, all that it owns is reachable, so whatever is reported here
was lost by native code. Without LeakSanitizer the check does nothing.

MPI is initialised here, before any test (in each pytest-xdist process that runs tests),
with leak tracking switched off for the calling thread: Open MPI's initialisation loses a few small blocks for good (component names,
hwloc bitmaps, PMIx values), and this module never initialises MPI itself, so nothing of
its own is exempted.
"""

import atexit
import ctypes
import gc
import os
import sys

from hypothesis import settings

settings.register_profile("sanitizer", max_examples=25, deadline=None)
settings.load_profile("sanitizer")


def _lsan(name):
    return getattr(ctypes.CDLL(None), name, None)


def _initialise_mpi():
    try:
        import mpi4py  # noqa: F401
    except ImportError:
        return
    disable, enable = _lsan("__lsan_disable"), _lsan("__lsan_enable")
    if disable is not None:
        disable()
    try:
        from mpi4py import MPI  # noqa: F401
    finally:
        if enable is not None:
            enable()


# Spread over pytest-xdist processes, the first process only hands out the tests. It must
# not initialise MPI: the processes it starts would inherit its job's environment and take
# themselves for parts of that job, and so would every mpirun they start. Decided here, at
# import, since conftest files import mpi4py before any pytest hook would run.
_HANDS_OUT_ONLY = "PYTEST_XDIST_WORKER" not in os.environ and any(
    arg == "-n" or arg.startswith("--numprocesses") for arg in sys.argv
)
if not _HANDS_OUT_ONLY:
    _initialise_mpi()


def _check_for_leaks():
    check = _lsan("__lsan_do_recoverable_leak_check")
    # The runs under mpirun set this: in the processes mpirun starts LeakSanitizer's
    # tracer crashes itself while it stops their threads ("Tracer caught signal 11"), and
    # reports nothing.
    if check is None or os.environ.get("FERROSIM_LEAK_CHECK") == "0":
        return
    gc.collect()
    if check() != 0:
        print("\nLeakSanitizer found leaks (report above)", file=sys.stderr, flush=True)
        sys.stdout.flush()
        os._exit(1)


# At exit, but before the interpreter's own finalisation; by then no test frame runs any
# more. Running frames keep their references in CPython's frame stack, which it maps with
# mmap and LeakSanitizer does not scan, so a check made inside a test hook would report
# the frame objects that those references keep alive.
atexit.register(_check_for_leaks)

"""The order in which the test files are handed out to pytest-xdist's processes.

Spread over processes file by file (--dist loadfile --no-loadscope-reorder), a file that
takes minutes and is handed out last keeps one process busy long after the others are done.
The files below run whole campaigns, MPI jobs or type checks for a minute or more (two to
five under the sanitizers); they go first, the slowest first, and the quick files fill the
processes around them."""

from pathlib import Path

SLOW_FILES = [
    "campaign/test_demo_checkpoints.py",
    "python/test_checkpoints.py",
    "python/test_sweep_signal_watch.py",
    "campaign/test_demo_stops.py",
    "campaign/test_demo_resume.py",
    "python/test_checkpoint_files.py",
    "campaign/test_demo_journal_safety.py",
    "python/test_typing.py",
    "python/test_doc_snippets.py",
    "campaign/test_demo_program.py",
    "python/test_sweep_jobs.py",
    "python/test_run_bindings.py",
    "python/test_sweep_queue.py",
    "campaign/test_demo_false_results.py",
    "python/test_setup_machine_steps.py",
]
TESTS = Path(__file__).resolve().parent


def _rank(item):
    try:
        relative = Path(item.path).resolve().relative_to(TESTS).as_posix()
    except ValueError:
        return len(SLOW_FILES)
    return SLOW_FILES.index(relative) if relative in SLOW_FILES else len(SLOW_FILES)


def pytest_collection_modifyitems(items):
    # A stable sort: the tests of a file keep their order, and so do the quick files.
    items.sort(key=_rank)

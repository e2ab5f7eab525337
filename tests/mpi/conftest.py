"""Every process of the job runs these tests; only process 0 reports on the console. The
other processes write their reports into memory and print them, under a heading with their
rank, only when their session failed, so that a failure on any process still shows (and
still fails the job through that process's exit status)."""

import io
import sys

import pytest
from mpi4py import MPI

RANK = MPI.COMM_WORLD.Get_rank()
report_key = pytest.StashKey[io.StringIO]()
status_key = pytest.StashKey[int]()


@pytest.hookimpl(trylast=True)
def pytest_configure(config: pytest.Config) -> None:
    console = config.pluginmanager.get_plugin("terminalreporter")
    if RANK == 0 or console is None:
        return
    report = io.StringIO()
    config.pluginmanager.unregister(console)
    config.pluginmanager.register(pytest.TerminalReporter(config, report), "terminalreporter")
    config.stash[report_key] = report


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    session.config.stash[status_key] = int(exitstatus)


def pytest_unconfigure(config: pytest.Config) -> None:
    report = config.stash.get(report_key, None)
    if report is None or config.stash.get(status_key, 0) == pytest.ExitCode.OK:
        return
    sys.stderr.write(f"\n===== the report of process {RANK} =====\n{report.getvalue()}")
    sys.stderr.flush()

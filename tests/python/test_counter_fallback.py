"""Jobs whose MPI cannot create the progress counter's one-sided window (Open MPI's osc sm
serves only windows it allocates itself), so that the counter carries its reports in
messages: the sweep must come out exactly as in a job of one process."""

import pytest

from ferrosim_testing.job_checks import (
    check_drawn_per_sweep,
    check_failure_on_process_1,
    sweep_job,
)
from ferrosim_testing.mpi_jobs import MPIRUN

pytestmark = pytest.mark.skipif(MPIRUN is None, reason="needs mpirun")

NO_WINDOW = {"OMPI_MCA_osc": "sm"}


def test_sweep_without_a_window_matches_the_one_process_run(tmp_path):
    reference, _, _ = sweep_job(tmp_path, "alone", 1)
    assert len(reference["files"]) > 20
    for nprocs in (2, 4):
        # A fatal error handler on MPI_COMM_WORLD must not turn the missing window into an
        # abort of the job.
        result, _, stdout = sweep_job(
            tmp_path, f"messages{nprocs}", nprocs, env=NO_WINDOW, errors="fatal"
        )
        assert result == reference, nprocs
        check_drawn_per_sweep(stdout)


def test_worker_failure_without_a_window_is_raised_on_every_process(tmp_path):
    check_failure_on_process_1(tmp_path, env=NO_WINDOW)

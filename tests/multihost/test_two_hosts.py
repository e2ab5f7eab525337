"""Sweep jobs over two hosts joined by TCP, with the distribution's default one-sided
settings: Open MPI's osc rdma cannot make a window over the TCP transport, so the progress
counter's messages are what carries the reports. Run through two_hosts.sh, which makes the
hosts (two network namespaces) and names them in the environment."""

import os

import pytest

from ferrosim_testing.job_checks import (
    check_drawn_per_sweep,
    check_failure_on_process_1,
    sweep_job,
)

SETTINGS = (
    "FERROSIM_TWO_HOSTS_LAUNCH",
    "FERROSIM_TWO_HOSTS_HOSTFILE",
    "FERROSIM_TWO_HOSTS_AGENT",
    "FERROSIM_NETNS_HOSTS",
)
pytestmark = pytest.mark.skipif(
    not all(os.environ.get(name) for name in SETTINGS),
    reason="the two hosts are made by tests/multihost/two_hosts.sh",
)


def over_two_hosts():
    """run_job's options for a job whose ranks alternate between the two hosts, with every
    message between them on TCP."""
    from ferrosim_testing.mpi_jobs import MPIRUN

    return dict(
        launch=os.environ["FERROSIM_TWO_HOSTS_LAUNCH"].split() + [MPIRUN],
        mpirun_options=[
            "--hostfile",
            os.environ["FERROSIM_TWO_HOSTS_HOSTFILE"],
            "--map-by",
            "node",
            "--mca",
            "plm_rsh_agent",
            os.environ["FERROSIM_TWO_HOSTS_AGENT"],
            "--mca",
            "btl",
            "tcp,self",
        ],
    )


def hosts_of(outcomes):
    return [outcome[0]["net_namespace"] for outcome in outcomes]


def test_records_over_two_hosts_match_the_one_process_run(tmp_path):
    reference, _, _ = sweep_job(tmp_path, "alone", 1)
    for nprocs in (2, 4):
        result, outcomes, stdout = sweep_job(tmp_path, f"hosts{nprocs}", nprocs, **over_two_hosts())
        hosts = hosts_of(outcomes)
        assert hosts[0] != hosts[1] and hosts == hosts[:2] * (nprocs // 2), hosts
        assert result == reference, nprocs
        check_drawn_per_sweep(stdout)


def test_worker_failure_on_the_second_host_is_raised_on_every_process(tmp_path):
    outcomes = check_failure_on_process_1(tmp_path, **over_two_hosts())
    hosts = hosts_of(outcomes)
    assert hosts[0] != hosts[1], hosts

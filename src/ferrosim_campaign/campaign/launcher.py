"""What the launcher tells the program through the environment: this process's rank
(before MPI is initialised) and the file in which scripts/demo.sh reads the exit status."""

from __future__ import annotations

import os

#: Names the file in which process 0 leaves the exit status for scripts/demo.sh.
STATUS_FILE_VARIABLE = "DEMO_STATUS_FILE"


def launch_rank() -> int:
    """This process's rank as the MPI launcher set it, without initialising MPI."""
    for name in ("OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK", "SLURM_PROCID"):
        value = os.environ.get(name, "")
        if value.isdigit():
            return int(value)
    return 0


def report_status(status: int) -> None:
    """Leaves the exit status where scripts/demo.sh reads it (DEMO_STATUS_FILE), since
    mpirun gives its own status after a signal and prints an abort banner for any process
    that exits with a status other than 0."""
    path = os.environ.get(STATUS_FILE_VARIABLE)
    if path:
        with open(path, "w") as stream:
            stream.write(f"{status}\n")


def passed_on(status: int) -> int:
    """The exit status of a process that stopped cleanly: 0 when the launcher reads the
    status from its file, so that mpirun passes the stop without an abort banner."""
    return 0 if os.environ.get(STATUS_FILE_VARIABLE) else status

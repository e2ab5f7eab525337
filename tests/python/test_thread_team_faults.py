"""Thread teams that cannot be made: an address space too small for the stacks that
OMP_NUM_THREADS asks for, and absurd thread counts. The sweep raises on that process, the
others learn of it, and the interpreter goes on; nothing ends the process."""

import ast
import os
import subprocess
import sys

import pytest

from ferrosim_testing.mpi_jobs import MPIRUN, error_of, run_job, sweep_args
from ferrosim_testing.sanitizers import UNDER_SANITIZER, UNDER_THREAD_SANITIZER

# Caps the address space at what the process uses plus argv[3] MiB before its first sweep,
# so that no worker thread exists yet, then sweeps argv[2] temperatures and reports the
# outcome of that sweep and of one of a single temperature after it.
CAPPED_CHILD = r"""
import resource, sys
from mpi4py import MPI
import _ferrosim

out, count, headroom = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if headroom >= 0:
    with open("/proc/self/status") as status:
        vm_kb = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
    cap = vm_kb * 1024 + headroom * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
outcomes = []
for temps in ([2.0] * count, [2.0]):
    try:
        outcomes.append(len(_ferrosim.run_parallel_metropolis(temps, 8, 5, 5, 1, 1, out, False, False)))
    except Exception as error:
        outcomes.append(f"{type(error).__name__}: {error}")
print(outcomes, file=sys.stderr)
"""


def run_child(tmp_path, threads, count, headroom_mb=-1):
    script = tmp_path / "child.py"
    script.write_text(CAPPED_CHILD)
    done = subprocess.run(
        [sys.executable, str(script), str(tmp_path / "out"), str(count), str(headroom_mb)],
        env=dict(os.environ, OMP_NUM_THREADS=threads),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, (done.returncode, done.stderr)
    return done.stderr.strip().splitlines()[-1]


def is_thread_failure(outcome):
    return outcome.startswith(("MemoryError", "RuntimeError")) and "thread" in outcome


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizers need far more address space")
def test_threads_that_do_not_fit_in_the_address_space_raise(tmp_path):
    # 15 more stacks of 8 MiB each do not fit in 60 MiB.
    first, second = ast.literal_eval(run_child(tmp_path, "16", 16, headroom_mb=60))
    assert is_thread_failure(first), first
    # The process goes on: a sweep of one temperature needs no second thread.
    assert second == 1


@pytest.mark.parametrize("threads", ["100000000", "1000000000000", "4294967297"])
def test_absurd_thread_counts_end_nothing(tmp_path, threads):
    if UNDER_THREAD_SANITIZER and threads == "100000000":
        # LLVM's runtime sizes its tables from OMP_NUM_THREADS when it starts, at the
        # module's first OpenMP call, before a sweep can choose its team, and aborts when
        # they do not fit; GCC's, which the module ships with, does not.
        pytest.skip("LLVM's OpenMP runtime of the ThreadSanitizer build aborts at start-up")
    # A team larger than the block would only idle: the sweep runs with what it can use.
    assert ast.literal_eval(run_child(tmp_path, threads, 3)) == [3, 1]


@pytest.mark.skipif(MPIRUN is None, reason="needs mpirun")
@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizers need far more address space")
@pytest.mark.parametrize("nprocs", [2, 3])
def test_a_process_whose_threads_cannot_start_is_named_on_the_others(tmp_path, nprocs):
    args = sweep_args([2.0] * 16 * nprocs, tmp_path / "out")
    outcomes, _ = run_job(
        tmp_path,
        nprocs,
        [args],
        threads=16,
        memory_cap_rank=1,
        memory_cap_sweep=0,
        memory_headroom_mb=60,
    )
    kind, message = error_of(outcomes[1])
    assert is_thread_failure(f"{kind}: {message}"), (kind, message)
    for rank in {0, nprocs - 1} - {1}:
        assert error_of(outcomes[rank]) == (
            "RuntimeError",
            "run_parallel_metropolis: process 1 failed to prepare its part of the sweep and "
            "raised the cause",
        )

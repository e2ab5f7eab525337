"""Constructing a lattice under an address-space limit either succeeds or raises MemoryError;
it never takes the interpreter down (FFTW's planner aborts the process when its own
allocations fail, so the lattice must fail before it gets there)."""

import json
import subprocess
import sys
import textwrap

import pytest

from ferrosim_testing.sanitizers import UNDER_SANITIZER

# The sanitizers reserve terabytes of shadow address space themselves, and their operator
# new reports a failed allocation instead of throwing.

# One fresh interpreter per side, so that FFTW's planner starts from nothing, as in a new
# job. Each limit is tried in a forked child of it: the child sets the limit over the
# address space it already uses and constructs; the parent collects how each child ended.
# The limits rise in equal steps and stop a few successes after the first.
SCAN = textwrap.dedent("""
    import json, os, resource, sys
    import _ferrosim

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    L, points = int(sys.argv[1]), int(sys.argv[2])
    # Comfortably more than a lattice needs (about 80 bytes per site and the planner's
    # reserve), so that the scan ends in successes.
    span = 100 * L * L + (40 << 20)
    base = address_space()
    outcomes = []
    for i in range(points):
        extra = span * i // points
        pid = os.fork()
        if pid == 0:
            resource.setrlimit(resource.RLIMIT_AS, (base + extra, resource.RLIM_INFINITY))
            try:
                _ferrosim.Ising2D(L, 1)
            except MemoryError:
                os._exit(1)
            except BaseException:
                os._exit(2)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        outcomes.append((extra, os.waitstatus_to_exitcode(status)))
        # Successes fill the whole lattice and are the slow part; a few in a row suffice.
        if [code for _, code in outcomes[-3:]] == [0, 0, 0]:
            break
    print(json.dumps(outcomes))
""")


@pytest.mark.skipif(UNDER_SANITIZER, reason="address-space limits do not apply under a sanitizer")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.parametrize("L", [64, 256, 1024])
def test_construction_under_a_scan_of_limits_succeeds_or_raises_memory_error(L):
    # Steps finer than the span in which FFTW's planner used to abort (0.2 to 0.9 MB for
    # these sides), so that the scan cannot step over it.
    done = subprocess.run(
        [sys.executable, "-c", SCAN, str(L), "250"], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    outcomes = json.loads(done.stdout)
    ends = {code for _, code in outcomes}
    killed = [(extra, code) for extra, code in outcomes if code not in (0, 1)]
    assert not killed, f"children ended otherwise (headroom in bytes, exit code): {killed[:10]}"
    assert ends == {0, 1}, "the scan must reach both outcomes"
    # Once a limit is enough, every larger one is too.
    first_success = next(i for i, (_, code) in enumerate(outcomes) if code == 0)
    assert all(code == 0 for _, code in outcomes[first_success:])

"""Time from SIGINT to KeyboardInterrupt in direct runs (do_step_metropolis, do_step_wolff).

A child process starts a run far too long to end by itself; this process sends SIGINT at a
random moment into it and reads the child's clock (CLOCK_MONOTONIC, shared by all processes)
at the moment the KeyboardInterrupt arrived. Prints the median and the largest latency per
run kind and lattice side. Not a test: the figures depend on the machine and its load.

    python bench/interrupt_latency.py            # L = 16, 256, 1024, 2048; 5 signals each
    # "metropolis": in the equilibration; "metro-steps": in the measured sweeps
    python bench/interrupt_latency.py 64 4096    # chosen sides
"""

import os
import platform
import random
import signal
import statistics
import subprocess
import sys
import textwrap
import time

CHILD = textwrap.dedent("""
    import signal, sys, time
    from _ferrosim import Ising2D

    signal.signal(signal.SIGINT, signal.default_int_handler)  # on even if started in the background
    kind, L = sys.argv[1], int(sys.argv[2])
    m = Ising2D(L, 3)
    m.initialize_spins()
    print("ready", flush=True)
    try:
        if kind == "metropolis":
            m.do_step_metropolis(2.269, 2**31 - 1, 2**31 - 1, 1)
        elif kind == "metro-steps":
            m.do_step_metropolis(2.269, 2**31 - 1, 0, 1)
        else:
            m.do_step_wolff(2.269, 2**31 - 1, 1)
    except KeyboardInterrupt:
        print(time.monotonic(), flush=True)
""")


def latency(kind, L, rng):
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, kind, str(L)], stdout=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout.readline() == "ready\n"
        # In the equilibration for "metropolis" (equ_N is huge), in the measured steps for
        # "metro-steps" (no equilibration) and for Wolff (past its 200 clusters).
        time.sleep(1.0 + rng.uniform(0.0, 1.0))
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        stopped = float(child.stdout.readline())
        return stopped - sent
    finally:
        child.kill()
        child.wait()


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def main():
    sides = [int(a) for a in sys.argv[1:]] or [16, 256, 1024, 2048]
    repeats = 5
    rng = random.Random(1)
    print(f"CPU: {cpu_model()}; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(
        f"T = 2.269, {repeats} signals per row, latency = SIGINT sent to KeyboardInterrupt caught\n"
    )
    print(f"{'run':>10} {'L':>6} {'median ms':>10} {'max ms':>8}")
    for kind in ("metropolis", "metro-steps", "wolff"):
        for L in sides:
            values = [1000.0 * latency(kind, L, rng) for _ in range(repeats)]
            print(
                f"{kind:>10} {L:>6} {statistics.median(values):>10.2f} {max(values):>8.2f}",
                flush=True,
            )


if __name__ == "__main__":
    main()

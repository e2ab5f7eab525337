"""A lattice is in a call from the moment the call accepts it until the call returns: runs
whose arguments release the interpreter lock while they convert still follow one another,
a signal handler that reads the running lattice is told so instead of waiting for itself,
a handler that re-arms SIGINT during a run or a sweep keeps Ctrl-C working, and a forked
child refuses the lattices its parent was running instead of waiting for them for ever.

The runs in the child processes here are far longer than any test (hours): only the fault
under test, handled, ends them; a child that hangs is stopped by the timeout and fails."""

import subprocess
import sys
import threading
import time

import pytest

from _ferrosim import Ising2D

# Hours of Metropolis sweeps at L = 32.
ENDLESS_STEPS = 2_000_000_000


def run_child(source, *args, timeout=120):
    try:
        done = subprocess.run(
            [sys.executable, "-c", source, *args],
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the child did not end within {timeout} s: {expired.stderr!r}")
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


class TemperatureThatSleeps:
    """A T whose conversion releases the interpreter lock for a while."""

    def __init__(self, converting, seconds):
        self.converting = converting
        self.seconds = seconds

    def __float__(self):
        self.converting.set()
        time.sleep(self.seconds)
        return 2.269


def steps_lasting(L, seconds):
    # Sized by the run's own CPU time, so that a busy machine only makes it longer.
    steps = 100
    while True:
        model = Ising2D(L, 5)
        model.initialize_spins()
        start = time.thread_time()
        model.do_step_metropolis(2.269, steps, 0, 1)
        if time.thread_time() - start > seconds or steps >= 10_000_000:
            return steps
        steps *= 4


def test_runs_of_one_lattice_follow_one_another_when_an_argument_releases_the_lock():
    L = 64
    steps = steps_lasting(L, 0.2)
    serial = Ising2D(L, 3)
    serial.initialize_spins()
    for _ in range(2):
        serial.do_step_metropolis(2.269, steps, 0, 1)

    model = Ising2D(L, 3)
    model.initialize_spins()
    converting = threading.Event()
    # The second run starts while the first converts its T, and runs longer than that
    # conversion sleeps: without the mark they would overlap.
    slow = threading.Thread(
        target=model.do_step_metropolis,
        args=(TemperatureThatSleeps(converting, 0.05), steps, 0, 1),
    )

    def second_run():
        converting.wait()
        model.do_step_metropolis(2.269, steps, 0, 1)

    plain = threading.Thread(target=second_run)
    slow.start()
    plain.start()
    slow.join()
    plain.join()
    # Both orders give the same state: the two runs have the same arguments.
    assert model.get_configuration() == serial.get_configuration()
    assert model.compute_energy() == serial.compute_energy()


class FloatThatRaises:
    def __float__(self):
        raise ValueError("no temperature")


@pytest.mark.parametrize("T", ["hot", FloatThatRaises(), None])
def test_an_argument_that_fails_to_convert_leaves_the_lattice_free(T):
    model = Ising2D(8, 1)
    model.initialize_spins()
    with pytest.raises((TypeError, ValueError)):
        model.do_step_metropolis(T, 1, 0, 1)
    # A mark left behind would refuse this thread and make another one wait.
    before = model.magnetization()
    read = []
    reader = threading.Thread(target=lambda: read.append(model.magnetization()))
    reader.start()
    reader.join(timeout=60)
    assert not reader.is_alive()
    assert read == [before]
    model.do_step_metropolis(2.269, 1, 0, 1)


HANDLER_READS_LATTICE = r"""
import signal, sys
from _ferrosim import Ising2D

model = Ising2D(32, 1)
model.initialize_spins()
def on_alarm(number, frame):
    print("handler reads", flush=True)
    model.magnetization()
signal.signal(signal.SIGALRM, on_alarm)
signal.setitimer(signal.ITIMER_REAL, 0.2)
try:
    model.do_step_metropolis(2.269, int(sys.argv[1]), 0, 1)
    print("run completed")
except RuntimeError as error:
    print(f"RuntimeError: {error}")
# Stopped at a whole attempt, as by Ctrl-C: the lattice is free and sound again.
print(abs(model.magnetization()) <= 1.0, model.get_configuration().count(0))
"""


def test_a_signal_handler_that_reads_the_running_lattice_stops_the_run_with_an_error():
    lines = run_child(HANDLER_READS_LATTICE, str(ENDLESS_STEPS))
    assert lines[0] == "handler reads"
    assert lines[1].startswith("RuntimeError: Ising2D: this lattice is in a call on this same")
    assert "signal handler" in lines[1]
    assert lines[2] == "True 0"


# The common "first Ctrl-C stops softly, the second aborts": the first handler installs
# the second with signal.signal while the run or the sweep goes on.
SECOND_CTRL_C = r"""
import os, signal, sys, threading, time

kind, out, steps = sys.argv[1], sys.argv[2], int(sys.argv[3])
if kind == "sweep":
    from mpi4py import MPI
import _ferrosim

order = []
first_handled = threading.Event()
def hard(number, frame):
    order.append("hard")
    raise KeyboardInterrupt
def soft(number, frame):
    order.append("soft")
    signal.signal(signal.SIGINT, hard)
    first_handled.set()
signal.signal(signal.SIGINT, soft)

def run():
    if kind == "direct":
        model = _ferrosim.Ising2D(32, 1)
        model.initialize_spins()
        model.do_step_metropolis(2.269, steps, 0, 1)
    else:
        _ferrosim.run_parallel_metropolis([2.269], 32, steps, 0, 1, 1, out, False, False)

def interrupt_twice():
    main = threading.main_thread().ident
    while sys._current_frames()[main].f_code.co_name != "run":
        time.sleep(0.01)
    time.sleep(0.3)  # into the computation
    os.kill(os.getpid(), signal.SIGINT)
    first_handled.wait()
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt_twice, daemon=True).start()
try:
    run()
    print("completed", order)
except KeyboardInterrupt:
    print("KeyboardInterrupt", order)
# The relay is gone with the call: the handler that stands is Python's own again.
print(signal.getsignal(signal.SIGINT).__name__)
"""


@pytest.mark.parametrize("kind", ["direct", "sweep"])
def test_a_handler_that_rearms_sigint_during_a_call_keeps_ctrl_c_working(tmp_path, kind):
    lines = run_child(SECOND_CTRL_C, kind, str(tmp_path / "out"), str(ENDLESS_STEPS))
    # The sweep draws its progress line on the same output first.
    assert lines[-2:] == ["KeyboardInterrupt ['soft', 'hard']", "hard"]


FORK_DURING_RUN = r"""
import os, select, sys, threading
from _ferrosim import Ising2D

model = Ising2D(32, 1)
model.initialize_spins()
converting = threading.Event()
class Temperature:
    def __float__(self):
        converting.set()
        return 2.269
threading.Thread(
    target=model.do_step_metropolis, args=(Temperature(), int(sys.argv[1]), 0, 1), daemon=True
).start()
converting.wait()

read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    outcomes = []
    for call in (model.magnetization, lambda: model.do_step_wolff(2.269, 1, 1)):
        try:
            call()
            outcomes.append("ran")
        except RuntimeError as error:
            outcomes.append(str(error))
    fresh = Ising2D(16, 2)
    fresh.initialize_spins()
    fresh.do_step_metropolis(2.269, 10, 0, 1)
    outcomes.append(f"fresh {abs(fresh.magnetization()) <= 1.0}")
    os.write(write_end, "\n".join(outcomes).encode())
    os._exit(0)
os.close(write_end)
ready, _, _ = select.select([read_end], [], [], 60)
if ready:
    print(os.read(read_end, 65536).decode())
    os.waitpid(pid, 0)
else:
    print("the child hung")
    os.kill(pid, 9)
sys.stdout.flush()
os._exit(0)  # the parent's run goes on in its thread
"""


def test_a_child_forked_during_a_run_refuses_that_lattice_and_makes_new_ones():
    lines = run_child(FORK_DURING_RUN, str(ENDLESS_STEPS))
    refusal = "Ising2D: this lattice was in a run of another thread when this process was forked"
    assert len(lines) == 3, lines
    assert lines[0].startswith(refusal) and lines[1].startswith(refusal), lines
    assert lines[2] == "fresh True"

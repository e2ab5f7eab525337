"""A stop signal during the analysis counts as a stop whatever error it comes out as."""

import gc
import os
import signal
import time
import weakref

import pytest

from ferrosim_campaign.campaign import signals


@pytest.fixture
def handlers(monkeypatch):
    """The stop handlers of a fresh process, the test's own handlers restored after."""
    monkeypatch.setattr(signals, "SIGNALS", signals.StopSignals())
    previous = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)}
    signals.install_stop_handlers()
    yield signals.SIGNALS
    for signum, handler in previous.items():
        signal.signal(signum, handler)


def stopped_inside_c_code():
    """What matplotlib's marker drawing does with an exception raised in its callback."""
    failed = False
    try:
        os.kill(os.getpid(), signal.SIGTERM)
        signal.pthread_sigmask(signal.SIG_BLOCK, [])  # a call after which the handler runs
    except BaseException:
        failed = True  # the error cleared, so the new one has no link to it
    if failed:
        raise ValueError("Invalid affine transformation matrix")


def test_an_error_that_replaced_the_stop_counts_as_the_stop(handlers):
    with pytest.raises(ValueError) as raised, signals.signals_raise():
        stopped_inside_c_code()
    assert signals.stop_status(raised.value) == 128 + signal.SIGTERM


def test_an_error_without_a_stop_is_no_stop(handlers):
    assert signals.stop_status(ValueError("Invalid affine transformation matrix")) is None
    os.kill(os.getpid(), signal.SIGTERM)  # between sweeps: only noted
    signal.pthread_sigmask(signal.SIG_BLOCK, [])
    assert handlers.pending == signal.SIGTERM
    assert signals.stop_status(ValueError("unrelated")) is None


def test_a_swallowed_stop_keeps_the_result_from_being_made_final(handlers):
    with signals.signals_raise():
        try:
            os.kill(os.getpid(), signal.SIGTERM)
            signal.pthread_sigmask(signal.SIG_BLOCK, [])
        except BaseException:
            pass  # library code that swallows it
        with pytest.raises(signals.Stopped):
            signals.raise_if_signalled()


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_stop_that_python_drops_during_garbage_collection_is_raised_again(handlers):
    class Held:
        pass

    def stop_in_callback(_):
        # Python prints "Exception ignored in: <function ...>" and drops what this raises.
        handlers._handle(signal.SIGTERM, None)

    with pytest.raises(signals.Terminated), signals.signals_raise():
        held = Held()
        watch = weakref.ref(held, stop_in_callback)
        del held
        gc.collect()
        assert watch() is None and handlers.raised == signal.SIGTERM
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:  # the analysis going on: the stop comes back
            time.sleep(0.01)
    assert not handlers.in_analysis

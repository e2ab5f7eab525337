"""A stop signal during the analysis counts as a stop whatever error it comes out as."""

import os
import signal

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

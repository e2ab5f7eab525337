#pragma once

#include <csignal>
#include <optional>

#include <pybind11/pybind11.h>

namespace ferrosim::bindings {

// Tells a thread that works without the interpreter lock (a sweep's calling thread, a direct
// run) that a signal with a Python handler arrived: while it lives, each such signal
// (SIGINT, and any other the program gave a handler with signal.signal) first sets a flag
// here and then runs the handler that was there, Python's own, which marks the signal for
// Python as before. The working thread then takes the lock only when the flag is set, to
// run the Python handlers.
//
// Made and destroyed with the interpreter lock held, on the main thread, where Python runs
// its handlers (and where alone signal.signal can change them meanwhile). One at a time:
// only the main thread makes one, for the sweep or the direct run it is in.
class SignalRelay {
public:
    SignalRelay();
    ~SignalRelay();
    SignalRelay(const SignalRelay&) = delete;
    SignalRelay& operator=(const SignalRelay&) = delete;

    // Whether a relayed signal arrived since the last call; clears the flag.
    static bool take_arrival() noexcept;

private:
    bool relayed_[NSIG] = {};
};

// Whether the calling thread, which holds the interpreter lock, is Python's main thread:
// the only one where signal handlers run, and so the only one a relay serves.
bool on_python_main_thread();

// The signals of one call that works with the interpreter lock released (a sweep, a direct
// run): on Python's main thread a relay for the call's length, elsewhere nothing, since
// signals are the main thread's to handle. Made and destroyed with the lock held.
class MainThreadSignalWatch {
public:
    MainThreadSignalWatch() {
        if (on_python_main_thread()) relay_.emplace();
    }

    // With the lock held, before the work: whether the handler of a signal that arrived
    // just before the call raised; the exception is then pending in the thread.
    bool raised_before_start() const { return relay_ && PyErr_CheckSignals() != 0; }

    // Without the lock: whether a relayed signal arrived and its handler raised. The lock is
    // taken only once one has arrived, to run the handlers; `keep` is called with it still
    // held, so that the caller can take the pending exception out of the thread.
    template <class Keep>
    bool handler_raised(Keep keep) const {
        if (!relay_ || !SignalRelay::take_arrival()) return false;
        const pybind11::gil_scoped_acquire lock;
        if (PyErr_CheckSignals() == 0) return false;
        keep();
        return true;
    }

private:
    std::optional<SignalRelay> relay_;
};

}  // namespace ferrosim::bindings

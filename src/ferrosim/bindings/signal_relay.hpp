#pragma once

#include <csignal>
#include <optional>

#include <pybind11/pybind11.h>

namespace ferrosim::bindings {

// Tells a thread that works without the interpreter lock (a sweep's calling thread, a direct
// run) that a signal with a Python handler arrived: while it lives, each such signal
// (SIGINT, and any other the program gave a handler with signal.signal) first sets a flag
// here and then runs the handler that was there, Python's own, which marks the signal for
// Python as it does without the relay. The working thread then takes the lock only when the flag is
// set, to run the Python handlers.
//
// Made, renewed and destroyed with the interpreter lock held, on the main thread, where
// Python runs its handlers (and where alone signal.signal can change them: while the call
// goes on, only in a handler run by the call's own check). One at a time: only the main
// thread makes one, for the sweep or the direct run it is in.
class SignalRelay {
public:
    SignalRelay();
    ~SignalRelay();
    SignalRelay(const SignalRelay&) = delete;
    SignalRelay& operator=(const SignalRelay&) = delete;

    // Whether a relayed signal arrived since the last call; clears the flag.
    static bool take_arrival() noexcept;

    // Puts the relay in front of every Python handler that has none: signal.signal(),
    // called by a handler during the call, installs Python's C-level handler in its place.
    // Returns whether it put one back or in front of a new handler.
    bool cover_python_handlers();

private:
    bool cover_with_signal_module();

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
    bool raised_before_start() { return relay_ && handlers_raised(); }

    // Without the lock: whether a relayed signal arrived and its handler raised. The lock is
    // taken only once one has arrived, to run the handlers; `keep` is called with it still
    // held, so that the caller can take the pending exception out of the thread.
    template <class Keep>
    bool handler_raised(Keep keep) {
        if (!relay_ || !SignalRelay::take_arrival()) return false;
        const pybind11::gil_scoped_acquire lock;
        if (!handlers_raised()) return false;
        keep();
        return true;
    }

private:
    // With the lock held: runs the handlers of the signals that arrived, and puts the relay
    // back in front of any handler they installed. A signal that arrived while a handler
    // stood without it did not set the flag, so the handlers are run once more after each
    // such repair.
    bool handlers_raised() {
        for (;;) {
            const bool raised = PyErr_CheckSignals() != 0;
            const bool repaired = relay_->cover_python_handlers();
            if (raised) return true;
            if (!repaired) return false;
        }
    }

    std::optional<SignalRelay> relay_;
};

}  // namespace ferrosim::bindings

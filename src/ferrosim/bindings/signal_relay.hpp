#pragma once

#include <csignal>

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

}  // namespace ferrosim::bindings

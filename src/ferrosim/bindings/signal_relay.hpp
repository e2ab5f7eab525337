#pragma once

#include <csignal>

namespace ferrosim::bindings {

// Tells a sweep's calling thread that a signal with a Python handler arrived, without the
// interpreter lock: while it lives, each such signal (SIGINT, and any other the program gave
// a handler with signal.signal) first sets a flag here and then runs the handler that was
// there, Python's own, which marks the signal for Python as before. The calling thread then
// takes the lock only when the flag is set, to run the Python handlers.
//
// Made and destroyed with the interpreter lock held, on the main thread, where Python runs
// its handlers (and where alone signal.signal can change them meanwhile). One at a time:
// a process runs one sweep at a time.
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

}  // namespace ferrosim::bindings

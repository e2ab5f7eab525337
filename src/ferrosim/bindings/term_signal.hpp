#pragma once

namespace ferrosim::bindings {

// For the length of a sweep that keeps checkpoints: SIGTERM, when it would end the process
// at once (its default action), only marks that it came, so that the sweep can write the
// states of its running temperatures first and then raise SystemExit(143), the status a
// shell reports for a process ended by SIGTERM. A SIGTERM handled otherwise (a Python
// handler, SIG_IGN, a handler of the host) is left as it is. Made and destroyed on
// Python's main thread with the interpreter lock held.
class TermSignalCatch {
public:
    explicit TermSignalCatch(bool wanted);
    ~TermSignalCatch();
    TermSignalCatch(const TermSignalCatch&) = delete;
    TermSignalCatch& operator=(const TermSignalCatch&) = delete;

    // Whether SIGTERM came since the catch was made (any thread, without the lock).
    bool arrived() const;

private:
    bool installed_ = false;
};

}  // namespace ferrosim::bindings

/*
 * Turns a SIGTERM that would end the process into a flag to poll while a TermSignalCatch lives.
 * The constructor installs the handler only on Python's main thread and over the default action,
 * and the destructor restores that action. The flag and the saved action are shared by the whole
 * process.
 */
#include "ferrosim/bindings/term_signal.hpp"

#include <atomic>
#include <csignal>

#include "ferrosim/bindings/signal_relay.hpp"

namespace ferrosim::bindings {

namespace {

std::atomic<bool> term_arrived{false};
struct sigaction before_catch {};

extern "C" void note_term(int) { term_arrived.store(true); }

}  // namespace

TermSignalCatch::TermSignalCatch(bool wanted) {
    if (!wanted || !on_python_main_thread()) return;
    struct sigaction current {};
    if (sigaction(SIGTERM, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) return;
    // Cleared before the handler goes in, since clearing it afterwards could erase a signal that
    // had just landed.
    term_arrived.store(false);
    struct sigaction catcher {};
    catcher.sa_handler = note_term;
    sigemptyset(&catcher.sa_mask);
    catcher.sa_flags = SA_RESTART;
    before_catch = current;
    installed_ = sigaction(SIGTERM, &catcher, nullptr) == 0;
}

TermSignalCatch::~TermSignalCatch() {
    if (installed_) sigaction(SIGTERM, &before_catch, nullptr);
}

bool TermSignalCatch::arrived() const { return installed_ && term_arrived.load(); }

}  // namespace ferrosim::bindings

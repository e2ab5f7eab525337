#include "ferrosim/bindings/signal_relay.hpp"

#include <atomic>
#include <cerrno>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace ferrosim::bindings {

namespace {

std::atomic<bool> arrived{false};
// The actions replaced, read by relay() on whatever thread the signal lands; each entry is
// written before the relay is installed for its signal and kept afterwards.
struct sigaction previous[NSIG];

extern "C" void relay(int signal_number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    arrived.store(true);
    const struct sigaction& before = previous[signal_number];
    if (before.sa_flags & SA_SIGINFO) {
        before.sa_sigaction(signal_number, info, context);
    } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(signal_number);
    }
    errno = saved_errno;
}

bool is_relay(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == relay;
}

}  // namespace

SignalRelay::SignalRelay() {
    arrived.store(false);
    const py::module_ signal_module = py::module_::import("signal");
    const py::object get_handler = signal_module.attr("getsignal");
    for (int number = 1; number < NSIG; ++number) {
        if (number == SIGKILL || number == SIGSTOP) continue;
        // Python knows of a handler of its own only for the signals it installed one for;
        // SIG_DFL, SIG_IGN and None (a handler set outside Python) are left alone.
        PyObject* handler = PyObject_CallOneArg(get_handler.ptr(), py::int_(number).ptr());
        if (handler == nullptr) {
            PyErr_Clear();  // not a valid signal number here
            continue;
        }
        const bool python_handler = PyCallable_Check(handler) != 0;
        Py_DECREF(handler);
        if (!python_handler) continue;
        struct sigaction current {};
        if (sigaction(number, nullptr, &current) != 0 || is_relay(current)) continue;
        previous[number] = current;
        struct sigaction replacement = current;
        replacement.sa_flags = current.sa_flags | SA_SIGINFO;
        replacement.sa_sigaction = relay;
        if (sigaction(number, &replacement, nullptr) == 0) relayed_[number] = true;
    }
}

SignalRelay::~SignalRelay() {
    for (int number = 1; number < NSIG; ++number) {
        if (!relayed_[number]) continue;
        struct sigaction current {};
        // Put back only what is still ours.
        if (sigaction(number, nullptr, &current) == 0 && is_relay(current)) {
            sigaction(number, &previous[number], nullptr);
        }
    }
}

bool SignalRelay::take_arrival() noexcept { return arrived.exchange(false); }

bool on_python_main_thread() {
    return PyThread_get_thread_ident() == py::module_::import("threading")
                                              .attr("main_thread")()
                                              .attr("ident")
                                              .cast<unsigned long>();
}

}  // namespace ferrosim::bindings

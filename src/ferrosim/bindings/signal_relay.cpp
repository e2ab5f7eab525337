#include "ferrosim/bindings/signal_relay.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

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
    cover_python_handlers();
}

bool SignalRelay::cover_python_handlers() {
    // Called with a handler's exception pending too: it is put aside for the Python calls
    // made here, and put back.
    PyObject* const pending = PyErr_GetRaisedException();
    const bool covered_one = cover_with_signal_module();
    PyErr_Clear();  // the signal module is missing: nothing to cover
    PyErr_SetRaisedException(pending);
    return covered_one;
}

bool SignalRelay::cover_with_signal_module() {
    PyObject* const signal_module = PyImport_ImportModule("signal");
    if (signal_module == nullptr) return false;
    PyObject* const get_handler = PyObject_GetAttrString(signal_module, "getsignal");
    Py_DECREF(signal_module);
    if (get_handler == nullptr) return false;
    bool covered_one = false;
    for (int number = 1; number < NSIG; ++number) {
        if (number == SIGKILL || number == SIGSTOP) continue;
        // Python knows of a handler of its own only for the signals it installed one for;
        // SIG_DFL, SIG_IGN and None (a handler set outside Python) are left alone.
        PyObject* const number_object = PyLong_FromLong(number);
        if (number_object == nullptr) break;
        PyObject* handler = PyObject_CallOneArg(get_handler, number_object);
        Py_DECREF(number_object);
        if (handler == nullptr) {
            PyErr_Clear();  // not a valid signal number here
            continue;
        }
        const bool python_handler = PyCallable_Check(handler) != 0;
        Py_DECREF(handler);
        if (!python_handler) continue;
        struct sigaction current {};
        if (sigaction(number, nullptr, &current) != 0 || is_relay(current)) continue;
        // signal.signal() installs Python's C-level handler again each time; the entry is
        // rewritten only when it changes, as a relay of this signal may still be reading it
        // on another thread.
        if (std::memcmp(&previous[number], &current, sizeof current) != 0) {
            previous[number] = current;
        }
        struct sigaction replacement = current;
        replacement.sa_flags = current.sa_flags | SA_SIGINFO;
        replacement.sa_sigaction = relay;
        if (sigaction(number, &replacement, nullptr) == 0) {
            relayed_[number] = true;
            covered_one = true;
        }
    }
    Py_DECREF(get_handler);
    return covered_one;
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

#include "ferrosim/bindings/lattice_in_call.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace ferrosim::bindings {

namespace {

struct CallMark {
    unsigned long thread;  // PyThread_get_thread_ident() of the calling thread
    PyObject* instance;    // borrowed: the call holds a reference
};

// The lattices in a call, and those a forked child refuses (each with a reference to its
// instance, kept for the child's whole life so that no new lattice gets its address). Read
// and changed only with the interpreter lock held; never destroyed, so that nothing is
// released after the interpreter has ended.
std::unordered_map<const Ising2D*, CallMark>& marks() {
    static auto* const lattices = new std::unordered_map<const Ising2D*, CallMark>;
    return *lattices;
}

std::unordered_map<const Ising2D*, PyObject*>& left_by_fork() {
    static auto* const lattices = new std::unordered_map<const Ising2D*, PyObject*>;
    return *lattices;
}

// Counts the calls that have ended, so that a waiter cannot miss one.
struct CallEnds {
    std::mutex mutex;
    std::condition_variable ended;
    std::uint64_t count = 0;
};

// Replaced in a forked child: a thread of the parent may have held the mutex, or waited on
// the condition variable, at the fork. The one replaced is left as it is.
CallEnds* call_ends = new CallEnds;

void wait_until_free(const Ising2D* lattice) {
    for (;;) {
        if (left_by_fork().count(lattice) != 0) {
            throw std::runtime_error(
                "Ising2D: this lattice was in a run of another thread when this process was "
                "forked; that run cannot end in this process and left the lattice half "
                "changed. Make a new lattice here, or fork outside the run");
        }
        const auto mark = marks().find(lattice);
        if (mark == marks().end()) return;
        if (mark->second.thread == PyThread_get_thread_ident()) {
            throw std::runtime_error(
                "Ising2D: this lattice is in a call on this same thread (from a signal "
                "handler, or from the conversion of an argument, during its run); its "
                "methods can be used again when that call has returned");
        }
        CallEnds& ends = *call_ends;
        std::uint64_t seen = 0;
        {
            // With the interpreter lock held no call can end before the count is read.
            const std::lock_guard<std::mutex> lock(ends.mutex);
            seen = ends.count;
        }
        {
            const py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(ends.mutex);
            ends.ended.wait_for(lock, std::chrono::milliseconds(20),
                                [&] { return ends.count != seen; });
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

}  // namespace

LatticeInCall::LatticeInCall(const Ising2D* lattice, PyObject* instance) : lattice_(lattice) {
    wait_until_free(lattice);
    marks().emplace(lattice, CallMark{PyThread_get_thread_ident(), instance});
}

LatticeInCall::~LatticeInCall() {
    marks().erase(lattice_);
    CallEnds& ends = *call_ends;
    {
        const std::lock_guard<std::mutex> lock(ends.mutex);
        ++ends.count;
    }
    ends.ended.notify_all();
}

void refuse_lattices_of_unfinished_calls_after_fork() {
    const py::cpp_function in_child([] {
        call_ends = new CallEnds;
        // The forking thread goes on in the child, and so do its own calls.
        const unsigned long forking = PyThread_get_thread_ident();
        for (auto mark = marks().begin(); mark != marks().end();) {
            if (mark->second.thread == forking) {
                ++mark;
                continue;
            }
            Py_INCREF(mark->second.instance);
            left_by_fork().emplace(mark->first, mark->second.instance);
            mark = marks().erase(mark);
        }
    });
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = in_child);
}

}  // namespace ferrosim::bindings

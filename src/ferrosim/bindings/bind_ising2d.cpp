#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "ferrosim/bindings/bindings.hpp"
#include "ferrosim/bindings/equilibration_warning.hpp"
#include "ferrosim/bindings/int_argument.hpp"
#include "ferrosim/bindings/lattice_in_call.hpp"
#include "ferrosim/bindings/lattice_state_binding.hpp"
#include "ferrosim/bindings/result_record.hpp"
#include "ferrosim/bindings/signal_relay.hpp"
#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/run_interruption.hpp"

namespace py = pybind11;

namespace ferrosim::bindings {

// The native object of a Python Ising2D instance, as the self argument of its methods.
struct ConstructedLattice {
    Ising2D* lattice = nullptr;
};

}  // namespace ferrosim::bindings

namespace pybind11::detail {

// A Python instance can exist without its native object: one made by Ising2D.__new__ alone,
// or one whose __init__ raised. pybind11's own caster would then hand the method a fresh,
// uninitialised block of sizeof(Ising2D) bytes. This one looks at the holder first and
// raises TypeError for such an instance. Its name is the class's, so the generated
// signatures read "self: _ferrosim.Ising2D". Accepting the lattice marks it as in this
// call (LatticeInCall) before any other argument is converted; the mark lives in the caster,
// which the call keeps until it returns or an argument fails to convert.
template <>
class type_caster<ferrosim::bindings::ConstructedLattice> {
public:
    static constexpr auto name = const_name<ferrosim::Ising2D>();
    template <typename>
    using cast_op_type = ferrosim::bindings::ConstructedLattice;

    bool load(handle src, bool /*convert*/) {
        const type_info* info = get_type_info(typeid(ferrosim::Ising2D));
        if (info == nullptr || !PyObject_TypeCheck(src.ptr(), info->type)) return false;
        value_and_holder v_h = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info);
        if (!v_h.holder_constructed()) {
            throw type_error(
                "this Ising2D instance has no lattice: Ising2D.__init__() was not called or "
                "failed");
        }
        value.lattice = v_h.value_ptr<ferrosim::Ising2D>();
        in_call.emplace(value.lattice, src.ptr());
        return true;
    }

    operator ferrosim::bindings::ConstructedLattice() const { return value; }

private:
    ferrosim::bindings::ConstructedLattice value;
    std::optional<ferrosim::bindings::LatticeInCall> in_call;
};

}  // namespace pybind11::detail

namespace ferrosim::bindings {

namespace {

// The method with the same parameters and result, called on a constructed lattice only.
template <typename Result, typename... Args>
auto method(Result (Ising2D::*member)(Args...)) {
    return [member](ConstructedLattice self, Args... args) -> Result {
        return (self.lattice->*member)(args...);
    };
}

template <typename Result, typename... Args>
auto method(Result (Ising2D::*member)(Args...) const) {
    return [member](ConstructedLattice self, Args... args) -> Result {
        return (self.lattice->*member)(args...);
    };
}

// Results made by hand where pybind11's own conversion would report a failed allocation
// as TypeError or RuntimeError: out of memory is MemoryError everywhere.
py::float_ to_python_float(double value) {
    PyObject* result = PyFloat_FromDouble(value);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::float_>(result);
}

template <double (Ising2D::*observable)() const>
py::float_ float_method(ConstructedLattice self) {
    return to_python_float((self.lattice->*observable)());
}

py::typing::List<int> configuration(ConstructedLattice self) {
    const std::vector<int> spins = self.lattice->get_configuration();
    py::object list =
        py::reinterpret_steal<py::object>(PyList_New(static_cast<Py_ssize_t>(spins.size())));
    if (!list) throw py::error_already_set();
    for (std::size_t k = 0; k < spins.size(); ++k) {
        PyObject* value = PyLong_FromLong(spins[k]);
        if (value == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), value);
    }
    return py::reinterpret_steal<py::typing::List<int>>(list.release());
}

// What a direct run polls, every few hundred microseconds of work, with the interpreter lock
// released. Signal handlers run only on the main thread, so a run there watches the relay's
// flag and takes the lock only once a signal has arrived, to run the handlers; the exception
// a handler raises (KeyboardInterrupt for SIGINT) stays pending in the thread while the run
// stops at its next safe point, and is raised from there. No signal stops a run on another
// thread: signals are the main thread's to handle, and it handles them while the run goes
// on, since the run does not hold the interpreter lock.
class DirectRunSignals {
public:
    // With the lock held, before the run: a signal whose handler has not run yet stops
    // the run before it starts.
    DirectRunSignals() {
        if (watch_.raised_before_start()) throw py::error_already_set();
    }

    RunInterruption interruption() const { return RunInterruption(&poll, this); }

private:
    static bool poll(const void* context) {
        return static_cast<const DirectRunSignals*>(context)->watch_.handler_raised([] {});
    }

    // Renews its relay in a poll when a handler has replaced it.
    mutable MainThreadSignalWatch watch_;
};

// A run works on native state alone, so it releases the interpreter lock for its whole
// length: other Python threads, and a sweep's return, do not wait for it. Leaving by an
// exception retakes the lock before the exception is translated. The lattice is marked as
// in its call by its self argument already.
template <class Run>
void run_interruptibly(Run run) {
    const DirectRunSignals signals;
    try {
        py::gil_scoped_release release;
        run(signals.interruption());
    } catch (const RunInterrupted&) {
        if (PyErr_Occurred() != nullptr) throw py::error_already_set();
        throw;
    }
}

void metropolis(ConstructedLattice self, double T, IntArgument<int> N_steps, IntArgument<int> equ_N,
                IntArgument<int> snapshot_interval) {
    run_interruptibly([&](const RunInterruption& interruption) {
        self.lattice->do_step_metropolis(T, N_steps.value, equ_N.value, snapshot_interval.value,
                                         interruption);
    });
    warn_if_unequilibrated(*self.lattice, "do_step_metropolis");
}

void wolff(ConstructedLattice self, double T, IntArgument<int> N_steps,
           IntArgument<int> snapshot_interval, std::optional<double> wolff_equ_sweeps) {
    run_interruptibly([&](const RunInterruption& interruption) {
        self.lattice->do_step_wolff(T, N_steps.value, snapshot_interval.value, wolff_equ_sweeps,
                                    interruption);
    });
    warn_if_unequilibrated(*self.lattice, "do_step_wolff");
}

// The last run's results, which exist only once a run has finished on the lattice.
const RunResults& finished_results(ConstructedLattice self, const char* method) {
    const RunResults& results = self.lattice->results;
    if (!results.measured) {
        throw std::runtime_error(std::string("Ising2D.") + method +
                                 "(): no run has finished on this lattice yet; call "
                                 "do_step_metropolis() or do_step_wolff() first");
    }
    return results;
}

py::dict results(ConstructedLattice self) {
    const RunResults& r = finished_results(self, "results");
    return record_of(r.T, self.lattice->L, r);
}

py::dict moments(ConstructedLattice self) { return moments_of(finished_results(self, "moments")); }

void save_state(ConstructedLattice self, const py::object& path) {
    save_lattice_state_to(*self.lattice, path);
}

struct SideLimits {
    static constexpr const char* callable = "Ising2D()";
    static constexpr const char* name = "L";
    static constexpr const char* range = "1 to 23170";
};
static_assert(max_lattice_side == 23170, "SideLimits names the range");

struct SeedLimits {
    static constexpr const char* callable = "Ising2D()";
    static constexpr const char* name = "seed";
    static constexpr const char* range = "0 to 4294967295";
};

std::unique_ptr<Ising2D> new_lattice(RangedIntArgument<int, SideLimits> L,
                                     RangedIntArgument<unsigned int, SeedLimits> seed) {
    return std::make_unique<Ising2D>(L.value, seed.value);
}

// A lattice holds native state that Python cannot rebuild, so it has no pickled or copied
// form. Without this, protocols 0 and 1 (and the copy functions, which use the same path)
// end in the instance base class's constructor, which cannot make an instance and aborts
// the interpreter.
[[noreturn]] void refuse_reduction(const py::object& self, const py::object& /*protocol*/) {
    throw py::type_error("cannot pickle '" +
                         py::type::handle_of(self).attr("__name__").cast<std::string>() +
                         "' object: it holds native state that has no pickled or copied form");
}

}  // namespace

void bind_ising2d(py::module_& module) {
    // Registration order is the order of the members in the class's documentation.
    py::class_<Ising2D, std::unique_ptr<Ising2D>> lattice(module, "Ising2D");
    lattice.def(py::init(&new_lattice), py::arg("L"), py::arg("seed") = 12345u)
        .def("initialize_spins", method(&Ising2D::initialize_spins))
        .def("compute_neighbors", method(&Ising2D::compute_neighbors))
        .def("compute_energy", &float_method<&Ising2D::compute_energy>)
        .def("magnetization", &float_method<&Ising2D::magnetization>)
        // The runs' named parameters are positional only; wolff_equ_sweeps is keyword only.
        .def("do_step_metropolis", &metropolis, py::arg("T"), py::arg("N_steps"), py::arg("equ_N"),
             py::arg("snapshot_interval"), py::pos_only())
        .def("do_step_wolff", &wolff, py::arg("T"), py::arg("N_steps"),
             py::arg("snapshot_interval"), py::pos_only(), py::kw_only(),
             py::arg("wolff_equ_sweeps") = py::none())
        .def("get_configuration", &configuration)
        .def("results", &results)
        .def("moments", &moments)
        .def("save_state", &save_state, py::arg("path"))
        .def_static("load_state", &load_lattice_state_from, py::arg("path"))
        .def("__reduce_ex__", &refuse_reduction);
    guard_instance_creation(lattice);
    refuse_lattices_of_unfinished_calls_after_fork();
}

}  // namespace ferrosim::bindings

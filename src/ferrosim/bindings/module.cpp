// Entry point of the _ferrosim extension module.
//
// Written out by hand rather than with PYBIND11_MODULE: the module uses single-phase
// initialisation with no per-module state (m_size -1, no methods, no slots), which is
// what module_::create_extension_module builds.

#include <pybind11/pybind11.h>

#include "ferrosim/bindings/bindings.hpp"
#include "ferrosim/sweep/sweep_driver.hpp"

namespace py = pybind11;

namespace {

PyModuleDef ferrosim_module_def;

PyObject* create_ferrosim_module() {
    auto module = py::module_::create_extension_module("_ferrosim", nullptr, &ferrosim_module_def);
    ferrosim::bindings::bind_ising2d(module);
    ferrosim::bindings::bind_sweep(module);
    // A sweep that stopped because a process was interrupted: a RuntimeError, so that a
    // caller catching that still catches it, of a type of its own to tell it by.
    py::register_exception<ferrosim::SweepInterrupted>(module, "SweepInterrupted",
                                                       PyExc_RuntimeError)
        .doc() = "run_parallel_metropolis stopped: this process or another was interrupted";
    return module.ptr();
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__ferrosim() {
    // Refuses any interpreter other than 3.12.x with the standard ImportError message.
    PYBIND11_CHECK_PYTHON_VERSION
    PYBIND11_ENSURE_INTERNALS_READY
    try {
        return create_ferrosim_module();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

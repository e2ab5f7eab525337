#pragma once

#include <pybind11/pybind11.h>

namespace ferrosim::bindings {

// Each registers one group of the module's callables on the module object.
void bind_ising2d(pybind11::module_& module);
void bind_sweep(pybind11::module_& module);

}  // namespace ferrosim::bindings

#pragma once

#include <pybind11/pybind11.h>

namespace ferrosim::bindings {

// Each registers one group of the module's callables on the module object.
void bind_ising2d(pybind11::module_& module);
void bind_sweep(pybind11::module_& module);

// Makes creating instances of a bound class, and of the base of its own that it is given
// in place of the common instance base, raise TypeError or MemoryError where the binding
// library would abort or crash. Other modules' classes and the common base are untouched.
void guard_instance_creation(pybind11::handle bound_class);

}  // namespace ferrosim::bindings

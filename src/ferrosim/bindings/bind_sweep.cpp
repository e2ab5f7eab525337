#include <pybind11/pybind11.h>

#include "ferrosim/bindings/bindings.hpp"

namespace py = pybind11;

namespace ferrosim::bindings {

// The temperature sweep is registered here once its driver exists.
void bind_sweep(py::module_& /*module*/) {}

}  // namespace ferrosim::bindings

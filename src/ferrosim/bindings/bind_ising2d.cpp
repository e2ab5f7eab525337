#include <memory>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ferrosim/bindings/bindings.hpp"
#include "ferrosim/model/ising2d.hpp"

namespace py = pybind11;

namespace ferrosim::bindings {

void bind_ising2d(py::module_& module) {
    // Registration order is the order of the members in the class's documentation.
    py::class_<Ising2D, std::unique_ptr<Ising2D>>(module, "Ising2D")
        .def(py::init<int, unsigned int>(), py::arg("L"), py::arg("seed") = 12345u)
        .def("initialize_spins", &Ising2D::initialize_spins)
        .def("compute_neighbors", &Ising2D::compute_neighbors)
        .def("compute_energy", &Ising2D::compute_energy)
        .def("magnetization", &Ising2D::magnetization)
        // No parameter names: both runs take their arguments by position only.
        .def("do_step_metropolis", &Ising2D::do_step_metropolis)
        .def("do_step_wolff", &Ising2D::do_step_wolff)
        .def("get_configuration", &Ising2D::get_configuration);
}

}  // namespace ferrosim::bindings

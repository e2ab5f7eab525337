#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "ferrosim/model/ising2d.hpp"

namespace ferrosim::bindings {

// Ising2D.save_state(path) and Ising2D.load_state(path): `path` as Python's own file
// functions take it (str, bytes, os.PathLike). A file that is not a whole lattice state of
// this format is ValueError, a file that cannot be written or read OSError-like
// RuntimeError.
void save_lattice_state_to(const Ising2D& lattice, const pybind11::object& path);
std::unique_ptr<Ising2D> load_lattice_state_from(const pybind11::object& path);

}  // namespace ferrosim::bindings

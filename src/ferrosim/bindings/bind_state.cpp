/*
 * Saves a lattice to a file and loads one back for Python: the path object becomes the system's
 * bytes first, and the native state functions then work on those.
 */
#include <string>

#include <pybind11/pybind11.h>

#include "ferrosim/bindings/lattice_state_binding.hpp"
#include "ferrosim/model/lattice_state.hpp"
#include "ferrosim/model/state_file.hpp"

namespace py = pybind11;

namespace ferrosim::bindings {

namespace {

// The bytes of the path that Python's own open() would pass to the system.
std::string path_bytes(const py::object& path) {
    const py::object os = py::module_::import("os");
    const py::object encoded = os.attr("fsencode")(path);
    return encoded.cast<std::string>();
}

}  // namespace

void save_lattice_state_to(const Ising2D& lattice, const py::object& path) {
    save_lattice_state(lattice, path_bytes(path));
}

std::unique_ptr<Ising2D> load_lattice_state_from(const py::object& path) {
    const std::string bytes = path_bytes(path);
    try {
        return load_lattice_state(bytes);
    } catch (const StateFileDamaged& damaged) {
        // Damage is the one failure translated here, to ValueError; other exceptions, such as one
        // from the path's conversion before the try, pass through unchanged.
        throw py::value_error(damaged.what());
    }
}

}  // namespace ferrosim::bindings

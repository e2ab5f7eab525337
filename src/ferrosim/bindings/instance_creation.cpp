// Instance creation for Ising2D and for the binding library's common instance base.
//
// The library's own creation function allocates the instance and lays out its value and
// holder slots. It is a C entry point, yet it throws a C++ exception for a type without a
// registered native class (the common base itself, reached through Ising2D.__mro__,
// Ising2D.__new__ or the pickling protocols 0 and 1), which ends in std::terminate, and
// it reads through the null pointer that a failed allocation returns. This one raises
// TypeError and MemoryError instead and otherwise does the same; in a child forked during a
// sweep it raises RuntimeError before anything is made.

#include <exception>
#include <stdexcept>
#include <new>

#include <pybind11/pybind11.h>

#include "ferrosim/bindings/bindings.hpp"
#include "ferrosim/sweep/process_guards.hpp"

namespace py = pybind11;

namespace ferrosim::bindings {

namespace {

// Frees an instance whose layout could not be made: the library's deallocation would walk
// the missing layout.
void discard_unfinished(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
    type->tp_free(self);
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) Py_DECREF(type);
}

extern "C" PyObject* create_instance(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
    try {
        refuse_lattice_in_child_of_sweep();
    } catch (const std::runtime_error& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
    PyObject* self = nullptr;
    try {
        if (py::detail::all_type_info(type).empty()) {
            PyErr_Format(PyExc_TypeError, "cannot create '%s' instances: no native class to hold",
                         type->tp_name);
            return nullptr;
        }
        self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;  // MemoryError is set
        reinterpret_cast<py::detail::instance*>(self)->allocate_layout();
        return self;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_TypeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_TypeError, "instance creation failed");
    }
    if (self != nullptr) discard_unfinished(self);
    return nullptr;
}

}  // namespace

void guard_instance_creation(py::handle bound_class) {
    auto* type = reinterpret_cast<PyTypeObject*>(bound_class.ptr());
    // The slot was copied from the base when the class was made, and Python subclasses
    // copy it from the class; the base is shared with other modules of the same library,
    // for which the replacement behaves the same apart from the errors.
    type->tp_new = create_instance;
    if (type->tp_base != nullptr) type->tp_base->tp_new = create_instance;
    PyType_Modified(type);
}

}  // namespace ferrosim::bindings

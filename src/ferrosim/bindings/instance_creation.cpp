// Instance creation for Ising2D and for a base of its own between it and the binding
// library's common instance base.
//
// The library's own creation function allocates the instance and lays out its value and
// holder slots. It is a C entry point, yet it throws a C++ exception for a type without a
// registered native class (a base reached through Ising2D.__mro__, Ising2D.__new__ or the
// pickling protocols 0 and 1), which ends in std::terminate, and it reads through the null
// pointer that a failed allocation returns. This one raises TypeError and MemoryError
// instead and otherwise does the same; in a child forked during a sweep it raises
// RuntimeError before anything is made.
//
// The common instance base is shared by every module of the binding library in the
// process, so it keeps the library's own function: the class gets a base of its own, whose
// creation is this one, and the pickling protocols and Ising2D.__mro__[1] reach that.

#include <exception>
#include <stdexcept>
#include <new>
#include <string>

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
    // Python subclasses copy the slot from the class.
    type->tp_new = create_instance;
    PyType_Modified(type);

    // A base of the same layout as the common one, with the guarded creation, put in its
    // place (a change of __bases__, which Python allows for a heap type of the same layout).
    PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(create_instance)},
                           {Py_tp_doc, const_cast<char*>("The native instance base of Ising2D.")},
                           {0, nullptr}};
    const std::string name = py::str(bound_class.attr("__module__")).cast<std::string>() + "._" +
                             py::str(bound_class.attr("__name__")).cast<std::string>() + "Base";
    PyType_Spec spec{name.c_str(), 0, 0,
                     static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE), slots};
    py::object base = py::reinterpret_steal<py::object>(PyType_FromSpecWithBases(
        &spec, py::make_tuple(py::handle(reinterpret_cast<PyObject*>(type->tp_base))).ptr()));
    if (!base) throw py::error_already_set();
    bound_class.attr("__bases__") = py::make_tuple(base);
}

}  // namespace ferrosim::bindings

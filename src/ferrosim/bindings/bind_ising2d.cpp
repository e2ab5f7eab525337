#include <memory>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ferrosim/bindings/bindings.hpp"
#include "ferrosim/model/ising2d.hpp"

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
// signatures still read "self: _ferrosim.Ising2D".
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
        return true;
    }

    operator ferrosim::bindings::ConstructedLattice() const { return value; }

private:
    ferrosim::bindings::ConstructedLattice value;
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

}  // namespace

void bind_ising2d(py::module_& module) {
    // Registration order is the order of the members in the class's documentation.
    py::class_<Ising2D, std::unique_ptr<Ising2D>>(module, "Ising2D")
        .def(py::init<int, unsigned int>(), py::arg("L"), py::arg("seed") = 12345u)
        .def("initialize_spins", method(&Ising2D::initialize_spins))
        .def("compute_neighbors", method(&Ising2D::compute_neighbors))
        .def("compute_energy", method(&Ising2D::compute_energy))
        .def("magnetization", method(&Ising2D::magnetization))
        // No parameter names: both runs take their arguments by position only.
        .def("do_step_metropolis", method(&Ising2D::do_step_metropolis))
        .def("do_step_wolff", method(&Ising2D::do_step_wolff))
        .def("get_configuration", method(&Ising2D::get_configuration));
}

}  // namespace ferrosim::bindings

#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace ferrosim::bindings {

// An integer parameter whose generated signature says `int`. pybind11 3 names its own
// integer conversion "typing.SupportsInt | typing.SupportsIndex", yet it refuses a float,
// which is SupportsInt; this one converts exactly as that one does.
template <class Integer>
struct IntArgument {
    Integer value;
};

// An integer parameter of a constructor that converts as IntArgument does, but refuses an
// int outside the native type's range with a TypeError that names the parameter and the
// range it takes, `Limits::name` and `Limits::range`, instead of the binding library's
// message that names neither.
template <class Integer, class Limits>
struct RangedIntArgument {
    Integer value;
};

}  // namespace ferrosim::bindings

namespace pybind11::detail {

template <class Integer, class Limits>
struct type_caster<ferrosim::bindings::RangedIntArgument<Integer, Limits>> {
    using Argument = ferrosim::bindings::RangedIntArgument<Integer, Limits>;
    PYBIND11_TYPE_CASTER(Argument, const_name("int"));

    bool load(handle source, bool convert) {
        make_caster<Integer> integer;
        if (integer.load(source, convert)) {
            value.value = cast_op<Integer>(integer);
            return true;
        }
        // Only an int-like object (floats have no __index__) is out of range; anything else
        // is refused as before.
        if (!PyIndex_Check(source.ptr())) return false;
        PyObject* index = PyNumber_Index(source.ptr());
        if (index == nullptr) {
            PyErr_Clear();
            return false;
        }
        const object as_int = reinterpret_steal<object>(index);
        throw type_error(std::string(Limits::callable) + ": incompatible constructor arguments: " +
                         Limits::name + " must be an int from " + Limits::range + ", got " +
                         repr(as_int).cast<std::string>());
    }
};

template <class Integer>
struct type_caster<ferrosim::bindings::IntArgument<Integer>> {
    PYBIND11_TYPE_CASTER(ferrosim::bindings::IntArgument<Integer>, const_name("int"));

    bool load(handle source, bool convert) {
        make_caster<Integer> integer;
        if (!integer.load(source, convert)) return false;
        value.value = cast_op<Integer>(integer);
        return true;
    }
};

}  // namespace pybind11::detail

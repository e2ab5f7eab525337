#pragma once

#include <pybind11/pybind11.h>

namespace ferrosim::bindings {

// An integer parameter whose generated signature says `int`. pybind11 3 names its own
// integer conversion "typing.SupportsInt | typing.SupportsIndex", yet it refuses a float,
// which is SupportsInt; this one converts exactly as that one does.
template <class Integer>
struct IntArgument {
    Integer value;
};

}  // namespace ferrosim::bindings

namespace pybind11::detail {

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

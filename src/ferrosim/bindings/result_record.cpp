/*
 * Copies the fields of a finished run into new Python dicts, one with the derived observables and
 * one with the raw means.
 */
#include "ferrosim/bindings/result_record.hpp"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace ferrosim::bindings {

py::dict record_of(double T, int L, const RunResults& r) {
    py::dict d;
    // A dict keeps insertion order, so the order of these assignments is the key order callers
    // see.
    d["T"] = T;
    d["L"] = L;
    d["mean_mag"] = r.mean_abs_mag;
    // A lattice total, the same value moments_of gives as mean_E, whereas mean_mag is per site.
    d["mean_ene"] = r.mean_E;
    d["binder"] = r.binder;
    d["susceptibility"] = r.susceptibility;
    d["specific_heat"] = r.specific_heat;
    d["correlation_length"] = r.correlation_length;
    d["correlation_function"] = py::cast(r.correlation_function);
    return d;
}

py::dict moments_of(const RunResults& r) {
    py::dict d;
    d["mean_abs_m"] = r.mean_abs_mag;  // per site
    d["mean_m2"] = r.mean_m2;
    d["mean_m4"] = r.mean_m4;
    d["mean_E"] = r.mean_E;  // lattice totals
    d["mean_E2"] = r.mean_E2;
    d["mean_E4"] = r.mean_E4;
    d["N_steps"] = r.N_steps;
    return d;
}

}  // namespace ferrosim::bindings

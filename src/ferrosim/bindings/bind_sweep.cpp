#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ferrosim/bindings/bindings.hpp"
#include "ferrosim/sweep/sweep_driver.hpp"

namespace py = pybind11;

namespace ferrosim::bindings {

namespace {

// The records in local order as new dicts, keys inserted in the documented order.
py::list records_to_list(const std::vector<TemperatureResult>& records) {
    py::list list;
    for (const TemperatureResult& r : records) {
        py::dict d;
        d["T"] = r.T;
        d["L"] = r.L;
        d["mean_mag"] = r.mean_mag;
        d["mean_ene"] = r.mean_ene;
        d["binder"] = r.binder;
        d["susceptibility"] = r.susceptibility;
        d["specific_heat"] = r.specific_heat;
        d["correlation_length"] = r.correlation_length;
        d["correlation_function"] = py::cast(r.correlation_function);
        list.append(std::move(d));
    }
    return list;
}

py::list sweep(const std::vector<double>& temps, int L, int N_steps, int equ_N,
               int snapshot_interval, unsigned int seed_base, const std::string& output_dir,
               bool use_wolff, bool save_all_configs) {
    std::vector<TemperatureResult> records;
    {
        // The arguments are native copies by now; the sweep touches no Python object, so
        // other Python threads run for its whole length. Leaving by an exception retakes
        // the lock before the exception is translated.
        py::gil_scoped_release release;
        records = run_parallel_metropolis(temps, L, N_steps, equ_N, snapshot_interval,
                                          seed_base, output_dir, use_wolff, save_all_configs);
    }
    return records_to_list(records);
}

}  // namespace

void bind_sweep(py::module_& module) {
    module.def("run_parallel_metropolis", &sweep, py::arg("temps"), py::arg("L"),
               py::arg("N_steps"), py::arg("equ_N"), py::arg("snapshot_interval"),
               py::arg("seed_base"), py::arg("output_dir"), py::arg("use_wolff"),
               py::arg("save_all_configs"), "Run the parallel Metropolis simulation");
}

}  // namespace ferrosim::bindings

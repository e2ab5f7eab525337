/*
 * Turns the comparison of a run's two measurement halves into a Python RuntimeWarning. One
 * overload reports a single lattice with both means, the other gathers the disagreeing
 * temperatures of a sweep into one message. Both return without a warning when no halves disagree,
 * and both end in warn(), so the interpreter lock must be held.
 */
#include "ferrosim/bindings/equilibration_warning.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include <pybind11/pybind11.h>

#include "ferrosim/sweep/decimal_text.hpp"
#include "ferrosim/sweep/sweep_name.hpp"

namespace py = pybind11;

namespace ferrosim::bindings {

namespace {

// `x` with `decimals` digits after a '.', whatever the locale.
std::string fixed(double x, int decimals) {
    // The largest double has 309 digits before the point; with a sign, the point and the 5
    // decimals used at most here that is 316 characters, so to_chars cannot run out of room.
    char buffer[400];
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, decimals).ptr;
    // to_chars writes no terminating null, so the end pointer sets the length.
    return std::string(buffer, end);
}

const char* advice(bool wolff) {
    return wolff ? "pass wolff_equ_sweeps (docs/api.md says how many)" : "pass a larger equ_N";
}

// A nonzero return means the warnings filter made the warning an exception, already pending in
// Python; the throw carries it to the caller.
void warn(const std::string& text) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
}

}  // namespace

void warn_if_unequilibrated(const Ising2D& model, const char* method) {
    const HalvesComparison& halves = model.results.halves;
    if (!halves.disagree()) return;
    // The halves' means are lattice totals, so they are divided by N for the message; the
    // separation is already in standard errors and is not.
    const double n = static_cast<double>(model.N);
    const bool wolff = std::string(method) == "do_step_wolff";
    warn(std::string(method) + ": the mean energy per site of the first half of the " +
         "measurement, " + fixed(halves.first_mean / n, 5) + ", and of the second half, " +
         fixed(halves.second_mean / n, 5) + ", differ by " + fixed(halves.separation(), 1) +
         " standard errors" + ": the lattice was still relaxing when the run began to measure; " +
         advice(wolff));
}

void warn_if_unequilibrated(const std::vector<TemperatureResult>& records, bool use_wolff) {
    std::string listed;
    int count = 0;
    for (const TemperatureResult& record : records) {
        const HalvesComparison& halves = record.results.halves;
        if (!halves.disagree()) continue;
        // The separator goes before each entry but the first: separations 6.31 and 7 at T = 2.1
        // and 2.2 give "2.1 (6.3), 2.2 (7.0)".
        listed += (count++ == 0 ? "" : ", ") + shortest_decimal(record.T);
        listed += " (" + fixed(halves.separation(), 1) + ")";
    }
    if (count == 0) return;
    warn(sweep_message_start() + "at T = " + listed +
         ", the mean energies of the first and the second half of the measurement differ by "
         "more than " +
         fixed(HalvesComparison::disagreement_threshold, 0) +
         " standard errors (their number in brackets): those lattices were still relaxing "
         "when their runs began to measure; " +
         advice(use_wolff));
}

}  // namespace ferrosim::bindings

/*
 * Flattens one temperature's result into a run of doubles and rebuilds it at the other end. Writer
 * and reader share a head of fixed length, whose last value says how many correlation values
 * follow it. Records lie back to back with no marker between them, so each read must end exactly
 * where the next record begins. A change to the order or number of values has to be made in both
 * functions and in head_size together.
 */
#include "ferrosim/sweep/record_wire.hpp"

#include <stdexcept>

#include "ferrosim/sweep/sweep_name.hpp"

namespace ferrosim {

namespace {

// Every double of RunResults, in declaration order; the correlation function follows.
constexpr double RunResults::*scalar_fields[] = {
    &RunResults::mean_abs_mag,  &RunResults::mean_m2,
    &RunResults::mean_m4,       &RunResults::mean_E,
    &RunResults::mean_E2,       &RunResults::mean_E4,
    &RunResults::binder,        &RunResults::susceptibility,
    &RunResults::specific_heat, &RunResults::correlation_length,
};
constexpr std::size_t scalar_count = sizeof scalar_fields / sizeof scalar_fields[0];
// The fields of RunResults beside the scalars above, in its order: a RunResults of more
// fields than these would travel without them.
struct CarriedFields {
    bool measured;
    double T;
    int N_steps;
    double scalars[scalar_count];
    std::vector<double> correlation_function;
    HalvesComparison halves;
};
static_assert(sizeof(RunResults) == sizeof(CarriedFields),
              "every field of RunResults must be carried by the record wire");

// index, T, L; measured, the run's T and N_steps; the scalars; the four values of the
// halves' comparison; the length of the correlation function.
constexpr std::size_t head_size = 3 + 3 + scalar_count + 4 + 1;

}  // namespace

void append_record(std::vector<double>& wire, int index, const TemperatureResult& record) {
    const RunResults& r = record.results;
    // With 10 scalars the head takes 21 doubles, so a record with 32 correlation values needs room
    // for 53.
    wire.reserve(wire.size() + head_size + r.correlation_function.size());
    wire.push_back(static_cast<double>(index));
    wire.push_back(record.T);
    wire.push_back(static_cast<double>(record.L));
    wire.push_back(r.measured ? 1.0 : 0.0);
    wire.push_back(r.T);
    wire.push_back(static_cast<double>(r.N_steps));
    for (const auto field : scalar_fields) wire.push_back(r.*field);
    wire.push_back(r.halves.judged ? 1.0 : 0.0);
    wire.push_back(r.halves.first_mean);
    wire.push_back(r.halves.second_mean);
    wire.push_back(r.halves.second_error);
    wire.push_back(static_cast<double>(r.correlation_function.size()));
    wire.insert(wire.end(), r.correlation_function.begin(), r.correlation_function.end());
}

namespace detail {

// Needs `at` no greater than wire.size(), or the unsigned subtraction wraps round. When the second
// check throws, `at` is already past the head and `record` is partly filled.
int read_record(const std::vector<double>& wire, std::size_t& at, TemperatureResult& record) {
    if (wire.size() - at < head_size) {
        throw std::runtime_error(sweep_message_start() + "a record arrived cut short");
    }
    const double* head = wire.data() + at;
    const int index = static_cast<int>(head[0]);
    record.T = head[1];
    record.L = static_cast<std::int32_t>(head[2]);
    RunResults& r = record.results;
    r.measured = head[3] != 0.0;
    r.T = head[4];
    r.N_steps = static_cast<int>(head[5]);
    for (std::size_t k = 0; k < scalar_count; ++k) r.*scalar_fields[k] = head[6 + k];
    // After 10 scalars in head[6] to head[15], the halves are head[16] to head[19] and the length
    // is head[20].
    const double* halves = head + 6 + scalar_count;
    r.halves.judged = halves[0] != 0.0;
    r.halves.first_mean = halves[1];
    r.halves.second_mean = halves[2];
    r.halves.second_error = halves[3];
    const double length = head[head_size - 1];
    at += head_size;
    // The negated comparison also refuses a NaN, and both tests come before the cast, which is
    // undefined for values out of range. With 30 doubles and `at` first 0, 9 remain: a length of 9
    // passes, 10 throws.
    if (!(length >= 0.0) || length > static_cast<double>(wire.size() - at)) {
        throw std::runtime_error(sweep_message_start() + "a record arrived cut short");
    }
    const auto values = static_cast<std::size_t>(length);
    record.results.correlation_function.assign(
        wire.begin() + static_cast<std::ptrdiff_t>(at),
        wire.begin() + static_cast<std::ptrdiff_t>(at + values));
    at += values;
    return index;
}

}  // namespace detail

}  // namespace ferrosim

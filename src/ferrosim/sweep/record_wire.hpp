#pragma once

#include <cstddef>
#include <vector>

#include "ferrosim/sweep/temperature_worker.hpp"

namespace ferrosim {

// A TemperatureResult as doubles, to travel from the process that ran the temperature to
// the one whose block holds it: its global index, T, L, every field of RunResults in
// declaration order, then the length and the values of the correlation function. Integers
// travel as doubles, exact below 2^53; every double keeps its bits.
void append_record(std::vector<double>& wire, int index, const TemperatureResult& record);

// Reads the records of `wire` (appended by append_record) in order and hands each to
// `take(index, record)`. Throws std::runtime_error for a wire that ends inside a record.
template <class Take>
void read_records(const std::vector<double>& wire, Take&& take);

namespace detail {
// Reads the record that starts at `at` into `record` and returns its index; `at` then
// points past it.
int read_record(const std::vector<double>& wire, std::size_t& at, TemperatureResult& record);
}  // namespace detail

template <class Take>
void read_records(const std::vector<double>& wire, Take&& take) {
    std::size_t at = 0;
    while (at < wire.size()) {
        TemperatureResult record;
        const int index = detail::read_record(wire, at, record);
        take(index, std::move(record));
    }
}

}  // namespace ferrosim

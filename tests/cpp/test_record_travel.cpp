// What travels between the processes of a sweep whose temperatures went to whichever
// process was free: the records, bit for bit, and a worker's exception, as its class and
// message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "ferrosim/sweep/carried_failure.hpp"
#include "ferrosim/sweep/record_wire.hpp"

namespace ferrosim {
namespace {

// Sends records through one flat vector of doubles, with append_record writing and read_records
// handing each record to a callback, and compares bit patterns, because == takes -0.0 for 0.0 and
// finds a NaN unequal to itself. Exceptions take another path: carried_of, packed, unpacked and
// rebuilt run in that order, and the result is rethrown to check its class and text. The helpers
// share no state, so each test builds its own wire or exception.
std::uint64_t bits_of(double x) {
    std::uint64_t b = 0;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Fills a record with values that a lossy trip would alter, and varies them by seed so that
// swapped records show. The correlation function gets L / 2 + 1 entries: 1 for side 1, 5 for side
// 8, 11586 for side 23170.
TemperatureResult record_of(double T, int L, double seed) {
    TemperatureResult r;
    r.T = T;
    r.L = L;
    r.results.mean_abs_mag = seed;
    r.results.mean_m2 = seed / 3;
    r.results.mean_m4 = -0.0;
    r.results.mean_E = -2.0 * L * L;
    r.results.mean_E2 = std::nan("0x5");  // a NaN with a payload keeps it
    r.results.mean_E4 = std::numeric_limits<double>::infinity();
    // One step above the double nearest 2/3, so a trip through a narrower type or rounded text
    // would change it.
    r.results.binder = std::nextafter(2.0 / 3.0, 1.0);
    r.results.susceptibility = std::numeric_limits<double>::denorm_min();
    r.results.specific_heat = 1e300;
    r.results.correlation_length = seed * seed;
    for (int k = 0; k <= L / 2; ++k) r.results.correlation_function.push_back(seed / (k + 1));
    return r;
}

// Walks the scalar results through member pointers, so a new scalar in RunResults is compared only
// once it is added to this list.
void expect_same_bits(const TemperatureResult& a, const TemperatureResult& b) {
    EXPECT_EQ(bits_of(a.T), bits_of(b.T));
    EXPECT_EQ(a.L, b.L);
    const RunResults& x = a.results;
    const RunResults& y = b.results;
    for (const auto field : {&RunResults::mean_abs_mag, &RunResults::mean_m2, &RunResults::mean_m4,
                             &RunResults::mean_E, &RunResults::mean_E2, &RunResults::mean_E4,
                             &RunResults::binder, &RunResults::susceptibility,
                             &RunResults::specific_heat, &RunResults::correlation_length}) {
        EXPECT_EQ(bits_of(x.*field), bits_of(y.*field));
    }
    // ASSERT returns from this helper on unequal sizes, so the loop below can't index past the end
    // of the shorter function.
    ASSERT_EQ(x.correlation_function.size(), y.correlation_function.size());
    for (std::size_t k = 0; k < x.correlation_function.size(); ++k) {
        EXPECT_EQ(bits_of(x.correlation_function[k]), bits_of(y.correlation_function[k]));
    }
}

TEST(RecordWire, RecordsOfEverySizeComeBackBitForBitWithTheirIndices) {
    // A lattice of side 1 (one value of the function), the largest side, and a record of
    // a run that measured nothing (no function at all), one after the other.
    std::vector<TemperatureResult> sent = {record_of(2.269185, 1, 0.1), record_of(-1.5, 23170, 0.7),
                                           TemperatureResult{}};
    // The indices are out of order and include the largest 32-bit int, which a double holds
    // exactly.
    const std::vector<int> indices = {0, 2147483647, 12};
    std::vector<double> wire;
    for (std::size_t k = 0; k < sent.size(); ++k) append_record(wire, indices[k], sent[k]);
    std::vector<int> seen;
    read_records(wire, [&](int index, TemperatureResult&& record) {
        // The count of indices seen so far is the position of the current record, so this
        // comparison must come before the push_back.
        expect_same_bits(record, sent[seen.size()]);
        seen.push_back(index);
    });
    // Also catches records that never arrived, for which the callback would have compared nothing.
    EXPECT_EQ(seen, indices);
}

TEST(RecordWire, AWireCutShortIsRefused) {
    std::vector<double> wire;
    append_record(wire, 3, record_of(2.0, 8, 0.5));
    // Side 8 has five correlation values, so the cuts drop a single double and as many doubles as
    // the whole function holds.
    for (const std::size_t cut : {std::size_t{1}, std::size_t{5}}) {
        std::vector<double> shorter(wire.begin(), wire.end() - static_cast<std::ptrdiff_t>(cut));
        EXPECT_THROW(read_records(shorter, [](int, TemperatureResult&&) {}), std::runtime_error);
    }
}

// Error can't be deduced from the arguments, so each caller names the class it expects to catch.
template <class Error>
void expect_rebuilt_as(const std::exception_ptr& original, const char* message) {
    const CarriedFailure carried = unpacked(packed(carried_of(original)));
    try {
        std::rethrow_exception(rebuilt(carried));
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), message);
        // Returning here skips the failure below, which is reached only when the rethrown
        // exception is not an Error.
        return;
    } catch (...) {
    }
    ADD_FAILURE() << "rebuilt as another class: " << message;
}

TEST(CarriedFailure, EachClassTheBindingTellsApartComesBackWithItsMessage) {
    // The text of a default bad_alloc depends on the standard library, so the expected message is
    // taken from what() and not spelled out.
    expect_rebuilt_as<std::bad_alloc>(std::make_exception_ptr(std::bad_alloc()),
                                      std::bad_alloc().what());
    expect_rebuilt_as<std::invalid_argument>(
        std::make_exception_ptr(std::invalid_argument("bad L")), "bad L");
    expect_rebuilt_as<std::domain_error>(std::make_exception_ptr(std::domain_error("d")), "d");
    expect_rebuilt_as<std::length_error>(std::make_exception_ptr(std::length_error("l")), "l");
    expect_rebuilt_as<std::out_of_range>(std::make_exception_ptr(std::out_of_range("o")), "o");
    expect_rebuilt_as<std::range_error>(std::make_exception_ptr(std::range_error("r")), "r");
    expect_rebuilt_as<std::overflow_error>(std::make_exception_ptr(std::overflow_error("v")), "v");
    // A file-system error is a runtime_error to the binding, with its own message.
    const std::filesystem::filesystem_error fs("cannot create directories", "runs/L_8/T_2.000",
                                               std::make_error_code(std::errc::not_a_directory));
    expect_rebuilt_as<std::runtime_error>(std::make_exception_ptr(fs), fs.what());
    expect_rebuilt_as<std::runtime_error>(std::make_exception_ptr(std::runtime_error("")), "");
}

}  // namespace
}  // namespace ferrosim

/*
 * Turns run states and run results into a flat sequence of values and back. The sequence carries
 * no field names, so a reader must take the values in exactly the order and types its writer used.
 * read_run_state() tests enums, sizes and ranges as it goes and throws StateFileDamaged at the
 * first bad one; whether the state fits the run that continues it is checked in Ising2D.
 */
#include "ferrosim/model/run_state_codec.hpp"

#include <cstddef>

#include "ferrosim/model/ising2d.hpp"

namespace ferrosim {

namespace {

void write_optional(ByteWriter& out, const std::optional<double>& value) {
    out.u8(value ? 1 : 0);
    // The value's place is filled even when there is none, so the fields after it are found the
    // same way in both cases.
    out.f64(value ? *value : 0.0);
}

std::optional<double> read_optional(ByteReader& in) {
    const bool present = in.u8() != 0;
    const double value = in.f64();
    return present ? std::optional<double>(value) : std::nullopt;
}

void require(bool good, const char* what) {
    if (!good) throw StateFileDamaged(what);
}

}  // namespace

void write_run_state(ByteWriter& out, const RunState& s) {
    out.u8(static_cast<std::uint8_t>(s.update));
    out.f64(s.T);
    out.i32(s.N_steps);
    out.i32(s.equ_N);
    out.i32(s.snapshot_interval);
    write_optional(out, s.wolff_equ_sweeps);
    out.i32(s.L);
    out.i8s(s.spins);
    out.f64(s.energy);
    out.u64(s.rng_state);
    out.u64(s.rng_inc);
    const RunProgress& p = s.progress;
    out.u8(static_cast<std::uint8_t>(p.phase));
    out.i64(p.equ_left);
    out.i64(p.equ_clusters);
    out.i64(p.equ_flipped);
    out.i32(p.step);
    out.i64(p.unit_left);
    const MeasurementSums& m = s.sums;
    for (double v : {m.abs_m, m.m2, m.m4, m.E, m.E2, m.E4, m.S}) out.f64(v);
    for (double v : m.halves_sums) out.f64(v);
    out.i64(m.halves_in_block);
    out.i32(m.halves_block);
    out.i32(m.measured);
    out.f64s(m.power_sum);
}

RunState read_run_state(ByteReader& in) {
    RunState s;
    const std::uint8_t update = in.u8();
    // Tested before the cast, as the enum names only 0 and 1.
    require(update <= 1, "it names an unknown update");
    s.update = static_cast<RunState::Update>(update);
    s.T = in.f64();
    s.N_steps = in.i32();
    s.equ_N = in.i32();
    s.snapshot_interval = in.i32();
    s.wolff_equ_sweeps = read_optional(in);
    s.L = in.i32();
    // The side comes first because the size tests below multiply by it, and a negative one would
    // become a huge std::size_t.
    require(s.L >= 1 && s.L <= max_lattice_side, "it holds a side out of range");
    s.spins = in.i8s();
    require(s.spins.size() == static_cast<std::size_t>(s.L) * static_cast<std::size_t>(s.L),
            "its spins do not fill the lattice");
    for (const std::int8_t spin : s.spins) require(spin == 1 || spin == -1, "a spin is not +-1");
    s.energy = in.f64();
    s.rng_state = in.u64();
    s.rng_inc = in.u64();
    RunProgress& p = s.progress;
    const std::uint8_t phase = in.u8();
    require(phase <= 1, "it names an unknown phase");
    p.phase = static_cast<RunProgress::Phase>(phase);
    p.equ_left = in.i64();
    p.equ_clusters = in.i64();
    p.equ_flipped = in.i64();
    p.step = in.i32();
    p.unit_left = in.i64();
    MeasurementSums& m = s.sums;
    // The order must match the list in write_run_state(); a swap would load one moment as another
    // without an error.
    for (double* v : {&m.abs_m, &m.m2, &m.m4, &m.E, &m.E2, &m.E4, &m.S}) *v = in.f64();
    for (double& v : m.halves_sums) v = in.f64();
    m.halves_in_block = in.i64();
    m.halves_block = in.i32();
    // The upper end is included: with 32 sums, 0 to 32 pass.
    require(m.halves_block >= 0 && m.halves_block <= static_cast<int>(m.halves_sums.size()),
            "its block count is out of range");
    m.measured = in.i32();
    m.power_sum = in.f64s();
    if (p.phase == RunProgress::Phase::measurement) {
        // A real-input transform keeps L / 2 + 1 values per row: L = 4 needs 4 * 3 = 12, L = 5
        // needs 5 * 3 = 15. An equilibration state skips this test, its sum being empty.
        const std::size_t spectrum =
            static_cast<std::size_t>(s.L) * static_cast<std::size_t>(s.L / 2 + 1);
        require(m.power_sum.size() == spectrum, "its power spectrum sum has the wrong size");
        // A step equal to N_steps is allowed: all steps are measured, and the continued run makes
        // no update and goes straight to its finish.
        require(p.step >= 0 && p.step <= s.N_steps, "its step is out of range");
    }
    return s;
}

void write_run_results(ByteWriter& out, const RunResults& r) {
    out.u8(r.measured ? 1 : 0);
    out.f64(r.T);
    out.i32(r.N_steps);
    for (double v : {r.mean_abs_mag, r.mean_m2, r.mean_m4, r.mean_E, r.mean_E2, r.mean_E4, r.binder,
                     r.susceptibility, r.specific_heat, r.correlation_length})
        out.f64(v);
    out.f64s(r.correlation_function);
    out.u8(r.halves.judged ? 1 : 0);
    out.f64(r.halves.first_mean);
    out.f64(r.halves.second_mean);
    out.f64(r.halves.second_error);
}

// The numbers are taken without range tests; NaN averages are a valid result of a run with no
// measured steps.
RunResults read_run_results(ByteReader& in) {
    RunResults r;
    r.measured = in.u8() != 0;
    r.T = in.f64();
    r.N_steps = in.i32();
    for (double* v : {&r.mean_abs_mag, &r.mean_m2, &r.mean_m4, &r.mean_E, &r.mean_E2, &r.mean_E4,
                      &r.binder, &r.susceptibility, &r.specific_heat, &r.correlation_length})
        *v = in.f64();
    r.correlation_function = in.f64s();
    r.halves.judged = in.u8() != 0;
    r.halves.first_mean = in.f64();
    r.halves.second_mean = in.f64();
    r.halves.second_error = in.f64();
    return r;
}

}  // namespace ferrosim

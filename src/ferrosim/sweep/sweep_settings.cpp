#include "ferrosim/sweep/sweep_settings.hpp"

#include <charconv>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "ferrosim/model/bit_mix.hpp"
#include "ferrosim/model/run_arguments.hpp"
#include "ferrosim/sweep/sweep_name.hpp"

namespace ferrosim {

namespace {

template <class Error>
std::exception_ptr refusal(const std::string& text) {
    return std::make_exception_ptr(Error(sweep_message_start() + text));
}

// A model rule's refusal of the setting `name`, if it has one.
std::exception_ptr named_refusal(const char* name, const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return refusal<std::invalid_argument>(std::string(name) + " " + *text);
}

std::string hex_byte(unsigned char byte) {
    const char* digits = "0123456789abcdef";
    return {digits[byte >> 4], digits[byte & 0xf]};
}

// Each setting's hash is salted with its row, so that settings never share a hash.
std::uint64_t hash_of(std::uint64_t value, int setting) {
    return mixed_bits(value + 0x9e3779b97f4a7c15ULL * (static_cast<std::uint64_t>(setting) + 1));
}

std::uint64_t hash_of(int value, int setting) {
    return hash_of(static_cast<std::uint64_t>(static_cast<std::uint32_t>(value)), setting);
}

std::uint64_t hash_of(unsigned value, int setting) {
    return hash_of(static_cast<std::uint64_t>(value), setting);
}

std::uint64_t hash_of(bool value, int setting) {
    return hash_of(static_cast<std::uint64_t>(value ? 1 : 0), setting);
}

// 0.0 and -0.0 are one value; every other double hashes by its bits. Distinct inputs of
// hash_of(std::uint64_t) never share a hash, mixed_bits() being a bijection.
std::uint64_t hash_of(double value, int setting) {
    const double canonical = value == 0.0 ? 0.0 : value;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &canonical, sizeof bits);
    return hash_of(bits, setting);
}

// An absent optional hashes as a quiet NaN with a payload, a value that the setting's check
// refuses: so it differs from the hash of every value that takes part in a comparison.
std::uint64_t hash_of(const std::optional<double>& value, int setting) {
    if (value) return hash_of(*value, setting);
    return hash_of(std::uint64_t{0xfff8000000000a5dULL}, setting);
}

std::uint64_t hash_of(const std::vector<double>& temps, int setting) {
    std::uint64_t h = hash_of(static_cast<std::uint64_t>(temps.size()), setting);
    for (double T : temps) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &T, sizeof bits);
        h = mixed_bits(h ^ bits) + 0x9e3779b97f4a7c15ULL;
    }
    return h;
}

// An absent list hashes as a count no list can have, so it differs from every list, the
// empty one too.
std::uint64_t hash_of(const std::optional<std::vector<int>>& counts, int setting) {
    if (!counts) return hash_of(~std::uint64_t{0}, setting);
    std::uint64_t h = hash_of(static_cast<std::uint64_t>(counts->size()), setting);
    for (const int n : *counts)
        h = mixed_bits(h ^ static_cast<std::uint32_t>(n)) + 0x9e3779b97f4a7c15ULL;
    return h;
}

std::uint64_t hash_of(const std::string& text, int setting) {
    std::uint64_t h = hash_of(static_cast<std::uint64_t>(text.size()), setting);
    for (unsigned char c : text) h = mixed_bits(h ^ c) + 0x9e3779b97f4a7c15ULL;
    return h;
}

std::uint64_t hash_of(const SweepSchedule& schedule, int setting) {
    return hash_of(schedule.name, setting);
}

// Only whether a folder is given: its path may differ between nodes.
std::uint64_t hash_of(const CheckpointDir& folder, int setting) {
    return hash_of(folder.path.has_value(), setting);
}

}  // namespace

namespace setting_checks {

std::exception_ptr temperature_count(const SweepSettings& s, const char*) {
    if (s.temps.size() <= static_cast<std::size_t>(INT_MAX)) return nullptr;
    return refusal<std::length_error>("more than " + std::to_string(INT_MAX) + " temperatures");
}

std::exception_ptr lattice_side(const SweepSettings& s, const char* name) {
    return named_refusal(name, lattice_side_refusal(s.L));
}

std::exception_ptr step_count(const SweepSettings& s, const char* name) {
    return named_refusal(name, step_count_refusal(s.N_steps, step_count_rule_of_a_sweep));
}

std::exception_ptr snapshot_interval(const SweepSettings& s, const char* name) {
    const std::string when =
        std::string(setting_name(setting_index(&SweepSettings::save_all_configs))) + " is set";
    return named_refusal(name,
                         snapshot_interval_refusal(s.save_all_configs, s.snapshot_interval, when));
}

// The file system would read the path only up to the NUL, somewhere else than named.
std::exception_ptr directory_path(const SweepSettings& s, const char* name) {
    if (s.output_dir.find('\0') == std::string::npos) return nullptr;
    return refusal<std::invalid_argument>(std::string(name) + " contains an embedded null byte");
}

std::exception_ptr wolff_equilibration(const SweepSettings& s, const char* name) {
    if (!s.wolff_equ_sweeps) return nullptr;
    return named_refusal(name, wolff_equ_sweeps_refusal(*s.wolff_equ_sweeps));
}

std::exception_ptr schedule_name(const SweepSettings& s, const char* name) {
    if (s.schedule.name == "queue" || s.schedule.name == "static") return nullptr;
    // Control characters (a NUL would end the Python message early) are shown escaped.
    std::string shown;
    for (const char c : s.schedule.name) {
        const unsigned char u = static_cast<unsigned char>(c);
        shown += u < 0x20 || u == 0x7f ? "\\x" + hex_byte(u) : std::string(1, c);
    }
    return refusal<std::invalid_argument>(std::string(name) +
                                          " must be 'queue' or 'static', got '" + shown + "'");
}

std::exception_ptr checkpoint_folder(const SweepSettings& s, const char* name) {
    if (!s.checkpoint_dir.path) return nullptr;
    if (s.checkpoint_dir.path->empty())
        return refusal<std::invalid_argument>(std::string(name) + " must name a folder, got ''");
    if (s.checkpoint_dir.path->find('\0') == std::string::npos) return nullptr;
    return refusal<std::invalid_argument>(std::string(name) + " contains an embedded null byte");
}

std::exception_ptr checkpoint_interval(const SweepSettings& s, const char* name) {
    const double t = s.checkpoint_seconds;
    if (t > 0.0 && t <= 1e9) return nullptr;
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, t).ptr;
    return refusal<std::invalid_argument>(
        std::string(name) + " must be a number of seconds above 0 (at most 1e9), got " +
        std::string(buffer, end));
}

// One count per temperature, each under the rule of N_steps.
std::exception_ptr steps_per_temperature(const SweepSettings& s, const char* name) {
    if (!s.N_steps_per_temperature) return nullptr;
    const std::vector<int>& counts = *s.N_steps_per_temperature;
    if (counts.size() != s.temps.size()) {
        return refusal<std::invalid_argument>(
            std::string(name) + " must hold one step count per temperature (" +
            std::to_string(s.temps.size()) + "), got " + std::to_string(counts.size()));
    }
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const std::string element = std::string(name) + "[" + std::to_string(i) + "]";
        if (auto error = named_refusal(element.c_str(),
                                       step_count_refusal(counts[i], step_count_rule_of_a_sweep)))
            return error;
    }
    return nullptr;
}

}  // namespace setting_checks

bool decides_records(int setting) {
    return setting != setting_index(&SweepSettings::output_dir) &&
           setting != setting_index(&SweepSettings::schedule) &&
           setting != setting_index(&SweepSettings::checkpoint_dir) &&
           setting != setting_index(&SweepSettings::checkpoint_seconds);
}

const char* setting_name(int setting) {
    const char* name = "an unknown argument";
    for_each_sweep_field([&](int k, const auto& field) {
        if (k == setting) name = field.name;
    });
    return name;
}

std::optional<SettingRefusal> refusal_of(const SweepSettings& settings) {
    std::optional<SettingRefusal> first;
    for_each_sweep_field([&](int k, const auto& field) {
        // The walk cannot stop early, so later rows return at once when first is set: with L = 0
        // and N_steps = -1, only L is reported.
        if (first || field.check == nullptr) return;
        if (std::exception_ptr error = field.check(settings, field.name)) first = {k, error};
    });
    return first;
}

SettingsFingerprint fingerprint_of(const SweepSettings& settings) {
    SettingsFingerprint f{};
    for_each_sweep_field([&](int k, const auto& field) {
        if (field.agreement == Agreement::may_differ) return;  // 0: not compared
        // The return above is a run-time test, so this line is compiled for every row: a new field
        // type in the table needs a hash_of that accepts it.
        f[k] = hash_of(settings.*field.member, k);
    });
    return f;
}

}  // namespace ferrosim

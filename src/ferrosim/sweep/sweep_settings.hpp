#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace ferrosim {

// How a sweep hands its temperatures to the threads of the job. The name is the text the
// caller passes; the settings check refuses any other.
struct SweepSchedule {
    // "queue": every thread of every process takes the next unstarted temperature of the
    // list from one job-wide counter as soon as it is free. "static": each process runs
    // the contiguous block of the split, spread over its own threads.
    std::string name = "queue";

    bool is_static() const { return name == "static"; }
};

// Where a sweep keeps its finished records and the states of its running temperatures, so
// that the same call continues after a kill (none: it keeps nothing and pays nothing). The
// processes may name it differently (mount points differ between nodes), but every
// process must see the same folder; only whether one is given is compared.
struct CheckpointDir {
    std::optional<std::string> path;
};

// The arguments of one sweep call, as this process was given them. Their names, call
// order, types, checks and cross-process comparison are those of sweep_fields below;
// everything else reads them from there. A keyword-only argument has a default, the value
// its member holds here.
struct SweepSettings {
    std::vector<double> temps;
    int L = 0;
    int N_steps = 0;
    int equ_N = 0;
    int snapshot_interval = 0;
    unsigned seed_base = 0;
    std::string output_dir;
    bool use_wolff = false;
    bool save_all_configs = false;
    std::optional<double> wolff_equ_sweeps;  // absent: the Wolff runs' 200 clusters alone
    SweepSchedule schedule;
    CheckpointDir checkpoint_dir;
    double checkpoint_seconds = 60.0;  // wall time between the states of a running temperature
    // absent: every temperature makes N_steps measured steps; given: temperature i makes
    // element i of them (one element per temperature)
    std::optional<std::vector<int>> N_steps_per_temperature;
};

// The measured steps of temperature `index` (global): its element of
// N_steps_per_temperature when that is given, N_steps otherwise.
inline int measured_steps(const SweepSettings& s, int index) {
    if (!s.N_steps_per_temperature) return s.N_steps;
    return (*s.N_steps_per_temperature)[static_cast<std::size_t>(index)];
}

// Whether a setting must be the same on every process of a sweep. output_dir may differ:
// processes may rightly write to storage of their own node, under different names.
enum class Agreement : bool { same_on_every_process, may_differ };

// The exception a setting's value is refused with, or null. Gets the setting's own name
// for its message; may read the other settings where the rule needs them.
using SettingCheck = std::exception_ptr (*)(const SweepSettings&, const char* name);

// How a caller may pass a setting: by position or keyword, or by keyword only. Keyword-only
// rows follow the positional ones in the table and default to their member's value in a
// default-made SweepSettings (None for an absent std::optional).
enum class Passing : bool { positional_or_keyword, keyword_only };

// One row of the table: the Python-visible name, the member (whose type is the conversion
// the binding applies), how the processes compare it, its check (null: none), and how
// Python passes it.
template <class Value>
struct SweepField {
    using value_type = Value;
    const char* name;
    Value SweepSettings::*member;
    Agreement agreement;
    SettingCheck check;
    Passing passing = Passing::positional_or_keyword;
};

namespace setting_checks {
std::exception_ptr temperature_count(const SweepSettings& s, const char* name);
std::exception_ptr lattice_side(const SweepSettings& s, const char* name);
std::exception_ptr step_count(const SweepSettings& s, const char* name);
std::exception_ptr snapshot_interval(const SweepSettings& s, const char* name);
std::exception_ptr directory_path(const SweepSettings& s, const char* name);
std::exception_ptr wolff_equilibration(const SweepSettings& s, const char* name);
std::exception_ptr schedule_name(const SweepSettings& s, const char* name);
std::exception_ptr checkpoint_folder(const SweepSettings& s, const char* name);
std::exception_ptr checkpoint_interval(const SweepSettings& s, const char* name);
std::exception_ptr steps_per_temperature(const SweepSettings& s, const char* name);
}  // namespace setting_checks

// The sweep's arguments in call order, the one place that names them.
inline constexpr auto sweep_fields = std::make_tuple(
    SweepField<std::vector<double>>{"temps", &SweepSettings::temps,
                                    Agreement::same_on_every_process,
                                    setting_checks::temperature_count},
    SweepField<int>{"L", &SweepSettings::L, Agreement::same_on_every_process,
                    setting_checks::lattice_side},
    SweepField<int>{"N_steps", &SweepSettings::N_steps, Agreement::same_on_every_process,
                    setting_checks::step_count},
    SweepField<int>{"equ_N", &SweepSettings::equ_N, Agreement::same_on_every_process, nullptr},
    SweepField<int>{"snapshot_interval", &SweepSettings::snapshot_interval,
                    Agreement::same_on_every_process, setting_checks::snapshot_interval},
    SweepField<unsigned>{"seed_base", &SweepSettings::seed_base, Agreement::same_on_every_process,
                         nullptr},
    SweepField<std::string>{"output_dir", &SweepSettings::output_dir, Agreement::may_differ,
                            setting_checks::directory_path},
    SweepField<bool>{"use_wolff", &SweepSettings::use_wolff, Agreement::same_on_every_process,
                     nullptr},
    SweepField<bool>{"save_all_configs", &SweepSettings::save_all_configs,
                     Agreement::same_on_every_process, nullptr},
    SweepField<std::optional<double>>{"wolff_equ_sweeps", &SweepSettings::wolff_equ_sweeps,
                                      Agreement::same_on_every_process,
                                      setting_checks::wolff_equilibration, Passing::keyword_only},
    SweepField<SweepSchedule>{"schedule", &SweepSettings::schedule,
                              Agreement::same_on_every_process, setting_checks::schedule_name,
                              Passing::keyword_only},
    SweepField<CheckpointDir>{"checkpoint_dir", &SweepSettings::checkpoint_dir,
                              Agreement::same_on_every_process, setting_checks::checkpoint_folder,
                              Passing::keyword_only},
    SweepField<double>{"checkpoint_seconds", &SweepSettings::checkpoint_seconds,
                       Agreement::same_on_every_process, setting_checks::checkpoint_interval,
                       Passing::keyword_only},
    SweepField<std::optional<std::vector<int>>>{
        "N_steps_per_temperature", &SweepSettings::N_steps_per_temperature,
        Agreement::same_on_every_process, setting_checks::steps_per_temperature,
        Passing::keyword_only});

constexpr int sweep_setting_count = static_cast<int>(std::tuple_size_v<decltype(sweep_fields)>);

namespace detail {
template <std::size_t... k>
constexpr int positional_count(std::index_sequence<k...>) {
    return (0 + ... +
            (std::get<k>(sweep_fields).passing == Passing::positional_or_keyword ? 1 : 0));
}
template <std::size_t... k>
constexpr bool keyword_only_rows_last(std::index_sequence<k...>) {
    constexpr int positional = positional_count(std::index_sequence<k...>());
    return (true && ... &&
            ((std::get<k>(sweep_fields).passing == Passing::keyword_only) ==
             (static_cast<int>(k) >= positional)));
}
}  // namespace detail

// The rows 0 .. sweep_positional_count - 1 are passed by position or keyword, the rest by
// keyword only.
constexpr int sweep_positional_count =
    detail::positional_count(std::make_index_sequence<sweep_setting_count>());
static_assert(detail::keyword_only_rows_last(std::make_index_sequence<sweep_setting_count>()),
              "the keyword-only settings must follow all the others");

namespace detail {
template <class Visit, std::size_t... k>
constexpr void visit_sweep_fields(Visit& visit, std::index_sequence<k...>) {
    (visit(static_cast<int>(k), std::get<k>(sweep_fields)), ...);
}
}  // namespace detail

// Calls visit(k, field) for every row k of the table, in call order.
template <class Visit>
constexpr void for_each_sweep_field(Visit&& visit) {
    detail::visit_sweep_fields(visit, std::make_index_sequence<sweep_setting_count>());
}

// The row of `member`, for the code that names one setting in particular.
template <class Value>
constexpr int setting_index(Value SweepSettings::*member) {
    int found = -1;
    for_each_sweep_field([&](int k, const auto& field) {
        if constexpr (std::is_same_v<typename std::decay_t<decltype(field)>::value_type, Value>) {
            if (field.member == member) found = k;
        }
    });
    return found;
}

// The name of setting k (0 <= k < sweep_setting_count).
const char* setting_name(int setting);

// A setting this process refuses, with the exception it raises for it.
struct SettingRefusal {
    int setting;
    std::exception_ptr error;
};

// The first setting, in call order, whose check fails. The checks refuse only values that
// would make a worker throw on every temperature or the model misbehave, or that would
// send output somewhere else than the caller named. Makes no MPI call.
std::optional<SettingRefusal> refusal_of(const SweepSettings& settings);

// One 64-bit hash per setting, 0 for those that may differ: the temperatures bit for bit,
// with their count, and every other setting by value. Equal settings give equal hashes on
// every process, whatever its architecture's byte order.
using SettingsFingerprint = std::array<std::uint64_t, sweep_setting_count>;
SettingsFingerprint fingerprint_of(const SweepSettings& settings);

// Whether setting k decides the records and snapshot files of a sweep: the settings that a
// checkpoint folder holds its sweep to (all but where output and checkpoints go, how often
// states are kept, and how the temperatures are handed out).
bool decides_records(int setting);

}  // namespace ferrosim

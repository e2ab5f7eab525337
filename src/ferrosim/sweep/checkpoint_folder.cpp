/*
 * Makes a sweep restartable by storing a manifest, finished results and running states as state
 * files in one directory, reached through a descriptor that stays open as long as the object.
 * Process 0 settles the manifest first; has_record and record then find finished temperatures,
 * run_state offers a state to resume from, and keep_run_state and keep_record store progress.
 * Result and run files begin with a fingerprint and an index that are compared on reading, and a
 * mismatch found by has_record or run_state leads to a warning and a fresh start of that
 * temperature. TemperatureCheckpoints decides by the clock when a running temperature stores its
 * state.
 */
#include "ferrosim/sweep/checkpoint_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "ferrosim/model/bit_mix.hpp"
#include "ferrosim/model/run_state_codec.hpp"
#include "ferrosim/model/state_file.hpp"
#include "ferrosim/sweep/decimal_text.hpp"

namespace ferrosim {

namespace {

const std::string manifest_name = "sweep.state";

std::string record_name(int index) { return "record-" + std::to_string(index) + ".state"; }
std::string run_name(int index) { return "run-" + std::to_string(index) + ".state"; }

// Comparing bit patterns instead of values tells 0.0 from -0.0 and lets a NaN match itself.
std::uint64_t bits_of(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// Whether the folder holds its sweep to setting k. An absent N_steps_per_temperature is
// left out, so that a folder made before that setting existed keeps its manifest and
// fingerprints.
bool held_in_folder(const SweepSettings& settings, int k) {
    if (k == setting_index(&SweepSettings::N_steps_per_temperature))
        return settings.N_steps_per_temperature.has_value();
    return decides_records(k);
}

// Folds the hashes of the held settings, in index order, into one number that is stored in each
// record and run file. A setting that is not held does not enter it, so changing such a setting
// leaves the existing files usable.
std::uint64_t records_fingerprint(const SweepSettings& settings) {
    const SettingsFingerprint hashes = fingerprint_of(settings);
    std::uint64_t h = 0x6a09e667f3bcc909ULL;
    for (int k = 0; k < sweep_setting_count; ++k) {
        if (held_in_folder(settings, k)) h = mixed_bits(h ^ hashes[k]) + 0x9e3779b97f4a7c15ULL;
    }
    return h;
}

// The length goes first because the text has no terminator; read_text relies on it to know where
// the text ends.
void write_text(ByteWriter& out, const std::string& text) {
    out.u64(text.size());
    out.bytes.insert(out.bytes.end(), text.begin(), text.end());
}

std::string read_text(ByteReader& in) {
    std::string text;
    const std::uint64_t size = in.u64();
    // The size comes from the file, so it is bounded before the loop trusts it: 4096 passes, 4097
    // is refused.
    if (size > 4096) throw StateFileDamaged("it holds an impossible name");
    for (std::uint64_t k = 0; k < size; ++k) text.push_back(static_cast<char>(in.u8()));
    return text;
}

// Pairs each held setting's name with its hash. The temperatures are also kept in full, so that a
// difference can be reported with its index and both values. An identity of 0 means that none has
// been chosen.
struct Manifest {
    std::uint64_t identity = 0;
    std::vector<std::pair<std::string, std::uint64_t>> settings;
    std::vector<double> temps;
};

Manifest manifest_of(const SweepSettings& settings, std::uint64_t identity) {
    Manifest m;
    m.identity = identity;
    const SettingsFingerprint hashes = fingerprint_of(settings);
    for (int k = 0; k < sweep_setting_count; ++k) {
        if (held_in_folder(settings, k)) m.settings.emplace_back(setting_name(k), hashes[k]);
    }
    m.temps = settings.temps;
    return m;
}

// The order of the fields must match read_manifest, which reads them back by position: identity,
// number of settings, name and hash of each, temperatures.
std::vector<unsigned char> payload_of(const Manifest& m) {
    ByteWriter out;
    out.u64(m.identity);
    out.u64(m.settings.size());
    for (const auto& [name, hash] : m.settings) {
        write_text(out, name);
        out.u64(hash);
    }
    out.f64s(m.temps);
    return out.bytes;
}

Manifest read_manifest(const std::vector<unsigned char>& payload) {
    ByteReader in(payload);
    Manifest m;
    m.identity = in.u64();
    const std::uint64_t rows = in.u64();
    // Bounds the loop below before the count from the file is used; a manifest with more than 64
    // held settings could be written but not read back.
    if (rows > 64) throw StateFileDamaged("it holds an impossible number of settings");
    for (std::uint64_t k = 0; k < rows; ++k) {
        std::string name = read_text(in);
        const std::uint64_t hash = in.u64();
        m.settings.emplace_back(std::move(name), hash);
    }
    m.temps = in.f64s();
    // Bytes left over mean that the payload was not laid out as it was read here, so the values
    // above cannot be relied on.
    if (!in.at_end()) throw StateFileDamaged("it has bytes beyond its contents");
    return m;
}

// What differs between the folder's sweep and this call, or empty.
std::string difference(const Manifest& folder, const Manifest& call) {
    std::string differs;
    for (const auto& [name, hash] : call.settings) {
        bool found = false;
        for (const auto& [their_name, their_hash] : folder.settings) {
            if (their_name != name) continue;
            found = true;
            // A differing hash of the temperatures is passed over here, since the comparison of
            // the values below reports it with more detail.
            if (their_hash != hash && name != "temps")
                differs += (differs.empty() ? "" : ", ") + name;
        }
        if (!found) differs += (differs.empty() ? "" : ", ") + name;
    }
    // A setting the folder's sweep was given and this call is not.
    for (const auto& [their_name, their_hash] : folder.settings) {
        bool found = false;
        for (const auto& [name, hash] : call.settings) found = found || name == their_name;
        if (!found) differs += (differs.empty() ? "" : ", ") + their_name;
    }
    std::string temps;
    if (folder.temps.size() != call.temps.size()) {
        temps = "temps (the folder's sweep has " + std::to_string(folder.temps.size()) +
                " temperatures, this call " + std::to_string(call.temps.size()) + ")";
    } else {
        for (std::size_t i = 0; i < call.temps.size(); ++i) {
            // The first differing index is reported and the loop stops there, which keeps the
            // message short for long sweeps.
            if (bits_of(folder.temps[i]) == bits_of(call.temps[i])) continue;
            temps = "temps (index " + std::to_string(i) + " is " +
                    shortest_decimal(folder.temps[i]) + " there, " +
                    shortest_decimal(call.temps[i]) + " here)";
            break;
        }
    }
    if (!temps.empty()) differs = temps + (differs.empty() ? "" : ", ") + differs;
    return differs;
}

// The leading dot and the inner ".state.tmp-" must both be present: ".run-3.state.tmp-12" matches,
// while the finished "run-3.state" does not and is kept.
bool is_leftover_temporary(const char* name) {
    return name[0] == '.' && std::strstr(name, ".state.tmp-") != nullptr;
}

}  // namespace

// `settings` is held by reference and must outlive this object, as later checks read its
// temperatures and lattice size. The fingerprint is computed once here, so the settings that enter
// it must not change afterwards.
CheckpointFolder::CheckpointFolder(const std::string& path, const SweepSettings& settings)
    : path_(path),
      settings_(settings),
      fingerprint_(records_fingerprint(settings)),
      seconds_(settings.checkpoint_seconds) {
    // The directory must exist already, as nothing is created here. O_DIRECTORY refuses a path
    // that is something else, and O_CLOEXEC keeps the descriptor out of programs started by exec.
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        throw std::runtime_error("run_parallel_metropolis: cannot open checkpoint_dir " + path +
                                 ": " + std::strerror(errno));
    }
}

CheckpointFolder::~CheckpointFolder() {
    if (fd_ >= 0) ::close(fd_);
}

// An index of -1 stands for a file that belongs to no single temperature, and the part about
// starting again is then left out.
void CheckpointFolder::warn(const std::string& name, int index, const std::string& reason) const {
    std::string line = "ferrosim: checkpoint_dir: " + shown(name) + " is not used: " + reason;
    if (index >= 0) {
        line += "; temperature " +
                shortest_decimal(settings_.temps[static_cast<std::size_t>(index)]) + " (index " +
                std::to_string(index) + ") starts again from its beginning";
    }
    line += "\n";
    // One write, so that the lines of several threads do not mix.
    const ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
}

// Returns the identity of a matching manifest, so that a resumed sweep keeps the one it had, or
// writes a new manifest with a new identity.
std::uint64_t CheckpointFolder::prepare_on_process_0() {
    // closedir also closes the descriptor that fdopendir was given, so a duplicate is handed over
    // and fd_ stays usable.
    if (DIR* dir = ::fdopendir(::dup(fd_))) {
        while (const dirent* entry = ::readdir(dir)) {
            if (is_leftover_temporary(entry->d_name)) ::unlinkat(fd_, entry->d_name, 0);
        }
        ::closedir(dir);
    }
    // The identity is 0 here because difference() does not compare it.
    const Manifest call = manifest_of(settings_, 0);
    try {
        if (const auto payload =
                read_state_file(fd_, manifest_name, StateFileKind::sweep_manifest)) {
            const Manifest folder = read_manifest(*payload);
            const std::string differs = difference(folder, call);
            if (!differs.empty()) {
                // This is not a StateFileDamaged, so it passes the handler below and reaches the
                // caller; the manifest of the other sweep is left untouched.
                throw std::invalid_argument(
                    "run_parallel_metropolis: checkpoint_dir " + path_ +
                    " holds the checkpoints of another sweep; it differs from this call in " +
                    differs + " (give each sweep a folder of its own)");
            }
            if (folder.identity != 0) return folder.identity;
        }
    } catch (const StateFileDamaged& damaged) {
        warn(manifest_name, -1, std::string(damaged.what()) + "; it is made anew");
    }
    std::random_device entropy;
    std::uint64_t identity = 0;
    // Zero is reserved for "none readable" in identity(), so the draw is repeated until it is
    // nonzero. One draw fills the upper 32 bits, another the lower ones, mixed with the process
    // id.
    while (identity == 0)
        identity = (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy() ^
                   static_cast<std::uint64_t>(::getpid());
    write_state_file(fd_, manifest_name, shown(manifest_name), StateFileKind::sweep_manifest,
                     payload_of(manifest_of(settings_, identity)));
    return identity;
}

void CheckpointFolder::clear_snapshot_leftovers(const std::string& lattice_dir) const {
    std::vector<std::string> seen;
    for (const double T : settings_.temps) {
        const std::string directory = temperature_directory(lattice_dir, T);
        // Two temperatures can lead to the same directory name, and one scan is enough for both.
        if (std::find(seen.begin(), seen.end(), directory) != seen.end()) continue;
        seen.push_back(directory);
        DIR* dir = ::opendir(directory.c_str());
        // A temperature that has not written snapshots yet may have no directory, so there is
        // nothing to remove.
        if (dir == nullptr) continue;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // ".step_<i>.npy.<pid>-<count>.tmp", the snapshot writer's temporary name.
            if (name.rfind(".step_", 0) == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, ".tmp") == 0 &&
                name.find(".npy.") != std::string::npos)
                ::unlinkat(::dirfd(dir), name.c_str(), 0);
        }
        ::closedir(dir);
    }
}

std::uint64_t CheckpointFolder::identity() const {
    try {
        const auto payload = read_state_file(fd_, manifest_name, StateFileKind::sweep_manifest);
        return payload ? read_manifest(*payload).identity : 0;
    } catch (const std::exception&) {
        // Any failure to read the manifest, not just damage, is reported as 0 instead of an
        // exception.
        return 0;
    }
}

TemperatureResult CheckpointFolder::record(int index) const {
    const std::string name = record_name(index);
    const auto payload = read_state_file(fd_, name, StateFileKind::temperature_record);
    // has_record compares this exact text to tell an absent file from a damaged one, so the two
    // must be changed together.
    if (!payload) throw StateFileDamaged("it is not there");
    ByteReader in(*payload);
    // The fields are read in the order in which keep_record writes them. Fingerprint and index
    // come first, so a foreign file is refused before its results are decoded.
    if (in.u64() != fingerprint_) throw StateFileDamaged("it belongs to a sweep of other settings");
    if (in.i32() != index) throw StateFileDamaged("it holds another temperature's record");
    TemperatureResult record;
    record.T = in.f64();
    record.L = in.i32();
    record.results = read_run_results(in);
    if (!in.at_end()) throw StateFileDamaged("it has bytes beyond its contents");
    // The results must also fit this lattice: for L = 5 the correlation function needs 5 / 2 + 1 =
    // 3 values.
    if (bits_of(record.T) != bits_of(settings_.temps[static_cast<std::size_t>(index)]) ||
        record.L != settings_.L ||
        record.results.correlation_function.size() != static_cast<std::size_t>(settings_.L / 2 + 1))
        throw StateFileDamaged("it holds a record of another temperature or lattice");
    return record;
}

bool CheckpointFolder::has_record(int index) const {
    try {
        // The record is read and checked in full and then dropped; what matters here is whether
        // this throws.
        record(index);
        // A process stopped between keeping the record and removing the running state
        // leaves that state behind; the temperature is done, so it goes now.
        ::unlinkat(fd_, run_name(index).c_str(), 0);
        return true;
    } catch (const StateFileDamaged& damaged) {
        // Absence is the normal case for an unfinished temperature, so it gives no warning and
        // there is nothing to remove.
        if (std::string(damaged.what()) == "it is not there") return false;
        warn(record_name(index), index, damaged.what());
        ::unlinkat(fd_, record_name(index).c_str(), 0);
        return false;
    }
}

// The run file goes only after the record has been written. If the process stops in between, both
// files exist and has_record removes the run file; in the reverse order a stop could lose both.
void CheckpointFolder::keep_record(int index, const TemperatureResult& record) const {
    ByteWriter out;
    out.u64(fingerprint_);
    out.i32(index);
    out.f64(record.T);
    out.i32(record.L);
    write_run_results(out, record.results);
    const std::string name = record_name(index);
    write_state_file(fd_, name, shown(name), StateFileKind::temperature_record, out.bytes);
    ::unlinkat(fd_, run_name(index).c_str(), 0);
}

std::optional<RunState> CheckpointFolder::run_state(int index,
                                                    const std::string& snapshot_dir) const {
    const std::string name = run_name(index);
    try {
        const auto payload = read_state_file(fd_, name, StateFileKind::run_state);
        // No file means that the temperature has not stored a state, which is no reason for a
        // warning.
        if (!payload) return std::nullopt;
        ByteReader in(*payload);
        if (in.u64() != fingerprint_)
            throw StateFileDamaged("it belongs to a sweep of other settings");
        if (in.i32() != index) throw StateFileDamaged("it holds another temperature's state");
        // The number of snapshot files that keep_run_state expected to exist when it stored this
        // state; it is compared with the files found below.
        const std::int64_t snapshots = in.i64();
        RunState state = read_run_state(in);
        if (!in.at_end()) throw StateFileDamaged("it has bytes beyond its contents");
        if (state.L != settings_.L ||
            bits_of(state.T) != bits_of(settings_.temps[static_cast<std::size_t>(index)]))
            throw StateFileDamaged("it holds the state of another temperature or lattice");
        if (state.N_steps != measured_steps(settings_, index))
            throw StateFileDamaged("it holds the state of a run of another length");
        // The snapshot files of the steps already measured must all be there, as the run
        // will not write them again.
        std::int64_t found = 0;
        if (!snapshot_dir.empty() && state.progress.phase == RunProgress::Phase::measurement &&
            settings_.snapshot_interval >= 1) {
            // Visits the multiples of the interval below the number of measured steps: with 25
            // steps done and an interval of 10 it checks steps 0, 10 and 20, so `found` becomes 3.
            for (std::int64_t step = 0; step < state.progress.step;
                 step += settings_.snapshot_interval) {
                struct stat info {};
                const std::string file = snapshot_dir + "/step_" + std::to_string(step) + ".npy";
                if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                    throw StateFileDamaged("its snapshot file " + file + " is missing");
                ++found;
            }
        }
        // This also refuses a state stored without snapshots when the call now expects some, and
        // the reverse: with an empty snapshot_dir `found` stays 0, so a stored count of 3 does not
        // match.
        if (found != snapshots) throw StateFileDamaged("its snapshot files do not match it");
        return state;
    } catch (const StateFileDamaged& damaged) {
        warn(name, index, damaged.what());
        return std::nullopt;
    }
}

// run_state reads these fields back by position: fingerprint, index, snapshot count, then the
// state itself.
void CheckpointFolder::keep_run_state(int index, const RunState& state) const {
    ByteWriter out;
    out.u64(fingerprint_);
    out.i32(index);
    // The snapshot files written so far: those of the measured steps at the interval.
    std::int64_t snapshots = 0;
    // With 25 steps done and an interval of 10 the count is 24 / 10 + 1 = 3, for steps 0, 10 and
    // 20; with 30 done it is still 3, as step 30 has yet to be measured. Zero steps must be
    // excluded, since -1 / 10 truncates to 0 and would give 1. An interval below 1 must not reach
    // the division.
    if (settings_.save_all_configs && settings_.snapshot_interval >= 1 &&
        state.progress.phase == RunProgress::Phase::measurement && state.progress.step > 0)
        snapshots =
            (static_cast<std::int64_t>(state.progress.step) - 1) / settings_.snapshot_interval + 1;
    out.i64(snapshots);
    write_run_state(out, state);
    const std::string name = run_name(index);
    write_state_file(fd_, name, shown(name), StateFileKind::run_state, out.bytes);
}

// The first state is due one full interval after construction. The hook stores `this`, so the
// object must stay at its address while a run uses the hook, and the folder must outlive it.
TemperatureCheckpoints::TemperatureCheckpoints(const CheckpointFolder& folder, int index)
    : folder_(folder),
      index_(index),
      interval_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(folder.seconds()))),
      next_(std::chrono::steady_clock::now() + interval_),
      hook_{&TemperatureCheckpoints::due, &TemperatureCheckpoints::keep, this} {}

// A stopping run is due at once, whatever the clock says, so that its last state is stored.
bool TemperatureCheckpoints::due(void* self, bool stopping) {
    const auto& c = *static_cast<const TemperatureCheckpoints*>(self);
    return stopping || std::chrono::steady_clock::now() >= c.next_;
}

void TemperatureCheckpoints::keep(void* self, const RunState& state) {
    // If the write throws, next_ keeps its old value and the state stays due.
    auto& c = *static_cast<TemperatureCheckpoints*>(self);
    c.folder_.keep_run_state(c.index_, state);
    // From the end of this write, so that a slow disk does not make the run write all the
    // time.
    c.next_ = std::chrono::steady_clock::now() + c.interval_;
}

}  // namespace ferrosim

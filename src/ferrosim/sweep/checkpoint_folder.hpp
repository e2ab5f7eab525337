#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ferrosim/model/run_state.hpp"
#include "ferrosim/sweep/sweep_settings.hpp"
#include "ferrosim/sweep/temperature_worker.hpp"

namespace ferrosim {

// The checkpoint folder of one sweep call. It holds:
// - "sweep.state": the manifest, with the folder's identity (a random number chosen when
//   it was made), the hash of every setting that decides the records, and the temperatures;
// - "record-<index>.state": the record of a finished temperature (global index);
// - "run-<index>.state": the last state of a temperature that was running.
// Every record and run file carries the fingerprint of the manifest's settings and its own
// index and temperature, so a file of another sweep, renamed or copied in, is told apart.
// Files are opened inside the folder without following symbolic links.
class CheckpointFolder {
public:
    // Opens the folder (every process, after process 0 has prepared it). Throws
    // std::runtime_error when it cannot.
    CheckpointFolder(const std::string& path, const SweepSettings& settings);
    ~CheckpointFolder();
    CheckpointFolder(const CheckpointFolder&) = delete;
    CheckpointFolder& operator=(const CheckpointFolder&) = delete;

    // Process 0, before any work: makes the folder and its manifest, or checks the
    // manifest against `settings` (std::invalid_argument naming what differs); clears
    // temporary files left by a killed writer; returns the folder's identity. A manifest
    // that cannot be read is replaced, with a warning: every other file is checked by its
    // own fingerprint.
    std::uint64_t prepare_on_process_0();
    // Process 0, before any work, with snapshots on: removes the temporary snapshot files
    // that a killed writer left in the temperature directories of this sweep (no writer of
    // this call has started yet), so that the files equal those of a call left alone.
    void clear_snapshot_leftovers(const std::string& lattice_dir) const;
    // The identity in the manifest as this process sees it (0: none readable).
    std::uint64_t identity() const;

    // Whether the record of `index` is on disk, whole and of this sweep; warns (one line on
    // standard error) for one that is there but damaged or foreign, and removes it.
    bool has_record(int index) const;
    // The record of a finished temperature; throws when it is not (any longer) good.
    TemperatureResult record(int index) const;
    // Writes the record of a finished temperature, then removes its run file.
    void keep_record(int index, const TemperatureResult& record) const;

    // The last state of a temperature that was running, if a good one is there; warns for
    // one that is damaged, foreign or of other settings, or whose snapshot files are not all
    // there, and the temperature then starts again from its beginning.
    std::optional<RunState> run_state(int index, const std::string& snapshot_dir) const;
    void keep_run_state(int index, const RunState& state) const;

    const std::string& path() const { return path_; }
    double seconds() const { return seconds_; }

private:
    std::string shown(const std::string& name) const { return path_ + "/" + name; }
    void warn(const std::string& name, int index, const std::string& reason) const;

    std::string path_;
    int fd_ = -1;
    const SweepSettings& settings_;
    std::uint64_t fingerprint_;  // of the settings that decide the records
    double seconds_;
};

// The checkpoint hook of one running temperature: a state every `seconds` of wall time
// from the start of its run (the clock read at the run's interruption points only), and
// one when the run stops early.
class TemperatureCheckpoints {
public:
    TemperatureCheckpoints(const CheckpointFolder& folder, int index);
    const RunCheckpointHook* hook() const { return &hook_; }

private:
    static bool due(void* self, bool stopping);
    static void keep(void* self, const RunState& state);

    const CheckpointFolder& folder_;
    int index_;
    std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point next_;
    RunCheckpointHook hook_;
};

}  // namespace ferrosim

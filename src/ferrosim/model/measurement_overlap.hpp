#pragma once

namespace ferrosim {

// Whether a run measures its steps on a second thread, beside its next update
// (MeasurementThread). The results are the same to the bit either way; the setting only
// says whether the process has a core to spare for it.
enum class MeasurementOverlap {
    // A direct call: a second thread when the process may run more than one (OpenMP's
    // thread limit, which OMP_NUM_THREADS=1 or a binding to one core set to 1) and the
    // calling thread is not one of an OpenMP team.
    automatic,
    spare_core,  // the caller has an idle core for it (a sweep with idle threads)
    off,         // the caller's process has no core to spare
    always,      // at every side and step count; for tests and benchmarks
};

// Below this side a measured step costs a few tens of microseconds, and handing it to
// another thread and waking it costs more than the overlap saves.
constexpr int overlap_min_side = 128;

// Whether a run of N_steps measured steps on an L x L lattice starts a second thread.
bool overlaps_measurements(MeasurementOverlap setting, int L, int N_steps);

}  // namespace ferrosim

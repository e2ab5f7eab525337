/*
 * Decides whether a run gets a second measuring thread: some settings settle it outright, the
 * others leave it to side and step count.
 */
#include "ferrosim/model/measurement_overlap.hpp"

#include <omp.h>

namespace ferrosim {

bool overlaps_measurements(MeasurementOverlap setting, int L, int N_steps) {
    switch (setting) {
        case MeasurementOverlap::always: return N_steps >= 1;
        case MeasurementOverlap::off: return false;
        // The caller answers for the core, so OpenMP is not asked.
        case MeasurementOverlap::spare_core: break;
        case MeasurementOverlap::automatic:
            if (omp_in_parallel() || omp_get_max_threads() < 2) return false;
            break;
    }
    // One step has nothing to overlap with.
    return L >= overlap_min_side && N_steps >= 2;
}

}  // namespace ferrosim

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <fftw3.h>

#include "ferrosim/model/huge_page_buffer.hpp"

namespace ferrosim {

// Buffer, transform plans and binning tables of the spin correlation function of one
// L x L lattice, and the run-long sum of power spectra.
//
// The spins are real, so their spectrum is Hermitian: a real-input transform keeps only
// the L x (L/2 + 1) half of it, at a fraction of the cost of the complex transform. The
// correlation of a configuration is a linear function of its power spectrum (inverse
// transform, bin, divide), so the sum of the correlations of many configurations is that
// function of their summed power spectra: a run transforms forward once per step and
// backward once at its end.
//
// The transforms work in place on one buffer of L rows of L/2 + 1 complex values; as a
// real field, row y holds the L spins of row y followed by padding. Row y of the
// spectrum therefore lies in the memory of row y of the next step's field, so the pass
// that loads a step's spins first adds the previous step's power spectrum of that row
// into the sum: one pass over the buffer per step instead of two.
//
// The buffer and the spectrum sum come in huge pages from a few megabytes on (about
// L = 724 and 1024): the column passes of a transform stride through the whole buffer.
//
// Plans are made and destroyed inside the process-wide critical section fftw_plan_lock,
// because FFTW's planner is not thread-safe; executing them needs no lock.
class CorrelationWorkspace {
public:
    // The per-site phase tables of the smallest wave vectors (N entries each, site order):
    // the pass reads cos_x / sin_x at the columns of row 0 and cos_y / sin_y at the rows
    // of column 0, since each depends on one coordinate only.
    struct PhaseTables {
        const double* cos_x;
        const double* sin_x;
        const double* cos_y;
        const double* sin_y;
    };
    // Sums of one configuration, each accumulated from zero over the sites in order.
    struct SpinSums {
        std::int64_t spins = 0;
        double cos_x = 0.0, sin_x = 0.0, cos_y = 0.0, sin_y = 0.0;  // sum of s times the phase
    };

    CorrelationWorkspace() = default;  // holds nothing until allocate()
    ~CorrelationWorkspace();
    CorrelationWorkspace(const CorrelationWorkspace&) = delete;
    CorrelationWorkspace& operator=(const CorrelationWorkspace&) = delete;

    // Makes everything for side L (1 <= L <= 23170). The plans are made right after their
    // buffer and before the larger tables, with address space held back for FFTW's
    // planner, which aborts the process when its own allocations fail: a shortage of
    // memory shows as std::bad_alloc instead. On failure the workspace is left empty.
    void allocate(int L);

    // Plain (not connected) binned correlation of a configuration of N spins in site
    // order: L/2 + 1 values in [-1, 1]. A run's power-spectrum sum is kept.
    void correlation_of(const std::int8_t* spins, std::vector<double>& result);

    // The run sums. clear_power_sum() starts a run. Each step calls load_measured_spins(),
    // which also returns the configuration's sums, and then add_power_of_loaded(), which
    // transforms; the spectrum joins the sum during the next load or in
    // correlation_of_power_sum(), which gives, per bin, the sum over the added
    // configurations of their plain correlations.
    void clear_power_sum();
    SpinSums load_measured_spins(const std::int8_t* spins, const PhaseTables& phases);
    void add_power_of_loaded();
    void correlation_of_power_sum(std::vector<double>& result);

    // The run's power-spectrum sum with every added step in it, spectrum_size() values; the
    // sum then continues as before, to the bit. restore_power_sum() puts such a sum back.
    const double* settled_power_sum();
    void restore_power_sum(const std::vector<double>& sum);
    std::size_t spectrum_size() const { return spectrum_size_; }

    // Bytes held in the buffer and tables (plans not counted).
    std::size_t bytes() const;

private:
    int L_ = 0;
    int N_ = 0;
    int half_columns_ = 0;           // L/2 + 1 complex values per spectrum row
    std::size_t spectrum_size_ = 0;  // L * (L/2 + 1)
    HugePageBuffer buffer_memory_;
    HugePageBuffer power_sum_memory_;
    fftw_complex* buffer_ = nullptr;  // as reals, rows of 2 (L/2 + 1) doubles
    fftw_plan forward_ = nullptr;     // in place, real field to half spectrum
    fftw_plan backward_ = nullptr;    // in place, half spectrum to real field
    bool spectrum_pending_ = false;   // buffer_ holds a step's spectrum not yet in power_sum_
    double* power_sum_ = nullptr;     // per half-spectrum entry, over a run
    std::vector<std::uint16_t> displacement_bins_;  // per offset i*L + j; L/2 + 1 means dropped
    std::vector<double> bin_norms_;                 // displacements per bin times N
    std::vector<double> bin_sums_;                  // scratch of the binning pass

    double* field_row(int y) {
        return reinterpret_cast<double*>(buffer_) + static_cast<std::size_t>(y) * 2 * half_columns_;
    }
    void release() noexcept;
    void add_pending_spectrum();
    // Inverse transform of buffer_ in place, then the radial binning and normalisation.
    void bin_inverse_transform(std::vector<double>& result);
};

}  // namespace ferrosim

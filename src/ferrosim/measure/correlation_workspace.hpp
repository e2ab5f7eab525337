#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <fftw3.h>

namespace ferrosim {

// Buffers, transform plans and binning tables of the spin correlation function of one
// L x L lattice, and the run-long sum of power spectra.
//
// The spins are real, so their spectrum is Hermitian: a real-input transform keeps only
// the L x (L/2 + 1) half of it, at a fraction of the cost of the complex transform. The
// correlation of a configuration is a linear function of its power spectrum (inverse
// transform, bin, divide), so the sum of the correlations of many configurations is that
// function of their summed power spectra: a run transforms forward once per step and
// backward once at its end.
//
// Plans are made and destroyed inside the process-wide critical section fftw_plan_lock,
// because FFTW's planner is not thread-safe; executing them needs no lock.
class CorrelationWorkspace {
public:
    CorrelationWorkspace() = default;  // holds nothing until allocate()
    ~CorrelationWorkspace();
    CorrelationWorkspace(const CorrelationWorkspace&) = delete;
    CorrelationWorkspace& operator=(const CorrelationWorkspace&) = delete;

    // Makes everything for side L (1 <= L <= 23170). The plans are made right after their
    // two buffers and before the larger tables, so that a shortage of memory shows as
    // std::bad_alloc from an ordinary allocation rather than inside FFTW's planner, which
    // aborts the process when its own allocations fail. On failure the workspace is left
    // empty and std::bad_alloc is thrown.
    void allocate(int L);

    // The real field that the forward transform reads: N doubles in site order. The
    // inverse transforms overwrite it, so it is loaded anew before every forward one.
    double* field() { return field_; }

    // Plain (not connected) binned correlation of the configuration in field():
    // L/2 + 1 values in [-1, 1].
    void correlation_of_field(std::vector<double>& result);

    // Run sums: zero the power-spectrum sum, add the power spectrum of field() to it, and
    // give, per bin, the sum over the added configurations of their plain correlations.
    void clear_power_sum();
    void add_power_of_field();
    void correlation_of_power_sum(std::vector<double>& result);

    // The forward transform of field() alone, its result left unused: the irreducible
    // part of a measured step, for benchmarks.
    void transform_field() { fftw_execute(forward_); }

    // Bytes held in buffers and tables (plans not counted).
    std::size_t bytes() const;

private:
    int L_ = 0;
    int N_ = 0;
    std::size_t spectrum_size_ = 0;       // L * (L/2 + 1)
    double* field_ = nullptr;             // N doubles, fftw_malloc
    fftw_complex* spectrum_ = nullptr;    // L x (L/2 + 1), fftw_malloc
    fftw_plan forward_ = nullptr;         // field_ to spectrum_
    fftw_plan backward_ = nullptr;        // spectrum_ to field_ (destroys spectrum_)
    std::vector<double> power_sum_;       // per half-spectrum entry, over a run
    std::vector<std::uint16_t> displacement_bins_;  // per offset i*L + j; L/2 + 1 means dropped
    std::vector<double> bin_norms_;       // displacements per bin times N
    std::vector<double> bin_sums_;        // scratch of the binning pass

    void release() noexcept;
    // Inverse transform of spectrum_ into field_, then the radial binning and normalisation.
    void bin_inverse_transform(std::vector<double>& result);
};

}  // namespace ferrosim

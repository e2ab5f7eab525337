#include "ferrosim/measure/correlation_workspace.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace ferrosim {

namespace {

// Interleaved accumulator sets for the binning pass: consecutive displacements mostly
// share a bin, and one set would chain every addition on the one before it.
constexpr std::size_t accumulator_sets = 4;

// FFTW's planner aborts the process when one of its own allocations fails. Before the
// plans are made, this much address space is held (mapped without access, so no memory
// is committed) and handed back right before planning: if it cannot be held, the
// lattice fails with std::bad_alloc instead. Measured under address-space limits, the
// planner needs below 1 MiB for sides up to 4096, first call included.
std::size_t planner_headroom(int L) { return (std::size_t{16} << 20) + std::size_t{1024} * static_cast<std::size_t>(L); }

class AddressSpaceReserve {
public:
    explicit AddressSpaceReserve(std::size_t size) : size_(size) {
        void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        base_ = p;
    }
    ~AddressSpaceReserve() { release(); }
    AddressSpaceReserve(const AddressSpaceReserve&) = delete;
    AddressSpaceReserve& operator=(const AddressSpaceReserve&) = delete;
    void release() noexcept {
        if (base_ != nullptr) munmap(base_, size_);
        base_ = nullptr;
    }

private:
    void* base_ = nullptr;
    std::size_t size_;
};

}  // namespace

CorrelationWorkspace::~CorrelationWorkspace() { release(); }

void CorrelationWorkspace::release() noexcept {
#pragma omp critical(fftw_plan_lock)
    {
        if (forward_ != nullptr) fftw_destroy_plan(forward_);
        if (backward_ != nullptr) fftw_destroy_plan(backward_);
    }
    forward_ = nullptr;
    backward_ = nullptr;
    if (field_ != nullptr) fftw_free(field_);
    if (spectrum_ != nullptr) fftw_free(spectrum_);
    field_ = nullptr;
    spectrum_ = nullptr;
    power_sum_ = {};
    displacement_bins_ = {};
    bin_norms_ = {};
    bin_sums_ = {};
    L_ = N_ = 0;
    spectrum_size_ = 0;
}

void CorrelationWorkspace::allocate(int L) {
    release();
    const std::size_t n = static_cast<std::size_t>(L) * static_cast<std::size_t>(L);
    const std::size_t spectrum_size = static_cast<std::size_t>(L) * static_cast<std::size_t>(L / 2 + 1);
    try {
        AddressSpaceReserve headroom(planner_headroom(L));
        field_ = static_cast<double*>(fftw_malloc(sizeof(double) * n));
        spectrum_ = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * spectrum_size));
        if (field_ == nullptr || spectrum_ == nullptr) throw std::bad_alloc();
        // No exception may leave the critical section, so a failed plan is only
        // recorded here. FFTW_ESTIMATE plans are chosen without trial runs, so the same
        // side gets the same plan, and the same rounding, on every run and thread. The
        // headroom is handed back inside the section, so that other lattices' planning
        // cannot take it first.
#pragma omp critical(fftw_plan_lock)
        {
            headroom.release();
            forward_ = fftw_plan_dft_r2c_2d(L, L, field_, spectrum_, FFTW_ESTIMATE);
            backward_ = fftw_plan_dft_c2r_2d(L, L, spectrum_, field_, FFTW_ESTIMATE);
        }
        if (forward_ == nullptr || backward_ == nullptr) throw std::bad_alloc();

        // The bin of a displacement depends on L alone, so the square root and rounding
        // of each displacement are done once per lattice, not at every measurement.
        const int half = L / 2;
        const int dropped = half + 1;
        std::vector<std::int64_t> counts(static_cast<std::size_t>(half) + 2, 0);
        displacement_bins_.resize(n);
        for (int i = 0; i < L; ++i) {
            const int di = i <= half ? i : L - i;
            for (int j = 0; j < L; ++j) {
                const int dj = j <= half ? j : L - j;
                // A square root of an integer is never exactly halfway, so rounding is exact.
                const int r = static_cast<int>(std::round(std::sqrt(static_cast<double>(di * di + dj * dj))));
                const int bin = r <= half ? r : dropped;
                displacement_bins_[static_cast<std::size_t>(i) * L + j] = static_cast<std::uint16_t>(bin);
                ++counts[bin];
            }
        }
        bin_norms_.resize(static_cast<std::size_t>(half) + 1);
        for (int r = 0; r <= half; ++r)
            bin_norms_[r] = static_cast<double>(counts[r] * static_cast<std::int64_t>(n));
        bin_sums_.assign(accumulator_sets * (static_cast<std::size_t>(half) + 2), 0.0);
        power_sum_.assign(spectrum_size, 0.0);
    } catch (...) {
        release();
        throw std::bad_alloc();
    }
    L_ = L;
    N_ = static_cast<int>(n);
    spectrum_size_ = spectrum_size;
}

std::size_t CorrelationWorkspace::bytes() const {
    return sizeof(double) * static_cast<std::size_t>(N_) + sizeof(fftw_complex) * spectrum_size_ +
           sizeof(double) * power_sum_.size() + sizeof(std::uint16_t) * displacement_bins_.size() +
           sizeof(double) * (bin_norms_.size() + bin_sums_.size());
}

void CorrelationWorkspace::bin_inverse_transform(std::vector<double>& result) {
    // Unnormalised: entry i*L + j is N times the sum over sites x of s(x) s(x + d), d the
    // displacement of i rows and j columns, summed over every configuration whose power
    // spectrum went in.
    fftw_execute(backward_);
    const int half = L_ / 2;
    const std::size_t stride = static_cast<std::size_t>(half) + 2;
    std::fill(bin_sums_.begin(), bin_sums_.end(), 0.0);
    double* sums = bin_sums_.data();
    const std::uint16_t* bins = displacement_bins_.data();
    const double* values = field_;
    for (std::size_t k = 0; k < static_cast<std::size_t>(N_); ++k)
        sums[(k % accumulator_sets) * stride + bins[k]] += values[k];
    result.assign(static_cast<std::size_t>(half) + 1, 0.0);
    for (int r = 0; r <= half; ++r) {
        double total = 0.0;
        for (std::size_t set = 0; set < accumulator_sets; ++set) total += sums[set * stride + r];
        // The transform pair multiplies by N; the bin mean divides by its count times N.
        if (bin_norms_[r] > 0.0) result[r] = total / N_ / bin_norms_[r];
    }
}

void CorrelationWorkspace::correlation_of_field(std::vector<double>& result) {
    fftw_execute(forward_);
    for (std::size_t k = 0; k < spectrum_size_; ++k) {
        const double re = spectrum_[k][0], im = spectrum_[k][1];
        spectrum_[k][0] = re * re + im * im;
        spectrum_[k][1] = 0.0;
    }
    bin_inverse_transform(result);
}

void CorrelationWorkspace::clear_power_sum() { std::fill(power_sum_.begin(), power_sum_.end(), 0.0); }

void CorrelationWorkspace::add_power_of_field() {
    fftw_execute(forward_);
    double* sum = power_sum_.data();
    const fftw_complex* spectrum = spectrum_;
    for (std::size_t k = 0; k < spectrum_size_; ++k) {
        const double re = spectrum[k][0], im = spectrum[k][1];
        sum[k] += re * re + im * im;
    }
}

void CorrelationWorkspace::correlation_of_power_sum(std::vector<double>& result) {
    for (std::size_t k = 0; k < spectrum_size_; ++k) {
        spectrum_[k][0] = power_sum_[k];
        spectrum_[k][1] = 0.0;
    }
    bin_inverse_transform(result);
}

}  // namespace ferrosim

#include "ferrosim/model/correlation_workspace.hpp"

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
std::size_t planner_headroom(int L) {
    return (std::size_t{16} << 20) + std::size_t{1024} * static_cast<std::size_t>(L);
}

class AddressSpaceReserve {
public:
    explicit AddressSpaceReserve(std::size_t size) : size_(size) {
        void* p =
            mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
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
    buffer_memory_.release();
    buffer_ = nullptr;
    power_sum_memory_.release();
    power_sum_ = nullptr;
    displacement_bins_ = {};
    bin_norms_ = {};
    bin_sums_ = {};
    L_ = N_ = half_columns_ = 0;
    spectrum_size_ = 0;
    spectrum_pending_ = false;
}

void CorrelationWorkspace::allocate(int L) {
    release();
    const std::size_t n = static_cast<std::size_t>(L) * static_cast<std::size_t>(L);
    const int half_columns = L / 2 + 1;
    const std::size_t spectrum_size =
        static_cast<std::size_t>(L) * static_cast<std::size_t>(half_columns);
    try {
        AddressSpaceReserve headroom(planner_headroom(L));
        buffer_ = buffer_memory_.reserve_for<fftw_complex>(spectrum_size);
        double* field = reinterpret_cast<double*>(buffer_);
        // No exception may leave the critical section, so a failed plan is only
        // recorded here. FFTW_ESTIMATE plans are chosen without trial runs, so the same
        // side gets the same plan, and the same rounding, on every run and thread. The
        // headroom is handed back inside the section, so that other lattices' planning
        // cannot take it first.
#pragma omp critical(fftw_plan_lock)
        {
            headroom.release();
            forward_ = fftw_plan_dft_r2c_2d(L, L, field, buffer_, FFTW_ESTIMATE);
            backward_ = fftw_plan_dft_c2r_2d(L, L, buffer_, field, FFTW_ESTIMATE);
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
                const int r =
                    static_cast<int>(std::round(std::sqrt(static_cast<double>(di * di + dj * dj))));
                const int bin = r <= half ? r : dropped;
                displacement_bins_[static_cast<std::size_t>(i) * L + j] =
                    static_cast<std::uint16_t>(bin);
                ++counts[bin];
            }
        }
        bin_norms_.resize(static_cast<std::size_t>(half) + 1);
        for (int r = 0; r <= half; ++r)
            bin_norms_[r] = static_cast<double>(counts[r] * static_cast<std::int64_t>(n));
        bin_sums_.assign(accumulator_sets * (static_cast<std::size_t>(half) + 2), 0.0);
        power_sum_ = power_sum_memory_.reserve_for<double>(spectrum_size);
        std::fill(power_sum_, power_sum_ + spectrum_size, 0.0);
    } catch (...) {
        release();
        throw std::bad_alloc();
    }
    L_ = L;
    N_ = static_cast<int>(n);
    half_columns_ = half_columns;
    spectrum_size_ = spectrum_size;
}

std::size_t CorrelationWorkspace::bytes() const {
    return buffer_memory_.size() + power_sum_memory_.size() +
           sizeof(std::uint16_t) * displacement_bins_.size() +
           sizeof(double) * (bin_norms_.size() + bin_sums_.size());
}

void CorrelationWorkspace::bin_inverse_transform(std::vector<double>& result) {
    // Unnormalised: at row i, column j, N times the sum over sites x of s(x) s(x + d), d
    // the displacement of i rows and j columns, summed over every configuration whose
    // power spectrum went in.
    fftw_execute(backward_);
    const int half = L_ / 2;
    const std::size_t stride = static_cast<std::size_t>(half) + 2;
    std::fill(bin_sums_.begin(), bin_sums_.end(), 0.0);
    double* sums = bin_sums_.data();
    for (int i = 0; i < L_; ++i) {
        const double* values = field_row(i);
        const std::uint16_t* bins = displacement_bins_.data() + static_cast<std::size_t>(i) * L_;
        const std::size_t first = static_cast<std::size_t>(i) * L_;
        for (int j = 0; j < L_; ++j)
            sums[((first + j) % accumulator_sets) * stride + bins[j]] += values[j];
    }
    result.assign(static_cast<std::size_t>(half) + 1, 0.0);
    for (int r = 0; r <= half; ++r) {
        double total = 0.0;
        for (std::size_t set = 0; set < accumulator_sets; ++set) total += sums[set * stride + r];
        // The transform pair multiplies by N; the bin mean divides by its count times N.
        if (bin_norms_[r] > 0.0) result[r] = total / N_ / bin_norms_[r];
    }
}

void CorrelationWorkspace::add_pending_spectrum() {
    if (!spectrum_pending_) return;
    double* sum = power_sum_;
    for (std::size_t k = 0; k < spectrum_size_; ++k) {
        const double re = buffer_[k][0], im = buffer_[k][1];
        sum[k] += re * re + im * im;
    }
    spectrum_pending_ = false;
}

void CorrelationWorkspace::correlation_of(const std::int8_t* spins, std::vector<double>& result) {
    add_pending_spectrum();
    for (int y = 0; y < L_; ++y) {
        double* field = field_row(y);
        const std::int8_t* row = spins + static_cast<std::size_t>(y) * L_;
        for (int x = 0; x < L_; ++x) field[x] = static_cast<double>(row[x]);
    }
    fftw_execute(forward_);
    for (std::size_t k = 0; k < spectrum_size_; ++k) {
        const double re = buffer_[k][0], im = buffer_[k][1];
        buffer_[k][0] = re * re + im * im;
        buffer_[k][1] = 0.0;
    }
    bin_inverse_transform(result);
}

void CorrelationWorkspace::clear_power_sum() {
    std::fill(power_sum_, power_sum_ + spectrum_size_, 0.0);
    spectrum_pending_ = false;
}

CorrelationWorkspace::SpinSums CorrelationWorkspace::load_measured_spins(
    const std::int8_t* spins, const PhaseTables& phases) {
    const int L = L_;
    const int H = half_columns_;
    const bool pending = spectrum_pending_;
    std::int64_t spin_sum = 0;
    double cx = 0.0, sx = 0.0, cy = 0.0, sy = 0.0;
    for (int y = 0; y < L; ++y) {
        const double cos_y = phases.cos_y[static_cast<std::size_t>(y) * L];
        const double sin_y = phases.sin_y[static_cast<std::size_t>(y) * L];
        const std::int8_t* row = spins + static_cast<std::size_t>(y) * L;
        double* field = field_row(y);
        const fftw_complex* spectrum =
            buffer_ + static_cast<std::size_t>(y) * H;  // the same memory
        double* sum = power_sum_ + static_cast<std::size_t>(y) * H;
        // The structure-factor sums are four chains of dependent additions, each in site
        // order so that they round as written; the other work of the pass fits in
        // between them.
        const auto load_site = [&](int x) {
            const int spin = row[x];
            const double s = static_cast<double>(spin);
            spin_sum += spin;
            cx += s * phases.cos_x[x];
            sx += s * phases.sin_x[x];
            cy += s * cos_y;
            sy += s * sin_y;
            field[x] = s;
        };
        int x = 0;
        if (pending) {
            // Spectrum entry j occupies field values 2j and 2j + 1, which are written at
            // x = 2j and 2j + 1, never before x = j, where the entry is read. H <= L.
            for (; x < H; ++x) {
                const double re = spectrum[x][0], im = spectrum[x][1];
                sum[x] += re * re + im * im;
                load_site(x);
            }
        }
        for (; x < L; ++x) load_site(x);
    }
    spectrum_pending_ = false;
    SpinSums sums;
    sums.spins = spin_sum;
    sums.cos_x = cx;
    sums.sin_x = sx;
    sums.cos_y = cy;
    sums.sin_y = sy;
    return sums;
}

void CorrelationWorkspace::add_power_of_loaded() {
    fftw_execute(forward_);
    spectrum_pending_ = true;
}

void CorrelationWorkspace::correlation_of_power_sum(std::vector<double>& result) {
    add_pending_spectrum();
    for (std::size_t k = 0; k < spectrum_size_; ++k) {
        buffer_[k][0] = power_sum_[k];
        buffer_[k][1] = 0.0;
    }
    bin_inverse_transform(result);
}

const double* CorrelationWorkspace::settled_power_sum() {
    // The pending spectrum joins the sum by the same additions as in the next load.
    add_pending_spectrum();
    return power_sum_;
}

void CorrelationWorkspace::restore_power_sum(const std::vector<double>& sum) {
    std::copy(sum.begin(), sum.begin() + static_cast<std::ptrdiff_t>(spectrum_size_), power_sum_);
    spectrum_pending_ = false;
}

}  // namespace ferrosim

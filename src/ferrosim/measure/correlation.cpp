#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ferrosim/model/ising2d.hpp"

namespace ferrosim {

namespace {

// Interleaved accumulator sets for the binning pass: consecutive displacements mostly
// share a bin, and one set would chain every addition on the one before it.
constexpr int accumulator_sets = 4;

}  // namespace

// The bin of a displacement depends on L alone, so the square root and rounding of each
// of the N displacements are done once per object, not at every measurement.
void Ising2D::ensure_displacement_bins() {
    if (!displacement_bins_.empty()) return;
    const int half = L / 2;
    const int dropped = half + 1;
    std::vector<std::int64_t> counts(static_cast<std::size_t>(half) + 2, 0);
    displacement_bins_.resize(static_cast<std::size_t>(N));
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
    for (int r = 0; r <= half; ++r) bin_norms_[r] = static_cast<double>(counts[r] * static_cast<std::int64_t>(N));
    bin_sums_.assign(2 * accumulator_sets * (static_cast<std::size_t>(half) + 2), 0.0);
}

// fft_in holds configuration a in its real parts and, when `second` is given, b in its
// imaginary parts. One forward and one backward transform then serve both: with
// Z = DFT(a + i b), the transforms of the real fields are A(k) = (Z(k) + conj Z(-k)) / 2
// and B(k) = (Z(k) - conj Z(-k)) / 2i, their power spectra |A|^2 and |B|^2 are real and
// even, so the inverse transform of |A|^2 + i |B|^2 carries the correlation of a in its
// real parts and that of b in its imaginary parts.
void Ising2D::correlate_loaded(std::vector<double>& first, std::vector<double>* second) {
    ensure_displacement_bins();
    fftw_execute(plan_forward);
    if (second == nullptr) {
        for (int k = 0; k < N; ++k) {
            const double re = fft_out[k][0], im = fft_out[k][1];
            fft_in[k][0] = re * re + im * im;
            fft_in[k][1] = 0.0;
        }
    } else {
        for (int i = 0; i < L; ++i) {
            const fftw_complex* row = fft_out + static_cast<std::size_t>(i) * L;
            const fftw_complex* mirror_row = fft_out + static_cast<std::size_t>((L - i) % L) * L;
            fftw_complex* in = fft_in + static_cast<std::size_t>(i) * L;
            for (int j = 0; j < L; ++j) {
                const int mj = j == 0 ? 0 : L - j;
                const double zr = row[j][0], zi = row[j][1];
                const double wr = mirror_row[mj][0], wi = mirror_row[mj][1];
                const double ar = zr + wr, ai = zi - wi;
                const double br = zr - wr, bi = zi + wi;
                in[j][0] = (ar * ar + ai * ai) * 0.25;
                in[j][1] = (br * br + bi * bi) * 0.25;
            }
        }
    }
    fftw_execute(plan_backward);

    const int half = L / 2;
    const std::size_t stride = static_cast<std::size_t>(half) + 2;
    double* sums_a = bin_sums_.data();
    double* sums_b = sums_a + accumulator_sets * stride;
    std::fill(bin_sums_.begin(), bin_sums_.end(), 0.0);
    const std::uint16_t* bins = displacement_bins_.data();
    if (second == nullptr) {
        for (int k = 0; k < N; ++k) sums_a[(k % accumulator_sets) * stride + bins[k]] += fft_out[k][0];
    } else {
        for (int k = 0; k < N; ++k) {
            const std::size_t slot = (k % accumulator_sets) * stride + bins[k];
            sums_a[slot] += fft_out[k][0];
            sums_b[slot] += fft_out[k][1];
        }
    }
    const auto normalise = [&](const double* sums, std::vector<double>& result) {
        result.assign(static_cast<std::size_t>(half) + 1, 0.0);
        for (int r = 0; r <= half; ++r) {
            double total = 0.0;
            for (int set = 0; set < accumulator_sets; ++set) total += sums[set * stride + r];
            // The transform pair multiplies by N; the bin mean divides by its count times N.
            if (bin_norms_[r] > 0.0) result[r] = total / N / bin_norms_[r];
        }
    };
    normalise(sums_a, first);
    if (second != nullptr) normalise(sums_b, *second);
}

std::vector<double> Ising2D::compute_correlation() {
    for (int k = 0; k < N; ++k) {
        fft_in[k][0] = static_cast<double>(spins[k]);
        fft_in[k][1] = 0.0;
    }
    std::vector<double> result;
    correlate_loaded(result, nullptr);
    return result;
}

}  // namespace ferrosim

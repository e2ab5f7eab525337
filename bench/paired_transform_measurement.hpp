/*
 * Accumulates the observables of a run one configuration at a time and writes their averages into
 * the model's results at the end. The constructor sorts the L x L displacements into distance
 * bins. Each measure call adds its scalar sums at once but only stores the spins in the transform
 * input; every second call has correlate work on the stored pair. finish comes last, because it
 * first transforms a configuration left without a partner and then divides the sums by the step
 * count.
 */
#pragma once

// The measurement step as the runs made it before the correlation function moved to
// summed power spectra, kept here only as the benchmark's point of comparison: complex
// L x L transforms, two consecutive configurations sharing one forward and one backward
// transform (the first in the real parts, the second in the imaginary parts), and the
// per-step correlation vectors summed over the run. The other sums are formed as the
// runs form them, so its results equal theirs (the correlation function to rounding).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fftw3.h>

#include "../tests/cpp/literal_reference.hpp"
#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/math_constants.hpp"

namespace bench {

class PairedTransformMeasurement {
public:
    explicit PairedTransformMeasurement(ferrosim::Ising2D& model)
        : model_(model), fft_(model.L), sums_(static_cast<std::size_t>(model.L / 2 + 1), 0.0) {
        const int L = model.L, half = L / 2;
        std::vector<std::int64_t> counts(static_cast<std::size_t>(half) + 2, 0);
        bins_.resize(static_cast<std::size_t>(model.N));
        for (int i = 0; i < L; ++i) {
            // Displacements are periodic and taken the shorter way round: for L = 4, i = 3 gives
            // di = 1, and with j = 2 the distance sqrt(5) = 2.24 rounds to 2.
            const int di = i <= half ? i : L - i;
            for (int j = 0; j < L; ++j) {
                const int dj = j <= half ? j : L - j;
                const int r =
                    static_cast<int>(std::round(std::sqrt(static_cast<double>(di * di + dj * dj))));
                // Distances beyond half share the overflow bin half + 1, so correlate can add
                // every site without a branch; that bin is never read back. For L = 4, (2, 2)
                // gives 2.83, rounded to 3, which is the overflow bin.
                const int bin = r <= half ? r : half + 1;
                bins_[static_cast<std::size_t>(i) * L + j] = static_cast<std::uint16_t>(bin);
                ++counts[bin];
            }
        }
        norms_.resize(static_cast<std::size_t>(half) + 1);
        // Bin r collects counts[r] displacements from each of N starting sites. The product is
        // formed in 64 bits because it can exceed an int on large lattices.
        for (int r = 0; r <= half; ++r)
            norms_[r] = static_cast<double>(counts[r] * static_cast<std::int64_t>(model.N));
        bin_sums_.assign(2 * sets * (static_cast<std::size_t>(half) + 2), 0.0);
    }

    void measure() {
        ferrosim::Ising2D& model = model_;
        const int L = model.L;
        const double* cos_x = model.cos_x.data();
        const double* sin_x = model.sin_x.data();
        const int part = waiting_ ? 1 : 0;
        std::int64_t spin_sum = 0;
        double cx = 0.0, sx = 0.0, cy = 0.0, sy = 0.0;
        for (int y = 0; y < L; ++y) {
            // cos_y and sin_y are indexed by site, so the row's first site supplies the factor for
            // the whole row.
            const double cos_y = model.cos_y[static_cast<std::size_t>(y) * L];
            const double sin_y = model.sin_y[static_cast<std::size_t>(y) * L];
            const std::int8_t* row = model.spins.data() + static_cast<std::size_t>(y) * L;
            fftw_complex* in = fft_.in + static_cast<std::size_t>(y) * L;
            for (int x = 0; x < L; ++x) {
                const int spin = row[x];
                const double s = static_cast<double>(spin);
                spin_sum += spin;
                cx += s * cos_x[x];
                sx += s * sin_x[x];
                cy += s * cos_y;
                sy += s * sin_y;
                in[x][part] = s;
                // The buffer still holds the spectra of the previous pair; without this, a last
                // configuration with no partner would be transformed together with them.
                if (part == 0) in[x][1] = 0.0;
            }
        }
        const double m = static_cast<double>(spin_sum) / static_cast<double>(model.N);
        const double E = model.energy;
        const double abs_m = std::fabs(m);
        sum_E_ += E;
        sum_abs_m_ += abs_m;
        sum_m2_ += m * m;
        sum_m4_ += abs_m * abs_m * abs_m * abs_m;
        sum_E2_ += E * E;
        sum_E4_ += E * E * E * E;
        const double n_sites = static_cast<double>(model.N);
        sum_S_ += 0.5 * ((cx * cx + sx * sx) / n_sites + (cy * cy + sy * sy) / n_sites);
        if (waiting_) {
            correlate(true);
            waiting_ = false;
        } else {
            waiting_ = true;
        }
    }

    void finish(double T, int N_steps) {
        if (waiting_) {
            correlate(false);
            waiting_ = false;
        }
        ferrosim::RunResults& m = model_.results;
        // N_steps must equal the number of measure calls, since every sum is divided by it.
        const double n = N_steps, n_sites = model_.N, side = model_.L;
        m.mean_abs_mag = sum_abs_m_ / n;
        m.mean_m2 = sum_m2_ / n;
        m.mean_m4 = sum_m4_ / n;
        m.mean_E = sum_E_ / n;
        m.mean_E2 = sum_E2_ / n;
        m.mean_E4 = sum_E4_ / n;
        m.binder = 1.0 - m.mean_m4 / ((3.0 * m.mean_m2) * m.mean_m2);
        m.susceptibility = (n_sites / T) * (m.mean_m2 - m.mean_abs_mag * m.mean_abs_mag);
        m.specific_heat = (1.0 / ((n_sites * T) * T)) * (m.mean_E2 - m.mean_E * m.mean_E);
        const double mean_S = sum_S_ / n;
        const double q = (m.mean_m2 * n_sites) / mean_S - 1.0;
        const double s = std::sin(ferrosim::pi / side);
        // A mean_S of 0 makes q infinite or NaN; the two tests turn that, and a negative q, into a
        // length of 0.
        m.correlation_length = (q > 0.0 && mean_S > 1e-12) ? (1.0 / (s + s)) * std::sqrt(q) : 0.0;
        m.correlation_function.assign(sums_.size(), 0.0);
        for (std::size_t r = 0; r < sums_.size(); ++r)
            m.correlation_function[r] = sums_[r] / n - m.mean_abs_mag * m.mean_abs_mag;
    }

private:
    static constexpr std::size_t sets = 4;
    // Must outlive this object and keep its L and N, which fix the bins and buffer sizes.
    ferrosim::Ising2D& model_;
    literal::ComplexTransforms fft_;
    std::vector<double> sums_;
    std::vector<std::uint16_t> bins_;
    std::vector<double> norms_;
    std::vector<double> bin_sums_;
    // Nothing resets these sums, so one object serves one run.
    double sum_abs_m_ = 0, sum_m2_ = 0, sum_m4_ = 0, sum_E_ = 0, sum_E2_ = 0, sum_E4_ = 0,
           sum_S_ = 0;
    bool waiting_ = false;

    // With Z = DFT(a + i b), the power spectra of a and b are |Z(k) + conj Z(-k)|^2 / 4
    // and |Z(k) - conj Z(-k)|^2 / 4; both are real and even, so one backward transform of
    // |A|^2 + i |B|^2 carries both correlations.
    void correlate(bool pair) {
        const int L = model_.L, N = model_.N, half = L / 2;
        fftw_execute(fft_.forward);
        if (!pair) {
            for (int k = 0; k < N; ++k) {
                const double re = fft_.out[k][0], im = fft_.out[k][1];
                fft_.in[k][0] = re * re + im * im;
                fft_.in[k][1] = 0.0;
            }
        } else {
            for (int i = 0; i < L; ++i) {
                const fftw_complex* row = fft_.out + static_cast<std::size_t>(i) * L;
                // The row of -k modulo L: for L = 4, row 1 pairs with row 3, while row 0 is its
                // own mirror.
                const fftw_complex* mirror = fft_.out + static_cast<std::size_t>((L - i) % L) * L;
                fftw_complex* in = fft_.in + static_cast<std::size_t>(i) * L;
                for (int j = 0; j < L; ++j) {
                    const int mj = j == 0 ? 0 : L - j;
                    const double zr = row[j][0], zi = row[j][1], wr = mirror[mj][0],
                                 wi = mirror[mj][1];
                    // These are twice the real and imaginary parts of the two separate transforms,
                    // hence the factor 0.25 on the squares.
                    const double ar = zr + wr, ai = zi - wi, br = zr - wr, bi = zi + wi;
                    in[j][0] = (ar * ar + ai * ai) * 0.25;
                    in[j][1] = (br * br + bi * bi) * 0.25;
                }
            }
        }
        fftw_execute(fft_.backward);
        const std::size_t stride = static_cast<std::size_t>(half) + 2;
        double* a = bin_sums_.data();
        double* b = a + sets * stride;
        std::fill(bin_sums_.begin(), bin_sums_.end(), 0.0);
        for (int k = 0; k < N; ++k) {
            // Neighbouring sites often share a bin; spreading them over the sets keeps consecutive
            // additions from waiting on each other. For L = 4 the stride is 4, and k = 7 (row 1,
            // column 3, bin 1) goes to slot 3 * 4 + 1 = 13.
            const std::size_t slot = (k % sets) * stride + bins_[k];
            a[slot] += fft_.out[k][0];
            if (pair) b[slot] += fft_.out[k][1];
        }
        for (int part = 0; part < (pair ? 2 : 1); ++part) {
            const double* sums = part == 0 ? a : b;
            for (int r = 0; r <= half; ++r) {
                double total = 0.0;
                for (std::size_t set = 0; set < sets; ++set) total += sums[set * stride + r];
                // FFTW leaves a forward and backward pass scaled by N, which the first division
                // removes; the second averages over the site pairs. At r = 0, spins of +1 and -1
                // give total = N * N, so the step adds exactly 1.
                if (norms_[r] > 0.0) sums_[r] += total / N / norms_[r];
            }
        }
    }
};

}  // namespace bench

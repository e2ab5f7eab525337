#include <cmath>
#include <cstdint>
#include <vector>

#include "ferrosim/model/ising2d.hpp"

namespace ferrosim {

std::vector<double> Ising2D::compute_correlation() {
    for (int k = 0; k < N; ++k) {
        fft_in[k][0] = static_cast<double>(spins[k]);
        fft_in[k][1] = 0.0;
    }
    fftw_execute(plan_forward);
    for (int k = 0; k < N; ++k) {
        const double re = fft_out[k][0];
        const double im = fft_out[k][1];
        fft_in[k][0] = re * re + im * im;
        fft_in[k][1] = 0.0;
    }
    // The inverse transform of the power spectrum: N times the summed products of spins
    // at each displacement.
    fftw_execute(plan_backward);

    const int half = L / 2;
    std::vector<double> result(half + 1, 0.0);
    std::vector<std::int64_t> counts(half + 1, 0);
    for (int i = 0; i < L; ++i) {
        const int di = i <= half ? i : L - i;
        for (int j = 0; j < L; ++j) {
            const int dj = j <= half ? j : L - j;
            const int r = static_cast<int>(std::round(std::sqrt(static_cast<double>(di * di + dj * dj))));
            if (r <= half) {
                result[r] += fft_out[i * L + j][0] / N;
                ++counts[r];
            }
        }
    }
    for (int r = 0; r <= half; ++r) {
        if (counts[r] > 0) result[r] /= static_cast<double>(counts[r] * static_cast<std::int64_t>(N));
    }
    return result;
}

}  // namespace ferrosim

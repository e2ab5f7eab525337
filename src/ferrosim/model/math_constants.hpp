#pragma once

namespace ferrosim {

// pi rounded to the nearest double. Doubling is exact in binary, so two_pi is the double
// nearest to 2 pi as well.
constexpr double pi = 3.141592653589793;
constexpr double two_pi = 2.0 * pi;

}  // namespace ferrosim

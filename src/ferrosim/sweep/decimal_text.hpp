#pragma once

#include <string>

namespace ferrosim {

// x in fixed-point notation with exactly three digits after a '.', rounded to nearest
// (2.269185 -> "2.269", 10 -> "10.000", -1 -> "-1.000"). Directory names are built from it,
// so it must not follow LC_NUMERIC: a caller that switched to a comma locale still gets '.'.
std::string fixed_three_decimals(double x);

// The shortest text that reads back as x, also with '.' whatever the locale; for messages.
std::string shortest_decimal(double x);

// An integer in decimal digits (std::to_string follows no locale), for names and messages.
inline std::string text_of(int number) { return std::to_string(number); }

}  // namespace ferrosim

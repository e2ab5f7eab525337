#include "ferrosim/sweep/decimal_text.hpp"

#include <charconv>
#include <system_error>

namespace ferrosim {

std::string fixed_three_decimals(double x) {
    // to_chars never consults the locale, unlike printf and iostreams. The largest double
    // has 309 integer digits; sign, point and three decimals make 314 characters.
    char buffer[320];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, 3);
    if (result.ec != std::errc()) return std::string();  // unreachable with this buffer size
    return std::string(buffer, result.ptr);
}

std::string shortest_decimal(double x) {
    char buffer[32];  // enough for any double in its shortest form
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
    if (result.ec != std::errc()) return std::string();
    return std::string(buffer, result.ptr);
}

}  // namespace ferrosim

#include "ferrosim/progress/format_duration.hpp"

#include <iomanip>

namespace ferrosim {

void format_duration(std::ostream& out, std::int64_t ns) {
    constexpr std::int64_t second = 1'000'000'000;
    constexpr std::int64_t minute = 60 * second;
    constexpr std::int64_t hour = 60 * minute;
    constexpr std::int64_t day = 24 * hour;

    // Decimal and right-aligned whatever the caller left on the stream; both the flags and
    // the fill go back afterwards.
    const char old_fill = out.fill('0');
    const std::ios_base::fmtflags old_flags = out.flags();
    out.setf(std::ios_base::dec, std::ios_base::basefield);
    out.setf(std::ios_base::right, std::ios_base::adjustfield);
    out.unsetf(std::ios_base::showpos);

    if (ns >= day) {
        out << std::setw(2) << ns / day << "d:";
        ns %= day;
    }
    if (ns >= hour) out << std::setw(2) << ns / hour << "h:";
    out << std::setw(2) << (ns % hour) / minute << "m:";
    out << std::setw(2) << (ns % hour % minute) / second << "s";

    out.flags(old_flags);
    out.fill(old_fill);
}

}  // namespace ferrosim

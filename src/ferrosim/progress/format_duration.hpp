#pragma once

#include <cstdint>
#include <ostream>

namespace ferrosim {

// Writes a duration of `ns` nanoseconds as "[DDd:][HHh:]MMm:SSs", every number zero-filled
// to at least two digits: 65 s is "01m:05s", 3725 s "01h:02m:05s", one day and five minutes
// "01d:05m:00s" (a zero hour is left out), 100 days "100d:00m:00s". Fractions of a second
// are dropped. The call leaves the stream's formatting as it found it.
void format_duration(std::ostream& out, std::int64_t ns);

}  // namespace ferrosim

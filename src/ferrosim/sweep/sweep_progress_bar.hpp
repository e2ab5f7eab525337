#pragma once

#include <cstdint>

namespace ferrosim {

class ConsoleProgressBar;

// Gives process 0's bar the look of a sweep's progress line: 50 cells of "=" with a ">"
// head between brackets, "Running simulations..." after it, bold yellow on a terminal,
// elapsed and remaining times, and `total` (the temperatures of the whole job) as its end.
void configure_sweep_bar(ConsoleProgressBar& bar, std::uint64_t total);

}  // namespace ferrosim

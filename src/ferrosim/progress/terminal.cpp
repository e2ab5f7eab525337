#include "ferrosim/progress/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>

namespace ferrosim {

bool colours_enabled(const std::ostream& out) {
    // Identity, not type: only the standard streams are known to end at these descriptors.
    if (&out == &std::cout) return isatty(STDOUT_FILENO) == 1;
    if (&out == &std::cerr || &out == &std::clog) return isatty(STDERR_FILENO) == 1;
    return false;
}

int terminal_columns() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace ferrosim

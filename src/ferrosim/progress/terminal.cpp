#include "ferrosim/progress/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace ferrosim {

namespace {

// The common conventions for asking a program for plain text on a terminal: NO_COLOR set to
// anything but the empty text, or a terminal that declares itself unable to do more than
// print (TERM=dumb, as editors' shells and some batch systems set it).
bool plain_text_requested() {
    const char* no_colour = std::getenv("NO_COLOR");
    if (no_colour != nullptr && no_colour[0] != '\0') return true;
    const char* term = std::getenv("TERM");
    return term != nullptr && std::strcmp(term, "dumb") == 0;
}

}  // namespace

bool colours_enabled(const std::ostream& out) {
    if (plain_text_requested()) return false;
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

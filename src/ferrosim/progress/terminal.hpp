#pragma once

#include <optional>
#include <ostream>

namespace ferrosim {

// Whether escape sequences may be written to `out`: it is std::cout and standard output is a
// terminal, or it is std::cerr or std::clog and standard error is a terminal. Any other
// stream, a string stream or a file stream included, gets plain text, and so does every
// stream when the environment asks for it: NO_COLOR set and not empty, or TERM=dumb (read
// at each call). MPI launchers give each process a pseudo-terminal even when their own
// output goes to a file, so this is how a job's log is kept plain.
bool colours_enabled(const std::ostream& out);

// What file descriptor 1 refers to (device and inode), or nothing when it is closed.
struct FileIdentity {
    unsigned long long device;
    unsigned long long inode;
};
bool operator==(const FileIdentity& a, const FileIdentity& b);
std::optional<FileIdentity> standard_output_identity();

// Columns of the terminal on file descriptor 1 (the TIOCGWINSZ window size), or 0 when file
// descriptor 1 is not a terminal or the query fails.
int terminal_columns();

}  // namespace ferrosim

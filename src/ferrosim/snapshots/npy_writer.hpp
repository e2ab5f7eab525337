#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ferrosim {

// The NPY 1.0 preamble and header of a C-ordered rows x cols array of 32-bit signed
// integers in the host's byte order: magic, version, header length, the header text
// padded with spaces to a 16-byte boundary and ended by a newline.
std::string npy_int32_header(int rows, int cols);

// Writes header and data to `path`, replacing any existing file or symbolic link there.
// The data goes to a hidden file in the same directory first, renamed to `path` once it
// is complete, so that `path` never holds a partial file. Throws std::runtime_error
// naming the path and the system's reason when the file cannot be created, written
// completely, closed or renamed; the hidden file is removed then and an existing file at
// `path` stays as it was. A process killed while writing may leave the hidden file
// (".<name>.<process id>-<count>.tmp") behind, never a partial file under the name. The
// file never takes descriptor 0, 1 or 2, even when the program has closed those.
void write_npy_int32(const std::string& path, const std::int32_t* data, int rows, int cols);

}  // namespace ferrosim

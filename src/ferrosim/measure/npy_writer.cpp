/*
 * Writes a matrix of 32-bit integers as a NumPy .npy file in the host's byte order, which the
 * header names, so no value is swapped. The header is built before the file is opened; a failed
 * open, write or close throws std::runtime_error with the path.
 */
#include "ferrosim/measure/npy_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ferrosim {

namespace {

char host_byte_order_char() {
    const std::uint16_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1 ? '<' : '>';
}

[[noreturn]] void fail(const std::string& path, const char* what, int error) {
    throw std::runtime_error("cannot " + std::string(what) + " snapshot file '" + path +
                             "': " + std::strerror(error));
}

}  // namespace

std::string npy_int32_header(int rows, int cols) {
    std::string text = "{'descr': '";
    text += host_byte_order_char();
    text += "i4', 'fortran_order': False, 'shape': (";
    text += std::to_string(rows) + ", " + std::to_string(cols) + "), }";
    // 1 to 16 pad characters so that the data starts on a 16-byte boundary; the last
    // one is the newline the format requires.
    const std::size_t pad = 16 - (text.size() + 10) % 16;
    // For 4 x 4 the text has 59 characters; with the 10 bytes before it that is 69, so pad is 11
    // and the header 80 bytes.
    text.append(pad - 1, ' ');
    text += '\n';

    std::string bytes = "\x93NUMPY";
    bytes += '\x01';
    bytes += '\x00';
    const auto length = static_cast<std::uint16_t>(text.size());
    bytes += static_cast<char>(length & 0xFF);
    bytes += static_cast<char>(length >> 8);
    return bytes + text;
}

void write_npy_int32(const std::string& path, const std::int32_t* data, int rows, int cols) {
    const std::string header = npy_int32_header(rows, cols);
    const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) fail(path, "open", errno);

    // Cleared so that a short write that sets no code is reported as EIO, not as an older error.
    errno = 0;
    bool complete = std::fwrite(header.data(), 1, header.size(), file) == header.size() &&
                    std::fwrite(data, sizeof(std::int32_t), count, file) == count;
    int error = errno;
    // fclose flushes the buffer, so a full disk often shows up only here.
    if (std::fclose(file) != 0 && complete) {
        complete = false;
        error = errno;
    }
    if (!complete) {
        // Opening already emptied any earlier file of this name, so a failure leaves neither old
        // nor partial data.
        std::remove(path.c_str());
        fail(path, "write", error != 0 ? error : EIO);
    }
}

}  // namespace ferrosim

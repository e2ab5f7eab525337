#include "ferrosim/snapshots/npy_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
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

// Writes all `size` bytes, or returns false with errno set.
bool write_all(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Keeps descriptors 0, 1 and 2 taken while a file is opened. A program that closed its
// standard input, output or error would otherwise get the new file there, and whatever it
// (or the progress line) writes to that stream would land in the file: even moving the file
// to a higher descriptor right after the open leaves a moment in which another thread's
// write goes through the low one. Free slots are held by /dev/null, which another thread
// may write into meanwhile, and given back when the file is open. One writer at a time, or
// a slot given back by one would be free for the other's file.
class StandardSlotsHeld {
public:
    StandardSlotsHeld() : lock_(mutex()) {
        for (;;) {
            const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (fd < 0) return;
            if (fd > STDERR_FILENO) {
                ::close(fd);
                return;
            }
            held_[count_++] = fd;
        }
    }
    ~StandardSlotsHeld() {
        const int error = errno;
        for (int k = 0; k < count_; ++k) ::close(held_[k]);
        errno = error;
    }
    StandardSlotsHeld(const StandardSlotsHeld&) = delete;
    StandardSlotsHeld& operator=(const StandardSlotsHeld&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex writers;
        return writers;
    }

    std::lock_guard<std::mutex> lock_;
    int held_[3] = {-1, -1, -1};
    int count_ = 0;
};

// A descriptor of the same file at 3 or above, for the rare open that still got a low one
// (no /dev/null, or another thread closed a standard stream meanwhile). Closes `fd` either
// way; returns -1 with errno set when no descriptor is free.
int above_standard_streams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

// Creates a new file for the data of `path`, next to it (a rename is atomic only within
// one file system), under a hidden name that no other writer uses: this process's id and
// a count, with O_EXCL against leftovers of a process that had the same id. Returns the
// descriptor, or -1 with errno set.
int create_temporary_beside(const std::string& path, std::string& temporary) {
    static std::atomic<unsigned long> count{0};
    const std::string::size_type slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const StandardSlotsHeld standard_slots;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = directory + "." + name + "." + std::to_string(::getpid()) + "-" +
                    std::to_string(count.fetch_add(1)) + ".tmp";
        // Mode 0666 less the umask, as for any file the program creates.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            const int moved = above_standard_streams(fd);
            if (moved < 0) {
                const int error = errno;
                ::unlink(temporary.c_str());
                errno = error;
            }
            return moved;
        }
        if (errno != EEXIST) return fd;
    }
    return -1;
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

    // The file appears under its name only when complete, whatever stops the process
    // while it is written: readers see the old file or the new one, never part of one.
    // The rename also replaces a symbolic link at `path` instead of writing through it.
    std::string temporary;
    const int fd = create_temporary_beside(path, temporary);
    if (fd < 0) fail(path, "open", errno);

    bool complete = write_all(fd, header.data(), header.size()) &&
                    write_all(fd, data, count * sizeof(std::int32_t));
    int error = errno;
    // Some file systems report a full disk only when the file is closed.
    if (::close(fd) != 0 && complete) {
        complete = false;
        error = errno;
    }
    if (complete && std::rename(temporary.c_str(), path.c_str()) != 0) {
        complete = false;
        error = errno;
    }
    if (!complete) {
        ::unlink(temporary.c_str());
        fail(path, "write", error != 0 ? error : EIO);
    }
}

}  // namespace ferrosim

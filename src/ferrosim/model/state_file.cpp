/*
 * Turns a payload into a framed, checksummed byte image and puts it on disk, and takes such an
 * image apart again. Writing builds the whole image in memory first, so the file system sees only
 * finished bytes, which pass through a temporary file to the final name. Reading loads the file
 * and then tests it from the outside in: size and magic text, version, length, checksum, kind.
 * Names are resolved against an open folder descriptor, which PathInFolder can supply from a path.
 */
#include "ferrosim/model/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "ferrosim/model/bit_mix.hpp"

namespace ferrosim {

namespace {

constexpr unsigned char magic[8] = {'F', 'E', 'R', 'R', 'O', 'S', 'T', 'T'};
constexpr std::size_t header_size = 8 + 4 + 4 + 8;
constexpr std::size_t checksum_size = 8;

// Four independent lanes over the 8-byte words (so that a large state is summed at memory
// speed), the tail byte by byte, the length, and the lanes mixed into one value. Any
// change of one byte changes the result.
std::uint64_t checksum_of(const unsigned char* data, std::size_t size) {
    std::uint64_t lane[4] = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL,
                             0x082efa98ec4e6c89ULL};
    std::size_t at = 0;
    // Only whole 32-byte rounds go through the lanes: for 70 bytes, two rounds take 64 and the
    // last 6 go through the tail loop.
    for (; at + 32 <= size; at += 32) {
        for (int k = 0; k < 4; ++k) {
            std::uint64_t w;
            std::memcpy(&w, data + at + 8 * k, 8);
            // With an odd multiplier this step and the shift below are both invertible modulo
            // 2^64, so two different words can never bring the same lane state to the same value.
            lane[k] = (lane[k] ^ w) * 0x9e3779b97f4a7c15ULL;
            lane[k] ^= lane[k] >> 29;
        }
    }
    std::uint64_t h = mixed_bits(size);
    for (; at < size; ++at) h = mixed_bits(h ^ data[at]);
    for (const std::uint64_t l : lane) h = mixed_bits(h ^ mixed_bits(l));
    return h;
}

void put_u32(unsigned char* p, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}
void put_u64(unsigned char* p, std::uint64_t v) {
    for (int k = 0; k < 8; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}
std::uint32_t get_u32(const unsigned char* p) {
    std::uint32_t v = 0;
    // Widened before the shift: an unsigned char would be promoted to int, where a top byte of 128
    // or more shifted by 24 reaches the sign bit.
    for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(p[k]) << (8 * k);
    return v;
}
std::uint64_t get_u64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(p[k]) << (8 * k);
    return v;
}

// The error number is an argument so that callers can save it before cleanup calls overwrite
// errno.
[[noreturn]] void fail(const std::string& what, const std::string& shown, int error) {
    throw std::runtime_error("cannot " + what + " " + shown + ": " + std::strerror(error));
}

// Closes on every road out.
struct Descriptor {
    // Negative means nothing to close. Code that closes the descriptor itself must set this to -1,
    // or the destructor would close a number that may by then belong to another file.
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::string temporary_name(const std::string& name) {
    static std::atomic<std::uint64_t> serial{0};
    // The process id separates processes, the atomic counter separates calls and threads within
    // one.
    return "." + name + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(serial.fetch_add(1));
}

}  // namespace

void write_state_file(int folder_fd, const std::string& name, const std::string& shown,
                      StateFileKind kind, const std::vector<unsigned char>& payload) {
    // Layout: magic at 0, version at 8, kind at 12, payload length at 16, payload at 24, then the
    // checksum. A payload of 100 bytes gives a file of 132.
    std::vector<unsigned char> file(header_size + payload.size() + checksum_size);
    std::memcpy(file.data(), magic, 8);
    put_u32(file.data() + 8, state_file_version);
    put_u32(file.data() + 12, static_cast<std::uint32_t>(kind));
    put_u64(file.data() + 16, payload.size());
    std::memcpy(file.data() + header_size, payload.data(), payload.size());
    // Must come last, since it sums the header fields as well as the payload.
    put_u64(file.data() + header_size + payload.size(),
            checksum_of(file.data(), header_size + payload.size()));

    const std::string temporary = temporary_name(name);
    Descriptor out{::openat(folder_fd, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (out.fd < 0) fail("create a temporary file for", shown, errno);
    const auto give_up = [&](const char* what) {
        const int error = errno;
        ::close(out.fd);
        out.fd = -1;
        ::unlinkat(folder_fd, temporary.c_str(), 0);
        fail(what, shown, error);
    };
    std::size_t written = 0;
    // A write may take only part of the bytes, so the loop goes on from where the last one
    // stopped; an interrupted call is repeated.
    while (written < file.size()) {
        const ssize_t n = ::write(out.fd, file.data() + written, file.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            give_up("write");
        }
        written += static_cast<std::size_t>(n);
    }
    // Before the rename, so that a crash cannot leave the final name on contents that never
    // reached the disk.
    if (::fsync(out.fd) != 0) give_up("flush");
    // Checked because some file systems report a failed write only at close.
    const int closed = ::close(out.fd);
    out.fd = -1;
    if (closed != 0) {
        const int error = errno;
        ::unlinkat(folder_fd, temporary.c_str(), 0);
        fail("write", shown, error);
    }
    if (::renameat(folder_fd, temporary.c_str(), folder_fd, name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder_fd, temporary.c_str(), 0);
        fail("rename the new file into", shown, error);
    }
    // The rename itself on the disk too.
    ::fsync(folder_fd);
}

std::optional<std::vector<unsigned char>> read_state_file(int folder_fd, const std::string& name,
                                                          StateFileKind kind) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the fstat test
    // then rejects it.
    Descriptor in{
        ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (in.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) throw StateFileDamaged("it is a symbolic link, which is not followed");
        throw std::runtime_error("cannot open " + name + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(in.fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw StateFileDamaged("it is not a regular file");
    std::vector<unsigned char> file(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < file.size()) {
        const ssize_t n = ::read(in.fd, file.data() + got, file.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("cannot read " + name + ": " + std::strerror(errno));
        // The file shrank after fstat; the buffer is cut to what was read and the checks below
        // judge it.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    file.resize(got);
    // The size test comes first: it keeps the header reads in bounds and the subtraction in the
    // length check from wrapping below zero.
    if (file.size() < header_size + checksum_size || std::memcmp(file.data(), magic, 8) != 0)
        throw StateFileDamaged("it is not a ferrosim state file, or is cut short");
    const std::uint32_t version = get_u32(file.data() + 8);
    if (version != state_file_version)
        throw StateFileDamaged("it has format version " + std::to_string(version) +
                               ", this module reads version " + std::to_string(state_file_version));
    const std::uint64_t length = get_u64(file.data() + 16);
    if (length != file.size() - header_size - checksum_size)
        throw StateFileDamaged("it is cut short or has bytes beyond its end");
    if (checksum_of(file.data(), header_size + length) !=
        get_u64(file.data() + header_size + length))
        throw StateFileDamaged("its checksum does not match its contents");
    // Tested after the checksum, so a corrupted kind field is reported as damage and not as
    // another kind.
    if (get_u32(file.data() + 12) != static_cast<std::uint32_t>(kind))
        throw StateFileDamaged("it holds another kind of state");
    return std::vector<unsigned char>(
        file.begin() + header_size,
        file.begin() + static_cast<std::ptrdiff_t>(header_size + length));
}

PathInFolder::PathInFolder(const std::string& path) : folder_fd(-1) {
    const std::size_t slash = path.rfind('/');
    // "runs/a" gives "runs" and "a"; "a" gives "." and "a"; "/a" gives "/" and "a"; "runs/" leaves
    // an empty name and is refused.
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Thrown before the folder is opened, because a constructor that throws never gets its
    // destructor run.
    if (name.empty()) throw std::invalid_argument("the path " + path + " names no file");
    folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) fail("open the folder of", path, errno);
}

PathInFolder::~PathInFolder() {
    if (folder_fd >= 0) ::close(folder_fd);
}

}  // namespace ferrosim

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ferrosim {

// The files that keep a lattice, a run or a sweep between processes: a header (magic text,
// format version, kind, payload length), the payload, and a checksum of all that, so that
// a file cut short, changed, of another version or of another kind is told apart from a
// good one. Written whole: into a temporary file of its own (O_EXCL, O_NOFOLLOW) in the
// same folder, flushed to the disk, then renamed over the old one, so that a reader finds
// the old file or the new one, never a part of either.
enum class StateFileKind : std::uint32_t {
    sweep_manifest = 1,
    temperature_record = 2,
    run_state = 3,
    lattice = 4,
};

constexpr std::uint32_t state_file_version = 1;

// A file that is there but cannot be taken: the reason, for the warning or error.
class StateFileDamaged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes `payload` as a file `name` of folder `folder_fd` (AT_FDCWD: the working
// directory). Throws std::runtime_error naming `shown` (the path as the user knows it) and
// the system's reason; the file that was there is then left as it was.
void write_state_file(int folder_fd, const std::string& name, const std::string& shown,
                      StateFileKind kind, const std::vector<unsigned char>& payload);

// The payload of file `name` of `folder_fd`, or nothing when there is no such file. Throws
// StateFileDamaged for anything else than a whole regular file of this version and kind
// (a symbolic link is not followed), std::runtime_error when it cannot be read.
std::optional<std::vector<unsigned char>> read_state_file(int folder_fd, const std::string& name,
                                                          StateFileKind kind);

// The folder part and the last part of a path, for the calls above on a path of a user.
struct PathInFolder {
    int folder_fd;  // owned: closed by the destructor
    std::string name;
    explicit PathInFolder(const std::string& path);
    ~PathInFolder();
    PathInFolder(const PathInFolder&) = delete;
    PathInFolder& operator=(const PathInFolder&) = delete;
};

// Little-endian encoding of the payloads, whatever the machine's byte order.
class ByteWriter {
public:
    std::vector<unsigned char> bytes;
    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u32(std::uint32_t v) {
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<unsigned char>(v >> (8 * k)));
    }
    void u64(std::uint64_t v) {
        for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<unsigned char>(v >> (8 * k)));
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    void f64s(const std::vector<double>& values) {
        u64(values.size());
        for (double v : values) f64(v);
    }
    void i8s(const std::vector<std::int8_t>& values) {
        u64(values.size());
        bytes.insert(bytes.end(), values.begin(), values.end());
    }
};

// Reads what ByteWriter wrote; a payload that ends early or holds an impossible length is
// StateFileDamaged.
class ByteReader {
public:
    explicit ByteReader(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
    std::uint8_t u8() { return take(1)[0]; }
    std::uint32_t u32() {
        const unsigned char* p = take(4);
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(p[k]) << (8 * k);
        return v;
    }
    std::uint64_t u64() {
        const unsigned char* p = take(8);
        std::uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(p[k]) << (8 * k);
        return v;
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    double f64() {
        const std::uint64_t bits = u64();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    std::vector<double> f64s() {
        const std::uint64_t count = length(8);
        std::vector<double> values(static_cast<std::size_t>(count));
        for (double& v : values) v = f64();
        return values;
    }
    std::vector<std::int8_t> i8s() {
        const std::uint64_t count = length(1);
        const unsigned char* p = take(static_cast<std::size_t>(count));
        return std::vector<std::int8_t>(reinterpret_cast<const std::int8_t*>(p),
                                        reinterpret_cast<const std::int8_t*>(p) + count);
    }
    bool at_end() const { return at_ == bytes_.size(); }

private:
    const unsigned char* take(std::size_t n) {
        if (bytes_.size() - at_ < n) throw StateFileDamaged("its contents end early");
        const unsigned char* p = bytes_.data() + at_;
        at_ += n;
        return p;
    }
    std::uint64_t length(std::size_t element) {
        const std::uint64_t count = u64();
        if (count > (bytes_.size() - at_) / element)
            throw StateFileDamaged("it holds an impossible length");
        return count;
    }
    const std::vector<unsigned char>& bytes_;
    std::size_t at_ = 0;
};

}  // namespace ferrosim

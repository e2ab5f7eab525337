/*
 * Checks the .npy files that SnapshotFolder::write produces, byte for byte, and what remains on
 * disk when a write goes wrong. The header is pinned against literal strings first, so later tests
 * can take npy_int32_header, or its 80 byte length for small lattices, as the expected value. Most
 * of the other tests write a model's spins into a TempDir and compare what read_file returns with
 * bytes built here. Two failure tests fork a child that writes under a size limit or until it is
 * killed, and the parent waits for it before it looks at the directory. The last test lets NumPy
 * load the files.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ferrosim/snapshots/npy_writer.hpp"
#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/snapshots/snapshot_folder.hpp"
#include "test_helpers.hpp"

using ferrosim::Ising2D;
using ferrosim::SnapshotFolder;

namespace {

std::string read_file(const std::string& path) {
    // A file that cannot be opened gives an empty string and no error, so a missing snapshot shows
    // up as a mismatch in the calling test.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string little_endian_int32(const std::vector<std::int8_t>& spins) {
    std::string bytes;
    for (std::int8_t s : spins) {
        // Sign extension comes before the split into bytes: -1 becomes FF FF FF FF and 1 becomes
        // 01 00 00 00. The shifts put the low byte first whatever the byte order of the host.
        const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(s));
        for (int b = 0; b < 4; ++b) bytes += static_cast<char>((v >> (8 * b)) & 0xFF);
    }
    return bytes;
}

// Asymmetric in x and y, so a transposed array is caught.
int pattern(int x, int y) { return (7 * x + 3 * y) % 5 < 2 ? 1 : -1; }

// Rows follow each other, so site (x, y) sits at y * L + x. Site (2, 0) gives 14 % 5 = 4 and spin
// -1, while (0, 2) gives 6 % 5 = 1 and spin 1, so swapped axes do not go unnoticed.
void fill_pattern(Ising2D& model) {
    for (int y = 0; y < model.L; ++y)
        for (int x = 0; x < model.L; ++x)
            model.spins[y * model.L + x] = static_cast<std::int8_t>(pattern(x, y));
}

// The length 10 is passed because the literal holds zero bytes, at which a plain C string would
// end. The last two bytes are the length of the text that follows, low byte first: 0x46 is 70, and
// 10 + 70 = 80.
const std::string preamble("\x93NUMPY\x01\x00\x46\x00", 10);

}  // namespace

TEST(NpyHeader, literal_bytes_for_one_and_thirty_two) {
    // The dictionary for (1, 1) has 59 characters; 10 spaces and the newline bring it to 70. Two
    // more digits in (32, 32) cost two spaces, so the total stays at 80.
    EXPECT_EQ(ferrosim::npy_int32_header(1, 1),
              preamble + "{'descr': '<i4', 'fortran_order': False, 'shape': (1, 1), }" +
                  std::string(10, ' ') + "\n");
    EXPECT_EQ(ferrosim::npy_int32_header(32, 32),
              preamble + "{'descr': '<i4', 'fortran_order': False, 'shape': (32, 32), }" +
                  std::string(8, ' ') + "\n");
}

TEST(NpyHeader, data_always_starts_on_a_sixteen_byte_boundary) {
    struct Case {
        int rows, cols;
        std::size_t total;
    };
    // 1000000 x 100000 makes the unpadded text exactly aligned: it still gets 16 pad bytes.
    for (const Case c : {Case{1, 1, 80}, Case{9, 10, 80}, Case{999999, 999999, 80},
                         Case{1000000, 1000000, 96}, Case{1000000, 100000, 96}}) {
        const std::string header = ferrosim::npy_int32_header(c.rows, c.cols);
        SCOPED_TRACE(c.rows);
        EXPECT_EQ(header.size(), c.total);
        EXPECT_EQ(header.back(), '\n');
        // The casts keep a length byte above 127 from turning negative where char is signed.
        const std::size_t text =
            static_cast<unsigned char>(header[8]) + 256u * static_cast<unsigned char>(header[9]);
        EXPECT_EQ(text + 10, header.size());
        const std::size_t closing = header.find("), }");
        // What follows the dictionary is the spaces plus the newline, hence at least 1. For 999999
        // x 999999 the first 10 bytes and the dictionary take 79, so the newline alone completes
        // 80.
        EXPECT_GE(header.size() - (closing + 4), 1u);
        EXPECT_LE(header.size() - (closing + 4), 16u);
    }
}

TEST(Snapshot, files_hold_header_and_spins_byte_for_byte) {
    TempDir dir;
    for (int L : {1, 32}) {
        Ising2D model(L, 3);
        model.initialize_spins();
        // Both sizes write step 100 into the same directory, so the second round also replaces an
        // 84 byte file by one of 4176 bytes.
        const SnapshotFolder folder(dir.path());
        folder.write(100, model.spins.data(), model.L);
        const std::string bytes = read_file(dir.path() + "/step_100.npy");
        SCOPED_TRACE(L);
        EXPECT_EQ(bytes.size(), 80u + 4u * L * L);
        EXPECT_EQ(bytes, ferrosim::npy_int32_header(L, L) + little_endian_int32(model.spins));
    }
}

TEST(Snapshot, names_use_the_plain_step_number_and_replace_old_files) {
    TempDir dir;
    Ising2D model(4, 1);
    const SnapshotFolder folder(dir.path() + "/");  // used unchanged: a doubled slash
    folder.write(0, model.spins.data(), model.L);
    folder.write(-7, model.spins.data(), model.L);
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/step_0.npy"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/step_-7.npy"));
    model.spins.assign(16, -1);
    folder.write(0, model.spins.data(), model.L);
    // The header of a 4 x 4 lattice is 80 bytes long. substr throws if the file is shorter than
    // that, which also fails the test.
    EXPECT_EQ(read_file(dir.path() + "/step_0.npy").substr(80), little_endian_int32(model.spins));
}

// The switch is the hook alone: a run without one writes no file, wherever it runs.
TEST(Snapshot, run_without_a_hook_writes_nothing) {
    TempDir dir;
    Ising2D model(4, 1);
    model.initialize_spins();
    const std::filesystem::path cwd = std::filesystem::current_path();
    // A file written under a relative name would land in the empty directory, where the last line
    // finds it. The working directory belongs to the whole process, so it is put back for the
    // tests that follow.
    std::filesystem::current_path(dir.path());
    model.do_step_metropolis(2.0, 3, 0, 1);
    model.do_step_wolff(2.0, 3, 1);
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Snapshot, unopenable_file_is_reported_with_path_and_reason) {
    TempDir dir;
    Ising2D model(4, 1);
    // The folder is constructed outside the try block: a missing directory must not be an error
    // until write is called.
    const SnapshotFolder folder(dir.path() + "/missing");
    try {
        folder.write(3, model.spins.data(), model.L);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        const std::string what = error.what();
        EXPECT_NE(what.find(dir.path() + "/missing/step_3.npy"), std::string::npos) << what;
        EXPECT_NE(what.find("No such file or directory"), std::string::npos) << what;
    }
}

namespace {

std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    // The iteration order is unspecified, hence the sort. Hidden files are listed too, so a
    // leftover temporary file cannot escape the callers.
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A file size limit makes the write fail part way, as a full disk would. The old file
// stays, and nothing else is left in the directory.
TEST(Snapshot, failed_write_is_reported_and_leaves_the_old_file) {
    TempDir dir;
    Ising2D model(32, 1);
    const SnapshotFolder folder(dir.path());
    folder.write(5, model.spins.data(), model.L);
    const std::string path = dir.path() + "/step_5.npy";
    const std::string old_file = read_file(path);
    // The final comparison with old_file can tell the two writes apart only if their spins differ.
    fill_pattern(model);
    // Output still buffered here would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal ends the process. Ignored, it lets the write fail with EFBIG,
        // whose text is "File too large". The 32 x 32 file needs 4176 bytes, well over the limit
        // of 1000.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            folder.write(5, model.spins.data(), model.L);
        } catch (const std::runtime_error& error) {
            const std::string what = error.what();
            _exit(what.find(path) != std::string::npos &&
                          what.find("File too large") != std::string::npos
                      ? 0
                      : 2);
        }
        // _exit skips destructors and exit handlers, so the child neither runs the destructor of
        // its copy of TempDir nor goes on with the remaining tests.
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status means something only after a normal exit; a child ended by a signal stops
    // the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: no exception, 2: the message lacks the path or the reason";
    EXPECT_EQ(read_file(path), old_file);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"step_5.npy"});
}

// The file is renamed into place: a symbolic link planted under its name is replaced,
// and the file it pointed to is not touched.
TEST(Snapshot, planted_symbolic_link_is_replaced_not_followed) {
    TempDir dir, elsewhere;
    const std::string target = elsewhere.path() + "/precious";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(target) << "keep me";
    const std::string path = dir.path() + "/step_0.npy";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    Ising2D model(4, 1);
    const SnapshotFolder folder(dir.path());
    folder.write(0, model.spins.data(), model.L);
    EXPECT_EQ(read_file(target), "keep me");
    // symlink_status looks at the link itself. Plain status would follow it and report a regular
    // file even if the link were still there.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(read_file(path).size(), 80u + 4 * 16);
}

// A writer killed at an arbitrary moment leaves only whole files under the final names:
// children write large snapshots over and over and are killed after a random delay.
TEST(Snapshot, killed_writer_leaves_only_whole_files) {
    TempDir dir;
    const int L = 1024;  // 4 MiB per file, so that most kills land inside a write
    Ising2D model(L, 1);
    const SnapshotFolder folder(dir.path());
    const std::size_t whole = 80 + 4 * static_cast<std::size_t>(L) * L;
    // The fixed seed repeats the same delays in each run, between 2000 and 21999 microseconds.
    std::mt19937 delays(7);
    for (int round = 0; round < 8; ++round) {
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no end, so the child never reaches the parent's code below. Four names
            // in turn make it soon replace existing files as well as create new ones.
            for (int step = 0;; step = (step + 1) % 4)
                folder.write(step, model.spins.data(), model.L);
        }
        usleep(2000 + delays() % 20000);
        kill(child, SIGKILL);
        int status = 0;
        // Waiting guarantees that the child is gone before the directory is listed, so no rename
        // can happen during the check.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        for (const std::string& name : entries(dir.path())) {
            if (name[0] == '.') continue;  // the hidden file of the write that was cut off
            EXPECT_EQ(std::filesystem::file_size(dir.path() + "/" + name), whole)
                << name << " in round " << round;
        }
    }
}

// NumPy reads the file as an int32 array of shape (L, L) with element [y][x] = spin of
// site y*L + x. Uses the project's virtual environment when it has NumPy.
TEST(Snapshot, numpy_loads_the_files) {
    const std::string python = std::string(FERROSIM_SOURCE_DIR) + "/.venv/bin/python";
    if (access(python.c_str(), X_OK) != 0 ||
        std::system((python + " -c 'import numpy' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no NumPy in " << python;
    TempDir dir;
    for (int L : {1, 32}) {
        Ising2D model(L, 1);
        fill_pattern(model);
        const SnapshotFolder folder(dir.path());
        folder.write(L, model.spins.data(), model.L);
        // The script repeats the formula of pattern(). Python's % agrees with that of C++ here
        // because the operands are not negative.
        const std::string script =
            "import numpy as np, sys\n"
            "L = " +
            std::to_string(L) +
            "\n"
            "a = np.load('" +
            dir.path() + "/step_" + std::to_string(L) +
            ".npy')\n"
            "ok = a.dtype == np.int32 and a.shape == (L, L) and all(\n"
            "    a[y][x] == (1 if (7 * x + 3 * y) % 5 < 2 else -1) for y in range(L) for x in "
            "range(L))\n"
            "sys.exit(0 if ok else 1)\n";
        const std::string script_path = dir.path() + "/check.py";
        std::ofstream(script_path) << script;
        EXPECT_EQ(std::system((python + " " + script_path).c_str()), 0) << "L = " << L;
    }
}

// The console progress bar, drawn to string streams with a fake clock and terminal width, and
// to a real pipe, file and pseudo-terminal as standard output of a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ferrosim/progress/console_progress_bar.hpp"
#include "ferrosim/progress/terminal.hpp"
#include "ferrosim/sweep/sweep_progress_bar.hpp"

namespace ferrosim {
namespace {

constexpr std::int64_t second = 1'000'000'000;

// The bar takes plain function pointers, so the fakes read globals. Each reading of the
// clock returns fake_now and then advances it by fake_step.
std::int64_t fake_now = 0;
std::int64_t fake_step = 0;
int fake_cols = 0;
std::int64_t fake_clock() {
    const std::int64_t now = fake_now;
    fake_now += fake_step;
    return now;
}
int fake_columns() { return fake_cols; }

std::string cells(std::size_t fill, bool head, std::size_t rest) {
    return "[" + std::string(fill, '=') + (head ? ">" : "") + std::string(rest, ' ') + "]";
}

// One redraw of the sweep's 50-cell bar; `times` is "elapsed<remaining".
std::string sweep_line(std::size_t fill, bool head, const std::string& times, int pad) {
    std::string line = "\r" + cells(fill, head, 50 - fill - (head ? 1 : 0)) + " [" + times +
                       "] Running simulations...";
    if (pad > 0) line += std::string(pad, ' ') + "\r";
    return line;
}

class ProgressBar : public ::testing::Test {
protected:
    void SetUp() override {
        fake_now = 1000 * second;
        fake_step = 0;
        fake_cols = 0;
        bar.set_stream(out);
        bar.set_clock(fake_clock);
        bar.set_column_query(fake_columns);
    }
    // What the stream received since the last call.
    std::string drawn() {
        std::string text = out.str();
        out.str("");
        return text;
    }

    std::ostringstream out;
    ConsoleProgressBar bar;
};

TEST_F(ProgressBar, default_bar_has_hundred_cells_and_completes_at_hundred) {
    bar.render();
    EXPECT_EQ(drawn(), "\r" + cells(0, true, 99) + " ");
    bar.set_progress(37);
    EXPECT_EQ(drawn(), "\r" + cells(37, true, 62) + " ");
    bar.set_progress(100);
    EXPECT_EQ(drawn(), "\r" + cells(100, false, 0) + " \n");
}

// The sweep on a 120-column terminal, 16 temperatures; the escape codes are left out because
// a string stream is not a terminal (they are checked on a pseudo-terminal below).
TEST_F(ProgressBar, sweep_lines_fill_and_pad_to_the_terminal_and_freeze_when_complete) {
    configure_sweep_bar(bar, 16);
    fake_cols = 120;
    bar.set_progress(1);  // the first report starts the clock: no speed to project from yet
    EXPECT_EQ(drawn(), sweep_line(3, true, "00m:00s<--m:--s", 27));
    fake_now += 30 * second;
    bar.set_progress(4);
    EXPECT_EQ(drawn(), sweep_line(12, true, "00m:30s<01m:30s", 27));
    fake_now += 34 * second;
    bar.set_progress(8);
    EXPECT_EQ(drawn(), sweep_line(25, true, "01m:04s<01m:04s", 27));
    fake_now += 36 * second;
    bar.set_progress(16);
    const std::string finished = sweep_line(50, false, "01m:40s<00m:00s", 27) + "\n";
    EXPECT_EQ(drawn(), finished);
    // The driver's own set_progress and mark_completed leave the finished line alone.
    fake_now += 100 * second;
    bar.set_progress(16);
    EXPECT_EQ(drawn(), "");
    fake_now += 100 * second;
    bar.mark_completed();
    EXPECT_EQ(drawn(), "");
}

TEST_F(ProgressBar, the_driver_completing_the_bar_draws_the_finished_line_once) {
    configure_sweep_bar(bar, 4);
    bar.set_progress(2);
    fake_now += 10 * second;
    bar.set_progress(3);
    drawn();
    fake_now += 5 * second;
    bar.set_progress(4);  // what the driver's final set_progress and mark_completed do
    bar.mark_completed();
    EXPECT_EQ(drawn(), sweep_line(50, false, "00m:15s<00m:00s", 0) + "\n");
}

TEST_F(ProgressBar, remaining_time_is_unknown_only_on_the_report_that_starts_the_clock) {
    configure_sweep_bar(bar, 10);
    bar.set_progress(2);
    fake_now += 3 * second;
    bar.set_progress(2);
    EXPECT_EQ(drawn(), sweep_line(10, true, "00m:00s<--m:--s", 0) +
                           sweep_line(10, true, "00m:03s<00m:12s", 0));
}

TEST_F(ProgressBar, padding_fills_the_terminal_exactly_or_not_at_all) {
    configure_sweep_bar(bar, 16);
    fake_step = 30 * second;  // the start is read in set_progress, the redraw 30 s later
    // The line is 1 + 50 + 1 + 41 = 93 columns wide.
    const std::vector<std::pair<int, int>> columns_and_padding = {{0, 0},  {80, 0},   {93, 0},
                                                                  {94, 1}, {120, 27}, {300, 207}};
    for (const auto& [cols, pad] : columns_and_padding) {
        ConsoleProgressBar fresh;
        fresh.set_stream(out);
        fresh.set_clock(fake_clock);
        fresh.set_column_query(fake_columns);
        configure_sweep_bar(fresh, 16);
        fake_cols = cols;
        fresh.set_progress(4);
        EXPECT_EQ(drawn(), sweep_line(12, true, "00m:30s<01m:30s", pad)) << cols << " columns";
    }
}

struct LineCase {
    const char* name;
    std::function<void(ConsoleProgressBar&)> draw;
    std::string expected;
};

TEST_F(ProgressBar, draws_each_setting_as_its_line_shows) {
    fake_step = 30 * second;
    const std::vector<LineCase> cases = {
        {"one of ten right after the first report",
         [](ConsoleProgressBar& b) {
             configure_sweep_bar(b, 10);
             fake_step = 0;
             b.set_progress(1);
         },
         sweep_line(5, true, "00m:00s<--m:--s", 0)},
        {"an empty list completes at once and its remaining time is the elapsed time",
         [](ConsoleProgressBar& b) {
             configure_sweep_bar(b, 0);
             b.set_progress(0);
         },
         sweep_line(50, false, "00m:30s<00m:30s", 0) + "\n"},
        {"a tab in the postfix leaves the width unknown: a second \\r and no padding",
         [](ConsoleProgressBar& b) {
             configure_sweep_bar(b, 16);
             b.set_postfix("T\t= 2.269");
             fake_cols = 120;
             b.set_progress(4);
         },
         "\r" + cells(12, true, 37) + " [00m:30s<01m:30s] T\t= 2.269\r"},
        {"a control character in the prefix does the same",
         [](ConsoleProgressBar& b) {
             b.set_width(4);
             b.set_prefix("\x07");
             fake_cols = 120;
             b.render();
         },
         "\r\x07" + cells(0, true, 3) + " \r"},
        {"the prefix counts in the padding",
         [](ConsoleProgressBar& b) {
             b.set_width(4);
             b.set_prefix("L=64 ");
             fake_cols = 20;
             b.render();
         },
         "\rL=64 " + cells(0, true, 3) + " " + std::string(8, ' ') + "\r"},
        {"the head cell comes from single-precision arithmetic (exact would be cell 17)",
         [](ConsoleProgressBar& b) {
             b.set_width(51);
             b.set_max_progress(3);
             b.set_progress(1);
         },
         "\r" + cells(16, true, 34) + " "},
        {"progress past the total draws a full bar",
         [](ConsoleProgressBar& b) {
             b.set_width(5);
             b.set_max_progress(3);
             b.set_progress(7);
         },
         "\r" + cells(5, false, 0) + " \n"},
        {"an empty head piece is drawn as one blank cell",
         [](ConsoleProgressBar& b) {
             b.set_width(4);
             b.set_head_text("");
             b.set_max_progress(4);
             b.set_progress(2);
         },
         "\r[==  ] "},
        {"other cell and bracket texts",
         [](ConsoleProgressBar& b) {
             b.set_width(6);
             b.set_open_text("|");
             b.set_fill_text("#");
             b.set_head_text("*");
             b.set_rest_text(".");
             b.set_close_text("|");
             b.set_max_progress(6);
             b.set_progress(2);
         },
         "\r|##*...| "},
        {"percent is truncated in single precision (53 % shows as 52 %)",
         [](ConsoleProgressBar& b) {
             b.set_width(2);
             b.set_show_percent(true);
             b.set_progress(53);
         },
         "\r[=>] 52% "},
        {"percent is at most 100",
         [](ConsoleProgressBar& b) {
             b.set_width(2);
             b.set_show_percent(true);
             b.set_progress(250);
         },
         "\r[==] 100% \n"},
        {"percent of an empty list is 100",
         [](ConsoleProgressBar& b) {
             b.set_width(2);
             b.set_show_percent(true);
             b.set_max_progress(0);
             b.set_progress(0);
         },
         "\r[==] 100% \n"},
        {"elapsed time alone",
         [](ConsoleProgressBar& b) {
             b.set_width(2);
             b.set_show_elapsed(true);
             b.set_max_progress(16);
             b.set_postfix("run");
             b.set_progress(4);
         },
         "\r[> ] [00m:30s] run"},
        {"remaining time alone",
         [](ConsoleProgressBar& b) {
             b.set_width(2);
             b.set_show_remaining(true);
             b.set_max_progress(16);
             b.set_progress(4);
         },
         "\r[> ] [01m:30s] "},
        {"percent, elapsed and remaining together",
         [](ConsoleProgressBar& b) {
             b.set_width(2);
             b.set_show_percent(true);
             b.set_show_elapsed(true);
             b.set_show_remaining(true);
             b.set_max_progress(16);
             b.set_progress(4);
         },
         "\r[> ] 25% [00m:30s<01m:30s] "},
        {"no start recorded before the first set_progress",
         [](ConsoleProgressBar& b) {
             b.set_width(2);
             b.set_show_elapsed(true);
             b.set_show_remaining(true);
             b.render();
         },
         "\r[> ] [00:00s<00:00s] "},
        {"the remaining time is estimated in single precision",
         [](ConsoleProgressBar& b) {
             // 0.999999999 s rounds to 1 s, so 2 s are left rather than 1.999999998 s.
             fake_step = 0;
             b.set_width(3);
             b.set_show_elapsed(true);
             b.set_show_remaining(true);
             b.set_max_progress(3);
             b.set_progress(1);  // the first report, drawn at once: no time left known
             fake_now += 999'999'999;
             b.set_progress(1);
         },
         "\r[=> ] [00m:00s<--m:--s] \r[=> ] [00m:00s<00m:02s] "},
    };
    for (const LineCase& c : cases) {
        ConsoleProgressBar fresh;
        fresh.set_stream(out);
        fresh.set_clock(fake_clock);
        fresh.set_column_query(fake_columns);
        fake_cols = 0;
        fake_step = 30 * second;
        c.draw(fresh);
        EXPECT_EQ(drawn(), c.expected) << c.name;
    }
}

TEST_F(ProgressBar, start_time_is_taken_once_at_the_first_report_with_a_time_shown) {
    bar.set_width(2);
    bar.set_max_progress(10);
    bar.set_progress(1);  // no time shown: the start is not recorded
    drawn();
    fake_now += 50 * second;
    bar.set_show_elapsed(true);
    bar.set_progress(2);
    EXPECT_EQ(drawn(), "\r[> ] [00m:00s] ");
    fake_now += 7 * second;
    bar.set_progress(3);
    EXPECT_EQ(drawn(), "\r[> ] [00m:07s] ");
}

TEST_F(ProgressBar, wide_cell_pieces_take_two_columns_and_a_piece_that_does_not_fit_is_blanked) {
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    bar.set_width(5);
    bar.set_fill_text("\uFF1D");  // full-width equals sign
    bar.set_head_text("\uFF1E");
    bar.set_max_progress(5);
    bar.set_progress(2);
    const std::string head_at_2 = drawn();
    bar.set_progress(4);
    const std::string head_at_4 = drawn();
    bar.set_progress(5);
    const std::string full = drawn();
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(head_at_2, "\r[\uFF1D\uFF1E ] ");
    // The head would start at cell 4 but needs two; the filled ones are drawn up to it.
    EXPECT_EQ(head_at_4, "\r[\uFF1D\uFF1D ] ");
    EXPECT_EQ(full, "\r[\uFF1D\uFF1D ] \n");
}

TEST_F(ProgressBar, concurrent_redraws_never_mix_their_lines) {
    // A long bar is written cell by cell, so unguarded redraws would interleave at once.
    bar.set_width(1000);
    bar.set_max_progress(80);
    bar.set_progress(30);
    const std::string line = drawn();
    constexpr int threads = 8;
    constexpr int redraws = 50;
    std::atomic<int> ready{0};
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t)
        team.emplace_back([&] {
            ++ready;
            while (ready < threads) std::this_thread::yield();
            for (int k = 0; k < redraws; ++k) bar.render();
        });
    for (std::thread& member : team) member.join();
    std::string expected;
    for (int k = 0; k < threads * redraws; ++k) expected += line;
    EXPECT_TRUE(drawn() == expected) << "redraws interleaved";
}

// Runs `body` in a child process whose standard output is a pipe, a file or a pseudo-terminal
// of the given size, and returns every byte the child wrote there. The child's standard error
// goes to the same place, or to /dev/null.
enum class Output { pipe, file, terminal };

std::string output_of_child(Output target, unsigned short columns, bool stderr_too,
                            const std::function<void()>& body) {
    std::cout.flush();
    std::fflush(nullptr);
    const auto run_child = [&](void) {
        // An environment that allows colours, whatever the test's own; the cases about the
        // environment set theirs in `body`.
        unsetenv("NO_COLOR");
        setenv("TERM", "xterm", 1);
        if (!stderr_too) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
        } else {
            dup2(STDOUT_FILENO, STDERR_FILENO);
        }
        body();
        std::cout.flush();
        std::fflush(nullptr);
        _exit(0);
    };
    const auto wait_for = [](pid_t child) {
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    };
    const auto read_all = [](int fd) {
        std::string bytes;
        char buffer[4096];
        ssize_t got;
        // A pseudo-terminal's master reports EIO rather than end of file once the child is gone.
        while ((got = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, got);
        return bytes;
    };

    std::string bytes;
    if (target == Output::terminal) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        int master = -1;
        const pid_t child = forkpty(&master, nullptr, nullptr, &size);
        if (child == 0) {
            // Raw output, so that "\n" is not turned into "\r\n" on the way to the master.
            termios mode{};
            tcgetattr(STDOUT_FILENO, &mode);
            mode.c_oflag &= ~OPOST;
            tcsetattr(STDOUT_FILENO, TCSANOW, &mode);
            run_child();
        }
        EXPECT_GT(child, 0) << "forkpty failed";
        if (child < 0) return "";
        bytes = read_all(master);
        close(master);
        wait_for(child);
    } else if (target == Output::pipe) {
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(ends[0]);
            dup2(ends[1], STDOUT_FILENO);
            run_child();
        }
        close(ends[1]);
        bytes = read_all(ends[0]);
        close(ends[0]);
        wait_for(child);
    } else {
        char path[] = "/tmp/ferrosim-progress-XXXXXX";
        const int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        unlink(path);
        const pid_t child = fork();
        if (child == 0) {
            dup2(fd, STDOUT_FILENO);
            run_child();
        }
        wait_for(child);
        lseek(fd, 0, SEEK_SET);
        bytes = read_all(fd);
        close(fd);
    }
    return bytes;
}

// The sweep's whole sequence of redraws, on the process's real standard output and with the
// real terminal query; only the clock is faked.
void draw_sweep_to_stdout() {
    ConsoleProgressBar bar;
    bar.set_clock(fake_clock);
    configure_sweep_bar(bar, 16);
    fake_now = 0;
    fake_step = 0;
    bar.set_progress(4);
    fake_now += 30 * second;
    bar.set_progress(4);
    fake_now += 34 * second;
    bar.set_progress(8);
    fake_now += 36 * second;
    bar.set_progress(16);
    bar.set_progress(16);
    bar.mark_completed();
}

struct OutputCase {
    const char* name;
    Output target;
    unsigned short columns;
    bool colours;
    int pad;
};

TEST(ProgressBarOutput, escape_codes_and_padding_only_on_a_terminal) {
    const std::vector<OutputCase> cases = {
        {"terminal of 120 columns", Output::terminal, 120, true, 27},
        {"terminal of 94 columns", Output::terminal, 94, true, 1},
        {"terminal as wide as the line", Output::terminal, 93, true, 0},
        {"pipe", Output::pipe, 0, false, 0},
        {"file", Output::file, 0, false, 0},
    };
    for (const OutputCase& c : cases) {
        const std::string start = c.colours ? "\x1b[33m\x1b[1m" : "";
        const std::string end = std::string(c.colours ? "\x1b[00m" : "") + "\n";
        const std::string finished = start + sweep_line(50, false, "01m:40s<00m:00s", c.pad) + end;
        const std::string expected = start + sweep_line(12, true, "00m:00s<--m:--s", c.pad) +
                                     start + sweep_line(12, true, "00m:30s<01m:30s", c.pad) +
                                     start + sweep_line(25, true, "01m:04s<01m:04s", c.pad) +
                                     finished;
        EXPECT_EQ(output_of_child(c.target, c.columns, true, draw_sweep_to_stdout), expected)
            << c.name;
    }
}

// What the child sees: terminal_columns(), then colours_enabled for std::cout, std::cerr,
// std::clog and a string stream.
void report_terminal() {
    std::ostringstream other;
    std::cout << terminal_columns() << ' ' << colours_enabled(std::cout)
              << colours_enabled(std::cerr) << colours_enabled(std::clog) << colours_enabled(other);
    if (isatty(STDOUT_FILENO)) {
        // The width is asked afresh each time, so a resized terminal is seen at once.
        winsize size{};
        size.ws_col = 37;
        ioctl(STDOUT_FILENO, TIOCSWINSZ, &size);
        std::cout << ' ' << terminal_columns();
    }
}

TEST(TerminalQuery, reads_the_width_of_standard_output_and_whether_each_stream_is_a_terminal) {
    EXPECT_EQ(output_of_child(Output::terminal, 80, true, report_terminal), "80 1110 37");
    EXPECT_EQ(output_of_child(Output::terminal, 200, false, report_terminal), "200 1000 37");
    EXPECT_EQ(output_of_child(Output::pipe, 0, true, report_terminal), "0 0000");
    EXPECT_EQ(output_of_child(Output::file, 0, true, report_terminal), "0 0000");
}

struct EnvironmentCase {
    const char* no_colour;  // nullptr: not set
    const char* term;
    const char* expected;  // colours_enabled for std::cout, std::cerr, std::clog, other
};

TEST(TerminalQuery, no_colour_or_a_dumb_terminal_turn_colours_off_even_on_a_terminal) {
    const std::vector<EnvironmentCase> cases = {
        {"1", "xterm", "0000"},    {"0", "xterm", "0000"},  // any text but the empty one
        {"", "xterm", "1110"},                              // set but empty counts as not set
        {nullptr, "dumb", "0000"}, {nullptr, "dumber", "1110"}, {nullptr, "xterm-256color", "1110"},
    };
    for (const EnvironmentCase& c : cases) {
        const auto body = [&c] {
            if (c.no_colour != nullptr) setenv("NO_COLOR", c.no_colour, 1);
            setenv("TERM", c.term, 1);
            std::ostringstream other;
            std::cout << colours_enabled(std::cout) << colours_enabled(std::cerr)
                      << colours_enabled(std::clog) << colours_enabled(other);
        };
        EXPECT_EQ(output_of_child(Output::terminal, 80, true, body), c.expected)
            << "NO_COLOR=" << (c.no_colour ? c.no_colour : "(unset)") << " TERM=" << c.term;
    }
    // The bar itself: the sweep's line on a terminal with NO_COLOR is the plain one.
    const auto plain_sweep = [] {
        setenv("NO_COLOR", "1", 1);
        draw_sweep_to_stdout();
    };
    const std::string line = output_of_child(Output::terminal, 120, true, plain_sweep);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_NE(line.find(sweep_line(50, false, "01m:40s<00m:00s", 27) + "\n"), std::string::npos)
        << line;
}

}  // namespace
}  // namespace ferrosim

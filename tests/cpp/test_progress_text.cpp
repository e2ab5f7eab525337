// Text measures used by the progress bar: durations, terminal widths, the zero-width table.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ferrosim/progress/display_width.hpp"
#include "ferrosim/progress/format_duration.hpp"
#include "ferrosim/progress/zero_width_ranges.hpp"

namespace ferrosim {
namespace {

constexpr std::int64_t second = 1'000'000'000;
constexpr std::int64_t minute = 60 * second;
constexpr std::int64_t hour = 60 * minute;
constexpr std::int64_t day = 24 * hour;

std::string formatted(std::int64_t ns) {
    std::ostringstream out;
    format_duration(out, ns);
    return out.str();
}

TEST(FormatDuration, writes_two_digit_fields_and_drops_empty_leading_ones) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "00m:00s"},
        {59 * second + 900'000'000, "00m:59s"},  // fractions are truncated, not rounded
        {65 * second, "01m:05s"},
        {hour - 1, "59m:59s"},
        {hour, "01h:00m:00s"},
        {3725 * second, "01h:02m:05s"},
        {day - 1, "23h:59m:59s"},
        {day + 5 * minute, "01d:05m:00s"},  // no hour field after a day field when it is 0
        {day + hour + second, "01d:01h:00m:01s"},
        {100 * day, "100d:00m:00s"},  // the field is a minimum width, not a cut
    };
    for (const auto& [ns, text] : cases) EXPECT_EQ(formatted(ns), text) << ns << " ns";
}

TEST(FormatDuration, writes_decimal_and_leaves_the_stream_formatting_as_it_was) {
    std::ostringstream out;
    out << std::hex << std::left << std::setfill('*');
    format_duration(out, 3725 * second);
    out << ' ' << std::setw(4) << 10;
    EXPECT_EQ(out.str(), "01h:02m:05s a***");
}

// Sets a locale for LC_ALL for the life of the object and puts the previous one back.
class ScopedLocale {
public:
    explicit ScopedLocale(const char* name) : previous_(std::setlocale(LC_ALL, nullptr)) {
        ok_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~ScopedLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string previous_;
    bool ok_ = false;
};

TEST(DisplayWidth, counts_columns_of_utf8_text) {
    ScopedLocale utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    const std::vector<std::pair<std::string, int>> cases = {
        {"", 0},
        {"Running simulations...", 22},
        {"e\u0301", 1},                 // combining acute accent
        {"\u200B", 0},                  // zero width space
        {"\u00AD", 1},                  // soft hyphen: a format character that still takes a column
        {"\u00A0", 1},                  // first character after the C1 controls
        {"\u1100\u1161\u11A8", 2},      // Hangul syllable from jamo: only the initial is wide
        {"\u4E2D\u6587", 4},            // CJK ideographs
        {"\u303F", 1},                  // the one narrow character inside the CJK block
        {"\uFF21", 2},                  // full-width A
        {"\uFF61", 1},                  // half-width katakana, just past the full-width forms
        {"\U00020000", 2},              // CJK extension B
        {"\U0001F600", 1},              // not wide under Unicode 5.0
        {"\U000E0100", 0},              // variation selector in the table's last range
        {std::string("ab\0\t", 4), 2},  // a NUL ends the text
    };
    for (const auto& [text, width] : cases) EXPECT_EQ(display_width(text), width) << text;
}

TEST(DisplayWidth, is_unknown_for_controls_and_undecodable_text) {
    ScopedLocale utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    for (const std::string text :
         {"a\tb", "\x1b[1m", "\x7f", "x\u0085", "\u009F", "\xff", "ok\xe4\xb8", "\xc3\x28"}) {
        EXPECT_EQ(display_width(text), -1) << text;
    }
}

TEST(DisplayWidth, decodes_in_the_current_locale_without_changing_it) {
    const std::string e_acute = "\xc3\xa9";
    {
        ScopedLocale utf8("C.UTF-8");
        ASSERT_TRUE(utf8.ok());
        EXPECT_EQ(display_width(e_acute), 1);
        EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C.UTF-8");
    }
    ScopedLocale ascii("C");
    ASSERT_TRUE(ascii.ok());
    // Not one character in ASCII: the bytes are read by the locale's encoding, not as UTF-8.
    EXPECT_NE(display_width(e_acute), 1);
    EXPECT_EQ(display_width("abc"), 3);
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
}

std::vector<CodePointRange> ranges_of_data_file() {
    std::ifstream file(FERROSIM_SOURCE_DIR "/tools/unicode-5.0-zero-width.txt");
    std::vector<CodePointRange> ranges;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string first, last;
        fields >> first >> last;
        ranges.push_back({static_cast<char32_t>(std::stoul(first, nullptr, 16)),
                          static_cast<char32_t>(std::stoul(last, nullptr, 16))});
    }
    return ranges;
}

TEST(ZeroWidthTable, matches_its_data_file_and_every_boundary_is_found) {
    const std::vector<CodePointRange> expected = ranges_of_data_file();
    ASSERT_EQ(expected.size(), 142u);
    ASSERT_EQ(zero_width_ranges.size(), expected.size());
    EXPECT_EQ(zero_width_ranges.front().first, U'\u0300');
    EXPECT_EQ(zero_width_ranges.back().last, U'\U000E01EF');

    const auto in_data_file = [&](char32_t c) {
        for (const CodePointRange& r : expected)
            if (r.first <= c && c <= r.last) return true;
        return false;
    };
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(zero_width_ranges[k].first, expected[k].first) << k;
        EXPECT_EQ(zero_width_ranges[k].last, expected[k].last) << k;
        // The bisection must find both ends and stop right outside them.
        const CodePointRange r = expected[k];
        EXPECT_EQ(code_point_width(r.first), 0) << std::hex << r.first;
        EXPECT_EQ(code_point_width(r.last), 0) << std::hex << r.last;
        EXPECT_EQ(code_point_width((r.first + r.last) / 2), 0) << std::hex << r.first;
        for (const char32_t outside : {char32_t(r.first - 1), char32_t(r.last + 1)}) {
            if (!in_data_file(outside)) {
                EXPECT_NE(code_point_width(outside), 0) << std::hex << outside;
            }
        }
    }
}

}  // namespace
}  // namespace ferrosim

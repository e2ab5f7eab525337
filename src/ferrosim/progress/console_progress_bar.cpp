#include "ferrosim/progress/console_progress_bar.hpp"

#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>

#include "ferrosim/progress/display_width.hpp"
#include "ferrosim/progress/format_duration.hpp"
#include "ferrosim/progress/terminal.hpp"

namespace ferrosim {

namespace {

constexpr const char* reset_code = "\x1b[00m";

const char* colour_code(Colour colour) {
    switch (colour) {
        case Colour::black: return "\x1b[30m";
        case Colour::red: return "\x1b[31m";
        case Colour::green: return "\x1b[32m";
        case Colour::yellow: return "\x1b[33m";
        case Colour::blue: return "\x1b[34m";
        case Colour::magenta: return "\x1b[35m";
        case Colour::cyan: return "\x1b[36m";
        case Colour::white: return "\x1b[37m";
    }
    return "";  // a value cast from outside the enumeration draws in the terminal's colour
}

const char* style_code(Style style) {
    switch (style) {
        case Style::bold: return "\x1b[1m";
        case Style::faint: return "\x1b[2m";
        case Style::italic: return "\x1b[3m";
        case Style::underline: return "\x1b[4m";
        case Style::blink: return "\x1b[5m";
        case Style::reverse: return "\x1b[7m";
        case Style::concealed: return "\x1b[8m";
        case Style::crossed_out: return "\x1b[9m";
    }
    return "";
}

// Two's-complement difference of two clock readings, without the undefined overflow of a
// signed subtraction if a replaced clock returns extreme values.
std::int64_t clock_difference(std::int64_t later, std::int64_t earlier) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(later) -
                                     static_cast<std::uint64_t>(earlier));
}

}  // namespace

std::int64_t system_clock_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

ConsoleProgressBar::ConsoleProgressBar()
    : stream_(&std::cout),
      column_query_(terminal_columns),
      standard_output_(standard_output_identity()) {}

void ConsoleProgressBar::set_width(std::uint64_t width) { set_locked(width_, width); }
void ConsoleProgressBar::set_open_text(std::string text) {
    set_locked(open_text_, std::move(text));
}
void ConsoleProgressBar::set_fill_text(std::string text) {
    set_locked(fill_text_, std::move(text));
}
void ConsoleProgressBar::set_head_text(std::string text) {
    set_locked(head_text_, std::move(text));
}
void ConsoleProgressBar::set_rest_text(std::string text) {
    set_locked(rest_text_, std::move(text));
}
void ConsoleProgressBar::set_close_text(std::string text) {
    set_locked(close_text_, std::move(text));
}
void ConsoleProgressBar::set_prefix(std::string text) { set_locked(prefix_, std::move(text)); }
void ConsoleProgressBar::set_postfix(std::string text) { set_locked(postfix_, std::move(text)); }
void ConsoleProgressBar::set_colour(std::optional<Colour> colour) { set_locked(colour_, colour); }
void ConsoleProgressBar::set_styles(std::vector<Style> styles) {
    set_locked(styles_, std::move(styles));
}
void ConsoleProgressBar::set_show_percent(bool show) { set_locked(show_percent_, show); }
void ConsoleProgressBar::set_show_elapsed(bool show) { set_locked(show_elapsed_, show); }
void ConsoleProgressBar::set_show_remaining(bool show) { set_locked(show_remaining_, show); }
void ConsoleProgressBar::set_max_progress(std::uint64_t max_progress) {
    set_locked(max_progress_, max_progress);
}
void ConsoleProgressBar::set_stream(std::ostream& stream) { set_locked(stream_, &stream); }
void ConsoleProgressBar::set_clock(Clock clock) { set_locked(clock_, clock); }
void ConsoleProgressBar::set_column_query(ColumnQuery column_query) {
    set_locked(column_query_, column_query);
}

void ConsoleProgressBar::set_progress(std::uint64_t n) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_ = n;
    }
    // Outside the mutex: the callers serialise set_progress, so the start is recorded once.
    if ((show_elapsed_ || show_remaining_) && !start_recorded_) {
        start_time_ = clock_();
        start_recorded_ = true;
        first_report_ = true;
    }
    render();
}

void ConsoleProgressBar::mark_completed() {
    completed_ = true;
    render();
}

// Index of the head cell. The fraction goes through single precision on purpose: which cell
// is drawn at a boundary depends on that rounding (1 of 3 on 51 cells puts the head on cell
// 16, where exact arithmetic would give 17).
std::uint64_t ConsoleProgressBar::head_position() const {
    // 0 of 0 items counts as complete: past every cell.
    if (max_progress_ == 0) return std::numeric_limits<std::uint64_t>::max();
    const float percent = static_cast<float>(static_cast<double>(progress_) /
                                             static_cast<double>(max_progress_) * 100.0);
    const double cell = static_cast<double>(percent * static_cast<float>(width_)) / 100.0;
    // Any position at or past the last cell draws the same full bar; clamping also keeps an
    // out-of-range product from being converted to an integer.
    if (!(cell < static_cast<double>(width_))) return width_;
    return static_cast<std::uint64_t>(cell);
}

void ConsoleProgressBar::write_cells(std::ostream& out) const {
    struct Piece {
        const std::string* text;
        std::uint64_t columns;
    };
    // A piece of no measurable width (empty, a lone combining mark, a control) is drawn as a
    // blank cell, so that the loop always advances and the bar keeps its width.
    static const std::string blank = " ";
    const auto measured = [](const std::string& text) {
        const int w = display_width(text);
        return w < 1 ? Piece{&blank, 1} : Piece{&text, static_cast<std::uint64_t>(w)};
    };
    const Piece fill = measured(fill_text_);
    const Piece head = measured(head_text_);
    const Piece rest = measured(rest_text_);

    const std::uint64_t pos = head_position();
    std::uint64_t i = 0;  // columns drawn so far
    while (i < width_) {
        const Piece& piece = i < pos ? fill : i == pos ? head : rest;
        // A wide piece that does not fit is replaced by spaces, so the bar keeps its width.
        if (piece.columns > width_ - i) {
            out << std::string(width_ - i, ' ');
            break;
        }
        out << *piece.text;
        i += piece.columns;
    }
}

// |projected total - elapsed|, with the projection elapsed * max_progress / progress taken
// in single precision and rounded up. At 1 of 3 after 0.999999999 s the rounding of the
// elapsed time to 1 s shows as "00m:02s" left, not "00m:01s".
std::int64_t ConsoleProgressBar::remaining() const {
    std::int64_t projected = 0;
    if (progress_ != 0) {
        const float total =
            std::ceil(static_cast<float>(elapsed_) * static_cast<float>(max_progress_) /
                      static_cast<float>(progress_));
        // 2^63 is exact in single precision; beyond it the estimate saturates.
        constexpr float limit = 9223372036854775808.0f;
        projected = total >= limit    ? std::numeric_limits<std::int64_t>::max()
                    : total <= -limit ? std::numeric_limits<std::int64_t>::min()
                                      : static_cast<std::int64_t>(total);
    }
    const std::uint64_t distance =
        projected >= elapsed_
            ? static_cast<std::uint64_t>(projected) - static_cast<std::uint64_t>(elapsed_)
            : static_cast<std::uint64_t>(elapsed_) - static_cast<std::uint64_t>(projected);
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(distance > largest ? largest : distance);
}

std::string ConsoleProgressBar::postfix_text() const {
    std::ostringstream text;
    if (show_percent_) {
        const float percent =
            static_cast<float>(progress_) / static_cast<float>(max_progress_) * 100.0f;
        // 0 of 0 gives NaN and n of 0 infinity: both read as complete.
        text << ' ' << (!(percent < 100.0f) ? 100 : static_cast<int>(percent)) << '%';
    }
    // Without a recorded start there is no time to show; the placeholder has no "m".
    if (show_elapsed_) {
        text << " [";
        if (start_recorded_)
            format_duration(text, elapsed_);
        else
            text << "00:00s";
    }
    if (show_remaining_) {
        text << (show_elapsed_ ? "<" : " [");
        // The report that starts the clock, drawn within its first second, has no time to
        // project from: the time left is unknown then, not zero.
        constexpr std::int64_t one_second = 1'000'000'000;
        if (first_report_ && elapsed_ < one_second && !completed_ && progress_ < max_progress_)
            text << "--m:--s";
        else if (start_recorded_)
            format_duration(text, remaining());
        else
            text << "00:00s";
        text << ']';
    } else if (show_elapsed_) {
        text << ']';
    }
    text << ' ' << postfix_;
    return text.str();
}

bool ConsoleProgressBar::output_is_standard_output_as_built() const {
    if (!standard_output_) return false;
    const std::optional<FileIdentity> now = standard_output_identity();
    return now && *now == *standard_output_;
}

void ConsoleProgressBar::render() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The finished line stays as it was drawn: a terminal shows it once.
    if (line_ended_) return;
    const std::int64_t now = clock_();
    if (!completed_) elapsed_ = clock_difference(now, start_time_);
    if (stream_ == &std::cout && !output_is_standard_output_as_built()) {
        if (progress_ >= max_progress_) completed_ = true;
        return;
    }

    std::ostream& out = *stream_;
    const bool colours = colours_enabled(out);
    if (colours) {
        if (colour_) out << colour_code(*colour_);
        for (const Style style : styles_) out << style_code(style);
    }
    out << '\r' << prefix_ << open_text_;
    write_cells(out);
    out << close_text_;
    const std::string postfix = postfix_text();
    out << postfix;

    // Spaces up to the terminal's width wipe what a longer earlier line left behind, and the
    // second "\r" leaves the cursor at the start of the line. A line that fills the terminal
    // or more is neither padded nor cut; one of unknown width gets only the "\r".
    const int cols = column_query_();
    const int prefix_width = display_width(prefix_);
    const int postfix_width = display_width(postfix);
    if (prefix_width == -1 || postfix_width == -1) {
        out << '\r';
    } else {
        // 32-bit signed arithmetic, computed modulo 2^32 so that absurd settings wrap rather
        // than overflow.
        const std::uint32_t used =
            static_cast<std::uint32_t>(prefix_width) + static_cast<std::uint32_t>(postfix_width) +
            static_cast<std::uint32_t>(width_) + static_cast<std::uint32_t>(open_text_.size()) +
            static_cast<std::uint32_t>(close_text_.size());
        const auto gap = static_cast<std::int32_t>(static_cast<std::uint32_t>(cols) - used);
        if (gap > 0) out << std::string(static_cast<std::size_t>(gap), ' ') << '\r';
    }
    out.flush();

    first_report_ = false;
    if (progress_ >= max_progress_) completed_ = true;
    if (completed_) {
        if (colours) out << reset_code;
        out << '\n';
        out.flush();
        line_ended_ = true;
    }
}

}  // namespace ferrosim

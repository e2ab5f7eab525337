#pragma once

#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ferrosim/progress/terminal.hpp"

namespace ferrosim {

// Foreground colours of the line, by their select-graphic-rendition number 30 + value.
enum class Colour : int { black = 0, red, green, yellow, blue, magenta, cyan, white };

// Text attributes of the line; the values are not the rendition numbers (reverse video is
// 7, and 6, rapid blink, is skipped).
enum class Style : int {
    bold = 0,
    faint,
    italic,
    underline,
    blink,
    reverse,
    concealed,
    crossed_out
};

// Nanoseconds of the system (wall) clock since its epoch.
std::int64_t system_clock_ns();

// A one-line text progress bar, redrawn in place with a carriage return:
//
//   [============>                                     ] [00m:30s<01m:30s] Running simulations...
//
// The settings are made before the work starts. set_progress may then be called from several
// threads as long as the callers serialise it (the sweep calls it inside a critical section):
// the bar's mutex guards each assignment and each whole redraw, but the recording of the
// start time in set_progress and the flag set by mark_completed are not under it.
class ConsoleProgressBar {
public:
    // Time source and terminal width, replaceable so that a redraw can be reproduced byte for
    // byte: plain functions rather than an interface, since the bar has no virtual calls.
    using Clock = std::int64_t (*)();
    using ColumnQuery = int (*)();

    ConsoleProgressBar();
    ConsoleProgressBar(const ConsoleProgressBar&) = delete;
    ConsoleProgressBar& operator=(const ConsoleProgressBar&) = delete;

    void set_width(std::uint64_t width);  // cells between open_text and close_text
    void set_open_text(std::string text);
    void set_fill_text(std::string text);
    void set_head_text(std::string text);
    void set_rest_text(std::string text);
    void set_close_text(std::string text);
    void set_prefix(std::string text);
    void set_postfix(std::string text);
    void set_colour(std::optional<Colour> colour);
    void set_styles(std::vector<Style> styles);
    void set_show_percent(bool show);
    void set_show_elapsed(bool show);
    void set_show_remaining(bool show);
    void set_max_progress(std::uint64_t max_progress);
    void set_stream(std::ostream& stream);
    void set_clock(Clock clock);
    void set_column_query(ColumnQuery column_query);

    // Records n finished items and redraws. The first call with a time field shown starts the
    // elapsed-time clock.
    void set_progress(std::uint64_t n);
    // Finishes the bar for good and redraws it.
    void mark_completed();
    // Draws the line; once progress reaches max_progress the bar is complete: the finished
    // line, its elapsed time frozen, is ended with a newline, and later redraws draw nothing.
    // The remaining time reads "--m:--s" on the drawing of the report that starts the clock
    // when less than a second has passed since.
    void render();

private:
    // Every setting is changed under the mutex, as set_progress may read it meanwhile.
    template <typename Field, typename Value>
    void set_locked(Field& field, Value&& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        field = std::forward<Value>(value);
    }

    bool output_is_standard_output_as_built() const;
    std::uint64_t head_position() const;
    void write_cells(std::ostream& out) const;
    std::string postfix_text() const;
    std::int64_t remaining() const;

    std::uint64_t width_ = 100;
    std::string open_text_ = "[";
    std::string fill_text_ = "=";
    std::string head_text_ = ">";
    std::string rest_text_ = " ";
    std::string close_text_ = "]";
    std::string prefix_;
    std::string postfix_;
    std::optional<Colour> colour_;
    std::vector<Style> styles_;
    bool show_percent_ = false;
    bool show_elapsed_ = false;
    bool show_remaining_ = false;
    std::uint64_t max_progress_ = 100;
    std::ostream* stream_;
    Clock clock_ = system_clock_ns;
    ColumnQuery column_query_;
    // What descriptor 1 was when the bar was made: nothing is drawn on std::cout once it is
    // closed, or taken by another file (an open that found descriptor 1 free).
    std::optional<FileIdentity> standard_output_;

    std::uint64_t progress_ = 0;
    std::int64_t start_time_ = 0;  // system-clock nanoseconds; valid once start_recorded_
    bool first_report_ = false;    // the next drawing is that of the report that started the clock
    bool start_recorded_ = false;
    std::int64_t elapsed_ = 0;  // from start_time_ to the latest redraw before completion
    bool completed_ = false;
    bool line_ended_ = false;  // the finished line has been drawn and ended
    std::mutex mutex_;
};

}  // namespace ferrosim

/*
 * Puts a fixed set of display options and the caller's total on a bar the caller owns; it keeps
 * nothing itself, so a repeated call just sets them again.
 */
#include "ferrosim/sweep/sweep_progress_bar.hpp"

#include "ferrosim/progress/console_progress_bar.hpp"

namespace ferrosim {

void configure_sweep_bar(ConsoleProgressBar& bar, std::uint64_t total) {
    bar.set_width(50);
    bar.set_open_text("[");
    bar.set_fill_text("=");
    bar.set_head_text(">");
    bar.set_rest_text(" ");
    bar.set_close_text("]");
    bar.set_postfix("Running simulations...");
    bar.set_colour(Colour::yellow);
    bar.set_styles({Style::bold});
    bar.set_show_elapsed(true);
    bar.set_show_remaining(true);
    bar.set_max_progress(total);
}

}  // namespace ferrosim

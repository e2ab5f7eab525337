#pragma once

#include <string>

namespace ferrosim {

// Number of terminal columns that `text` occupies, decoded in the multibyte encoding of the
// current locale, or -1 when that number is unknown: the text holds a control character
// (below U+0020 or U+007F..U+009F), or it does not decode in that encoding. Widths follow
// Unicode 5.0: combining marks and format characters take no column, East Asian wide and
// full-width characters take two, every other character one. A NUL ends the text.
int display_width(const std::string& text);

// Columns of one code point by the rules above: -1, 0, 1 or 2.
int code_point_width(char32_t code_point);

}  // namespace ferrosim

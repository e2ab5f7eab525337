#include "ferrosim/progress/display_width.hpp"

#include <algorithm>
#include <cwchar>

#include "ferrosim/progress/zero_width_ranges.hpp"

namespace ferrosim {

namespace {

bool is_zero_width(char32_t code_point) {
    // First range whose last code point is not below code_point; it holds code_point
    // exactly when it also starts at or before it.
    const auto range =
        std::lower_bound(zero_width_ranges.begin(), zero_width_ranges.end(), code_point,
                         [](const CodePointRange& r, char32_t c) { return r.last < c; });
    return range != zero_width_ranges.end() && range->first <= code_point;
}

bool is_wide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || c == 0x2329 || c == 0x232A ||
           (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE10 && c <= 0xFE19) ||
           (c >= 0xFE30 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x2FFFD) ||
           (c >= 0x30000 && c <= 0x3FFFD);
}

}  // namespace

int code_point_width(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return -1;
    if (is_zero_width(c)) return 0;
    return is_wide(c) ? 2 : 1;
}

int display_width(const std::string& text) {
    // mbrtowc with a state of our own decodes in the caller's locale (LC_CTYPE) without
    // touching it, and unlike mbtowc keeps no hidden state shared between threads.
    std::mbstate_t state{};
    const char* next = text.data();
    std::size_t left = text.size();
    int width = 0;
    while (left > 0) {
        wchar_t wide = 0;
        const std::size_t used = std::mbrtowc(&wide, next, left, &state);
        if (used == 0) break;  // NUL
        // An invalid or truncated sequence: its columns are unknown, like a control's.
        if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) return -1;
        const int columns = code_point_width(static_cast<char32_t>(wide));
        if (columns < 0) return -1;
        width += columns;
        next += used;
        left -= used;
    }
    return width;
}

}  // namespace ferrosim

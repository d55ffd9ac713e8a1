/*
 * Formats bytes and times as strings, keeping no state between calls.
 */
#include "RowText.h"

#include <cstdio>

namespace rowtext {

std::string hexBytes(const char *data, std::size_t size)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    if (data == nullptr || size == 0)
        return out;
    // Three bytes give 8 characters; size 0 would wrap around here.
    out.reserve(size * 3 - 1);
    for (std::size_t i = 0; i < size; ++i) {
        // Where char is signed, 0xE9 would otherwise give a negative index.
        const auto byte = static_cast<unsigned char>(data[i]);
        if (i > 0)
            out += ' ';
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
    }
    return out;
}

std::string clockTime(int hour, int minute, int second, int millisecond)
{
    // In-range fields need 13 with the terminator; snprintf cuts longer text.
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", hour, minute, second, millisecond);
    return text;
}

} // namespace rowtext

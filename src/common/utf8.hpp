// UTF-8 encoding of one code point and validation of a byte string, for the
// readers that decode text formats themselves (JSON, XML).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {

inline void put_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// How many of the first `max` bytes of UTF-8 text `s` to keep so that the
// cut falls between characters.
inline size_t utf8_cut(std::string_view s, size_t max) {
    if (s.size() <= max) return s.size();
    while (max > 0 && (static_cast<unsigned char>(s[max]) & 0xC0) == 0x80) --max;
    return max;
}

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
inline bool is_utf8(std::string_view s) {
    const auto *b = reinterpret_cast<const unsigned char *>(s.data());
    const size_t n = s.size();
    for (size_t k = 0; k < n;) {
        const unsigned char c = b[k];
        if (c < 0x80) {
            ++k;
            continue;
        }
        size_t extra;
        uint32_t cp, min;
        if ((c & 0xE0) == 0xC0) extra = 1, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0) extra = 2, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0) extra = 3, cp = c & 0x07, min = 0x10000;
        else return false;
        if (k + extra >= n) return false;
        for (size_t j = 1; j <= extra; ++j) {
            if ((b[k + j] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (b[k + j] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        k += extra + 1;
    }
    return true;
}

}  // namespace quillon

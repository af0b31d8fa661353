/*
 * Converts UTF-8 to WinAnsi (cp1252) text at one byte per character, and counts or cuts UTF-8 by
 * character. decode reads one code point with its byte length. It marks overlong, out-of-range,
 * surrogate, truncated or malformed sequences as broken with length 1, so scanning resumes at the
 * next byte. toWinAnsi maps a code point to its cp1252 byte or to the replacement. fromUtf8,
 * utf8Length and utf8Prefix all step through the text with decode.
 */
#include "utils/win_ansi.h"

#include <array>
#include <cstdint>

namespace zentill::win_ansi {

namespace {

// cp1252 0x80..0x9F; 0 marks the five unassigned positions.
constexpr std::array<char32_t, 32> kHighControls = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

struct Decoded {
    char32_t codePoint;  // 0xFFFFFFFF for a broken sequence
    std::size_t length;
};

constexpr char32_t kBroken = 0xFFFFFFFF;

Decoded decode(std::string_view s, std::size_t pos) {
    // Callers keep pos below s.size().
    const auto lead = static_cast<unsigned char>(s[pos]);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return {kBroken, 1};
    }
    // A sequence cut off by the end of the text.
    if (s.size() - pos < length)
        return {kBroken, 1};
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[pos + k]);
        if ((b & 0xC0) != 0x80)
            return {kBroken, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (bytes C0 80 give 0, below the minimum 0x80), values past the Unicode
    // range, and surrogates.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return {kBroken, 1};
    return {cp, length};
}

char toWinAnsi(char32_t cp) {
    if (cp == '\t')
        return ' ';
    if (cp == '\n')
        return '\n';
    if (cp < 0x20 || cp == 0x7F)
        return kReplacement;
    // Below 0x80 and in 0xA0..0xFF the byte equals the code point.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<char>(cp);
    // Linear search of the 32 entries; the zero entries never match, because code point 0 has
    // already returned the replacement above.
    for (std::size_t i = 0; i < kHighControls.size(); ++i)
        if (kHighControls[i] == cp)
            return static_cast<char>(0x80 + i);
    return kReplacement;
}

}  // namespace

std::string fromUtf8(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Decoded d = decode(utf8, pos);
        pos += d.length;
        // "a\r\nb" and "a\rb" both become "a\nb".
        if (d.codePoint == '\r') {
            // "\r\n" is one break; a lone "\r" is a break too.
            if (pos < utf8.size() && utf8[pos] == '\n')
                continue;
            out += '\n';
            continue;
        }
        out += d.codePoint == kBroken ? kReplacement : toWinAnsi(d.codePoint);
    }
    return out;
}

std::size_t utf8Length(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < utf8.size(); ++count)
        pos += decode(utf8, pos).length;
    return count;
}

std::string_view utf8Prefix(std::string_view utf8, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < utf8.size(); ++n)
        pos += decode(utf8, pos).length;
    return utf8.substr(0, pos);
}

}  // namespace zentill::win_ansi

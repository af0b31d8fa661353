#pragma once

#include <string>
#include <string_view>

namespace zentill::win_ansi {

// What the base-14 fonts print for a character that WinAnsiEncoding cannot hold
// (₹, Devanagari, CJK, emoji) or for a broken UTF-8 sequence.
inline constexpr char kReplacement = '?';

// UTF-8 to WinAnsiEncoding (cp1252) bytes, one byte per character. Tabs become blanks,
// line breaks are kept ("\n"), other control characters become the replacement.
std::string fromUtf8(std::string_view utf8);

// Number of characters (code points) in UTF-8 text; a broken sequence counts per byte.
std::size_t utf8Length(std::string_view utf8);

// The first `count` characters of UTF-8 text.
std::string_view utf8Prefix(std::string_view utf8, std::size_t count);

}  // namespace zentill::win_ansi

#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace zentill {

// Code 128 with the shortest possible symbol: the choice among code sets A, B and C (with
// shifts and switches) is made by dynamic programming over the value, so no mix of sets
// yields fewer symbol characters. Our own rather than libzint's: zint 2.11 chooses sets by
// look-ahead rules and gives longer symbols for values with control characters ("A4" + 0x01
// takes 79 modules there, 68 here), which means narrower bars on a small label. The character set is ASCII 0-127: bytes above it would need
// FNC4, which most counter scanners misread, so such values are refused instead.
class Code128 {
public:
    // Symbol character values, start character first and check character last, without the
    // stop pattern. Empty when the value is empty or holds a byte outside 0-127.
    static std::optional<std::vector<int>> encodeValues(std::string_view value);

    // Alternating bar/space widths in modules, starting with a bar and ending with the
    // stop pattern's final bar. Empty when the value cannot be encoded.
    static std::optional<std::vector<int>> encodeWidths(std::string_view value);

    // Width in modules of the symbol whose values (start..check) are given, stop included.
    static int moduleCount(const std::vector<int>& values);

    static constexpr int kStartA = 103;
    static constexpr int kStartB = 104;
    static constexpr int kStartC = 105;
    static constexpr int kCodeA = 101;
    static constexpr int kCodeB = 100;
    static constexpr int kCodeC = 99;
    static constexpr int kShift = 98;
};

}  // namespace zentill

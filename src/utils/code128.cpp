/*
 * Finds the shortest sequence of Code 128 symbol values for an ASCII value and expands it into bar
 * and space widths. encodeValues() fills a table from the end of the value backwards with the
 * fewest symbols needed from each position in each code set, and whether to switch sets first. It
 * then walks that table forwards from the cheapest start set, emitting switch codes, shifts and
 * character values, and appends the mod-103 check value. encodeWidths() looks up each value's
 * six-element pattern and adds the stop pattern.
 */
#include "utils/code128.h"

#include <array>
#include <limits>

namespace zentill {

namespace {

// Bar/space widths of symbol values 0-105, six elements of 11 modules each.
constexpr std::array<const char*, 106> kPatterns = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212",
    "221213", "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221",
    "223211", "221132", "221231", "213212", "223112", "312131", "311222", "321122", "321221",
    "312212", "322112", "322211", "212123", "212321", "232121", "111323", "131123", "131321",
    "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331", "132131",
    "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311", "213131",
    "311123", "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111",
    "111224", "111422", "121124", "121421", "141122", "141221", "112214", "112412", "122114",
    "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111", "111242",
    "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232"};
// Seven elements totalling 13 modules, which is the 13 added in moduleCount().
constexpr const char* kStopPattern = "2331112";

enum Set { A = 0, B = 1, C = 2 };
// Divided by four so that adding a symbol or two to the value still gives a positive int.
constexpr int kInfinity = std::numeric_limits<int>::max() / 4;

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Set A maps control characters 0-31 to values 64-95 and ' ' to '_' to values 0-63: 0x01 gives 65,
// 'A' (65) gives 33.
int valueInA(unsigned char c) { return c < 32 ? c + 64 : c - 32; }  // c < 96
// Set B maps ' ' to DEL to values 0-95: 'a' (97) gives 65.
int valueInB(unsigned char c) { return c - 32; }                     // c >= 32
int switchCode(int to) { return to == A ? Code128::kCodeA : to == B ? Code128::kCodeB : Code128::kCodeC; }

struct Step {
    int cost = kInfinity;  // symbols for the rest of the value, starting in this set here
    int switchTo = -1;     // set to switch to before encoding here, or -1 to stay
};

}  // namespace

std::optional<std::vector<int>> Code128::encodeValues(std::string_view value) {
    const auto n = value.size();
    // Both an empty value and any byte above 127 make the result nullopt.
    if (n == 0) return std::nullopt;
    for (char ch : value)
        if (static_cast<unsigned char>(ch) > 127) return std::nullopt;
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(value[i]); };

    // Symbols needed from position i on without switching first; a character outside the
    // current one of A and B costs a shift plus the character.
    std::vector<std::array<Step, 3>> best(n + 1);
    // Nothing is left after the last character, so every set costs zero there.
    for (auto& s : best[n]) s.cost = 0;
    auto direct = [&](std::size_t i, int set) -> int {
        switch (set) {
        case A: return (at(i) < 96 ? 1 : 2) + best[i + 1][A].cost;
        case B: return (at(i) >= 32 ? 1 : 2) + best[i + 1][B].cost;
        default:
            // Set C takes two digits per symbol; a lone last digit or any non-digit makes staying
            // in C impossible here, so only a switch can leave this position.
            return i + 1 < n && isDigit(at(i)) && isDigit(at(i + 1)) ? 1 + best[i + 2][C].cost : kInfinity;
        }
    };
    // Runs backwards because each cost depends on the costs of later positions.
    for (std::size_t i = n; i-- > 0;) {
        const std::array<int, 3> stay = {direct(i, A), direct(i, B), direct(i, C)};
        for (int set = A; set <= C; ++set) {
            // Two switches in a row never beat one, so one switch per position suffices.
            Step step{stay[set], -1};
            for (int to = A; to <= C; ++to)
                if (to != set && stay[to] < kInfinity && 1 + stay[to] < step.cost) step = {1 + stay[to], to};
            best[i][set] = step;
        }
    }

    // All start characters cost one symbol, so the start set is the cheapest at position 0; on a
    // tie B wins, then C over A.
    int set = B;
    for (int s : {C, A})
        if (best[0][s].cost < best[0][set].cost) set = s;

    std::vector<int> values{set == A ? kStartA : set == B ? kStartB : kStartC};
    for (std::size_t i = 0; i < n;) {
        if (const int to = best[i][set].switchTo; to >= 0) {
            values.push_back(switchCode(to));
            set = to;
        }
        const unsigned char c = at(i);
        if (set == C) {
            // The table chose C here only when two digits follow, so at(i + 1) exists: "42"
            // becomes value 42.
            values.push_back((c - '0') * 10 + (at(i + 1) - '0'));
            i += 2;
            continue;
        }
        // A shift encodes just the next character in the other of A and B, and the walk stays in
        // the current set afterwards.
        if (set == A && c >= 96) {
            values.push_back(kShift);
            values.push_back(valueInB(c));
        } else if (set == B && c < 32) {
            values.push_back(kShift);
            values.push_back(valueInA(c));
        } else {
            values.push_back(set == A ? valueInA(c) : valueInB(c));
        }
        ++i;
    }

    // The start character has weight 1 and each later value its position. For "A": 104 + 1 × 33 =
    // 137, and 137 % 103 = 34.
    long check = values.front();
    for (std::size_t k = 1; k < values.size(); ++k) check += static_cast<long>(k) * values[k];
    values.push_back(static_cast<int>(check % 103));
    return values;
}

std::optional<std::vector<int>> Code128::encodeWidths(std::string_view value) {
    auto values = encodeValues(value);
    if (!values) return std::nullopt;
    std::vector<int> widths;
    // Six elements per value and seven for the stop pattern.
    widths.reserve(values->size() * 6 + 7);
    for (int v : *values)
        for (const char* p = kPatterns[static_cast<std::size_t>(v)]; *p; ++p) widths.push_back(*p - '0');
    for (const char* p = kStopPattern; *p; ++p) widths.push_back(*p - '0');
    return widths;
}

int Code128::moduleCount(const std::vector<int>& values) {
    // Eleven modules per value and thirteen for the stop pattern: "A" has three values and gives
    // 46.
    return static_cast<int>(values.size()) * 11 + 13;
}

}  // namespace zentill

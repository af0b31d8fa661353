#include "utils/code128.h"

#include <gtest/gtest.h>
#include <zint.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <queue>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using zentill::Code128;

namespace {

// Fewest symbol characters between start and check for `value`, found by a forward
// shortest-path search over (position, code set): an independent account of what the
// encoder must reach.
int referenceDataSymbols(const std::string& value) {
    const int n = static_cast<int>(value.size());
    auto inA = [](unsigned char c) { return c < 96; };
    auto inB = [](unsigned char c) { return c >= 32 && c < 128; };
    auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    std::vector<std::array<int, 3>> dist(n + 1, {INT_MAX, INT_MAX, INT_MAX});
    using Node = std::tuple<int, int, int>;  // cost, position, set (0 A, 1 B, 2 C)
    std::priority_queue<Node, std::vector<Node>, std::greater<>> queue;
    for (int set = 0; set < 3; ++set) {
        dist[0][set] = 0;
        queue.emplace(0, 0, set);
    }
    auto relax = [&](int cost, int pos, int set) {
        if (cost < dist[pos][set]) {
            dist[pos][set] = cost;
            queue.emplace(cost, pos, set);
        }
    };
    while (!queue.empty()) {
        const auto [cost, pos, set] = queue.top();
        queue.pop();
        if (cost != dist[pos][set]) continue;
        if (pos == n) return cost;
        for (int other = 0; other < 3; ++other)
            if (other != set) relax(cost + 1, pos, other);
        const auto c = static_cast<unsigned char>(value[pos]);
        if (set == 2) {
            if (pos + 1 < n && digit(c) && digit(static_cast<unsigned char>(value[pos + 1]))) relax(cost + 1, pos + 2, 2);
            continue;
        }
        const bool here = set == 0 ? inA(c) : inB(c);
        const bool there = set == 0 ? inB(c) : inA(c);
        if (here) relax(cost + 1, pos + 1, set);
        else if (there) relax(cost + 2, pos + 1, set);  // shift
    }
    return -1;
}

// Reads a symbol back to its text, checking start, check character and the meaning of
// every switch and shift.
std::string decode(const std::vector<int>& values) {
    EXPECT_GE(values.size(), 3u);
    int check = values.front();
    for (std::size_t k = 1; k + 1 < values.size(); ++k) check += static_cast<int>(k) * values[k];
    EXPECT_EQ(check % 103, values.back());
    int set = values.front() - Code128::kStartA;
    EXPECT_TRUE(set >= 0 && set <= 2);
    std::string text;
    auto character = [](int inSet, int v) {
        if (inSet == 0) return static_cast<char>(v < 64 ? v + 32 : v - 64);
        return static_cast<char>(v + 32);
    };
    for (std::size_t k = 1; k + 1 < values.size(); ++k) {
        const int v = values[k];
        if (set == 2) {
            if (v < 100) {
                text += static_cast<char>('0' + v / 10);
                text += static_cast<char>('0' + v % 10);
            } else if (v == Code128::kCodeA) set = 0;
            else if (v == Code128::kCodeB) set = 1;
            else ADD_FAILURE() << "value " << v << " in set C";
            continue;
        }
        if (v < 96) text += character(set, v);
        else if (v == Code128::kShift) text += character(1 - set, values[++k]);
        else if (v == Code128::kCodeC) set = 2;
        else if (v == (set == 0 ? Code128::kCodeB : Code128::kCodeA)) set = 1 - set;
        else ADD_FAILURE() << "value " << v << " in set " << set;
    }
    return text;
}

std::vector<std::string> mixedValues() {
    std::vector<std::string> values = {
        "ABC123456", "12345A67890", "1", "123", "12345", "1234567", "12", "0890123456789",
        "12345678901234567890123456", "A1234B", "AB12a", "0A00", "1a2345", "X123456Y7890123Z",
        std::string("\x01") + "abc", std::string("a\x01") + "b\x02" + "c", std::string("A4\x01"),
        std::string("\x01\x7f") + "3a8\x7f" + "9", "abcd\x1b" "efgh", "\x01\x02" "a\x03\x04", "SKU-00042 / x",
        std::string(1, '\0') + "00", "~`{|}\x7f", "Hello, World!",
    };
    std::mt19937 random(7);
    const std::string alphabet = "0123456789Aa\x01\x7f ";
    for (int i = 0; i < 3000; ++i) {
        std::string value;
        const int length = 1 + static_cast<int>(random() % 16);
        for (int k = 0; k < length; ++k)
            value += random() % 3 ? alphabet[random() % 10] : alphabet[10 + random() % (alphabet.size() - 10)];
        values.push_back(value);
    }
    return values;
}

int zintModules(const std::string& value, std::vector<bool>* row = nullptr) {
    zint_symbol* symbol = ZBarcode_Create();
    symbol->symbology = BARCODE_CODE128;
    const int status =
        ZBarcode_Encode(symbol, reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
    const int width = status < ZINT_ERROR ? symbol->width : -1;
    if (row && width > 0)
        for (int i = 0; i < width; ++i) row->push_back((symbol->encoded_data[0][i / 8] >> (i % 8)) & 1);
    ZBarcode_Delete(symbol);
    return width;
}

TEST(Code128, ShortestSymbolOverCodeSetsAndDecodesBack) {
    for (const std::string& value : mixedValues()) {
        SCOPED_TRACE(testing::PrintToString(value));
        const auto values = Code128::encodeValues(value);
        ASSERT_TRUE(values.has_value());
        EXPECT_EQ(decode(*values), value);
        EXPECT_EQ(static_cast<int>(values->size()) - 2, referenceDataSymbols(value));
        // zint 2.11 is not minimal with control characters (A4\x01: 79 modules instead of 68).
        EXPECT_LE(Code128::moduleCount(*values), zintModules(value));
    }
}

TEST(Code128, KnownMinimalLengths) {
    const std::pair<std::string, int> cases[] = {
        {"123456", 3},       // C C C
        {"12345", 4},        // one digit in A/B then switch to C, or the reverse: 4 either way
        {"ABC123456", 7},    // ABC, Code C, 3 pairs
        {"12345A67890", 9},  // odd digits: one in B, then pairs
        {"A4\x01", 3},       // all of it in A
        {"a\x01" "b", 4},    // shift for the control character
    };
    for (const auto& [value, dataSymbols] : cases) {
        SCOPED_TRACE(testing::PrintToString(value));
        EXPECT_EQ(static_cast<int>(Code128::encodeValues(value)->size()) - 2, dataSymbols);
    }
}

TEST(Code128, ModulePatternsMatchTheStandardTables) {
    // Values where zint must choose the same sets: each compares every bar and space of the
    // symbol characters in use (B: values 0-94, C: 0-99, A: 64-95, starts, switches, shift, stop).
    std::vector<std::string> values = {"", "", "", "ABC", "Aa\x01" "b", "", "AB123456", "123456ab", "1234\x01"};
    for (int c = 32; c < 127; ++c)
        if (c < '0' || c > '9') values[c < 80 ? 0 : 5] += static_cast<char>(c);
    for (int c = 1; c < 32; ++c) values[1] += static_cast<char>(c);
    for (int v = 0; v < 100; ++v) {
        // Symbols of at most 20 digit pairs, within zint's length limit.
        if (v % 20 == 0 && v > 0) values.emplace_back();
        values[v < 20 ? 2 : values.size() - 1] += std::to_string(v / 10) + std::to_string(v % 10);
    }
    for (const std::string& value : values) {
        SCOPED_TRACE(testing::PrintToString(value));
        const auto widths = Code128::encodeWidths(value);
        ASSERT_TRUE(widths.has_value());
        ASSERT_EQ(widths->size() % 6, 1u);
        std::vector<bool> ours;
        for (std::size_t i = 0; i < widths->size(); ++i) ours.insert(ours.end(), (*widths)[i], i % 2 == 0);
        EXPECT_EQ(static_cast<int>(ours.size()), Code128::moduleCount(*Code128::encodeValues(value)));
        std::vector<bool> theirs;
        if (zintModules(value, &theirs) == static_cast<int>(ours.size())) EXPECT_EQ(ours, theirs);
        else ADD_FAILURE() << "zint chose another length";
    }
}

TEST(Code128, RefusesWhatCode128CannotHold) {
    EXPECT_FALSE(Code128::encodeValues(""));
    EXPECT_FALSE(Code128::encodeValues("caf\xc3\xa9"));  // é in UTF-8
    EXPECT_FALSE(Code128::encodeWidths("\x80"));
    EXPECT_TRUE(Code128::encodeValues(std::string(1, '\0')));
}

}  // namespace

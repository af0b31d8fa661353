/*
 * Checks the number_text helpers. amountText formats money with two decimals and rounds ties away
 * from zero on the stored binary value. countText drops the decimals for whole numbers. realText
 * gives the shortest text that reads back to the same double and always shows a point.
 * parseDecimal accepts only a strict literal grammar, and trimUtf8 strips ASCII and Unicode blanks
 * from both ends.
 */
#include "utils/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace zentill::number_text;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct TextCase {
    double value;
    const char* text;
};

// 0.125 and 2.625 are exact binary ties and move away from zero. 1.005 and 9.995 are stored below
// the tie and round down. -0.004 rounds to zero and prints without a sign.
TEST(NumberText, AmountTextRoundsTiesAwayFromZero) {
    const TextCase cases[] = {
        {0.125, "0.13"},  {0.375, "0.38"},   {2.625, "2.63"},    {-0.125, "-0.13"}, {1.005, "1.00"},  // 1.005 is below the tie
        {0.115, "0.12"},  {12.5, "12.50"},   {0, "0.00"},        {-0.0, "0.00"},    {-0.004, "0.00"},
        {-5, "-5.00"},    {99.999, "100.00"}, {1234567.891, "1234567.89"},  {1e20, "100000000000000000000.00"},
        {9.995, "9.99"},  {999999999999.875, "999999999999.88"}, {1125899906842623.875, "1125899906842623.88"},
        {kNaN, "NaN"},    {kInf, "Infinity"}, {-kInf, "-Infinity"}, {1e21, "1e+21"}, {-1.5e22, "-1.5e+22"},
        {1.2345e300, "1.2345e+300"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(amountText(c.value), c.text) << c.value;
}

// Whole values print with no decimals; anything else gets two.
TEST(NumberText, CountTextKeepsWholeNumbersBare) {
    const TextCase cases[] = {{2, "2"},           {1.5, "1.50"}, {0, "0"},          {-0.0, "0"}, {-3, "-3"},
                              {2.5, "2.50"},      {18, "18"},    {1e20, "100000000000000000000"}, {1e21, "1e+21"},
                              {kNaN, "NaN"},      {kInf, "Infinity"}};
    for (const auto& c : cases)
        EXPECT_EQ(countText(c.value), c.text) << c.value;
}

// 0.30000000000000004 keeps all its digits because fewer would read back as a different double.
TEST(NumberText, RealTextIsShortestRoundTripWithAPoint) {
    const TextCase cases[] = {{12, "12.0"},  {12.5, "12.5"},   {0.1, "0.1"},   {-3, "-3.0"}, {1e21, "1e+21"},
                              {1e-7, "1e-7"}, {123456789012.0, "123456789012.0"}, {0.30000000000000004, "0.30000000000000004"}};
    for (const auto& c : cases)
        EXPECT_EQ(realText(c.value), c.text) << c.value;
}

// Only signs, digits, one point, an optional exponent and the exact words Infinity and NaN are
// accepted. Blanks, hexadecimal, lowercase inf or nan, grouping commas and trailing text all fail.
// Out-of-range exponents become infinity or zero instead of failing.
TEST(NumberText, ParseDecimalAcceptsOnlyTheLiteralGrammar) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"12.50", 12.5},  {"-3", -3},         {"+4", 4},        {".5", 0.5},    {"5.", 5},     {"1e3", 1000},
        {"1E+3", 1000},   {"2.5e-1", 0.25},   {"-Infinity", -kInf}, {"+Infinity", kInf}, {"1e400", kInf},
        {"-1e400", -kInf}, {"1e-400", 0},     {"0.000e999999", 0},
        {"", {}},         {".", {}},          {"+", {}},        {"1e", {}},     {"1e+", {}},   {"0x10", {}},
        {"inf", {}},      {"nan", {}},        {"infinity", {}}, {"1,250.00", {}}, {"Rs 12", {}}, {"12abc", {}},
        {" 1", {}},       {"1 ", {}},         {"--1", {}},      {"1..2", {}},   {"e5", {}},
    };
    for (const auto& c : cases) {
        auto parsed = parseDecimal(c.text);
        ASSERT_EQ(parsed.has_value(), c.value.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(*parsed, *c.value) << c.text;
        }
    }
    // NaN is accepted with or without a sign.
    EXPECT_TRUE(std::isnan(*parseDecimal("NaN")));
    EXPECT_TRUE(std::isnan(*parseDecimal("-NaN")));
}

// The no-break space and em space are stripped like ASCII blanks, while multibyte letters are kept
// intact.
TEST(NumberText, TrimRemovesAsciiAndUnicodeBlanks) {
    EXPECT_EQ(trimUtf8(" \t12.5\r\n"), "12.5");
    EXPECT_EQ(trimUtf8("\xC2\xA0" "7\xE2\x80\x83"), "7");  // no-break space, em space
    EXPECT_EQ(trimUtf8("Caf\xC3\xA9"), "Caf\xC3\xA9");
    EXPECT_EQ(trimUtf8("   "), "");
}

}  // namespace

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentill::number_text {

// A double's shortest round-trip text with at least one digit after the point ("12.0"),
// switching to the exponent form below 1e-6 and from 1e21 on ("1e+21", "1.5e-7").
std::string realText(double value);

// Two decimals, "." as the point, no grouping; exact binary ties round away from zero
// (0.125 -> "0.13") the way cash registers round. "NaN", "Infinity", "-Infinity";
// from 1e21 on the shortest exponent form ("1e+21").
std::string amountText(double value);

// A whole number in decimal digits, "-" in front when negative.
std::string integerText(std::int64_t value);

// Whole numbers without decimals ("2"), anything else as an amount text ("1.50").
std::string countText(double value);

// Decimal literal grammar of the print data: optional sign, digits with an optional point
// and fraction (or a point and digits), optional exponent; or "NaN"/"Infinity" with an
// optional sign. The whole text must match (no surrounding blanks, no hex, no partial parse).
std::optional<double> parseDecimal(std::string_view text);

// Whole-number text of job ids and copy counts: ASCII blanks around it are ignored; an
// optional sign, then decimal digits, or hexadecimal digits after "0x". A value beyond the
// 64-bit range is refused, or held to that range when `saturate` is set.
std::optional<std::int64_t> parseWholeNumber(std::string_view text, bool saturate);

// Strips ASCII and Unicode white space from both ends of UTF-8 text.
std::string_view trimUtf8(std::string_view text);

}  // namespace zentill::number_text

/*
 * Converts doubles and integers to text and parses decimal and whole-number text, plus trims UTF-8
 * white space. The formatters write through std::to_chars into stack buffers: realText gives the
 * shortest digits with exponent form from 1e21 up and below 1e-6, amountText gives two decimals
 * with exact ties rounded away from zero, and countText writes whole values without decimals. The
 * parsers check the full shape of the text by hand before from_chars converts it, so partial
 * matches, stray characters and white space inside the number are refused.
 */
#include "utils/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace zentill::number_text {

namespace {

// With no precision, to_chars writes the shortest digits that read back as the same double.
std::string toChars(double value, std::chars_format format) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
    // The string is built from the buffer up to result.ptr; to_chars writes no terminator.
    return {buffer, result.ptr};
}

std::string toChars(double value, std::chars_format format, int precision) {
    // Enough for every double below 1e21 with three decimals.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
    return {buffer, result.ptr};
}

// "1e+21", "1.5e-7": the shortest digits, no leading zeros in the exponent.
std::string exponentText(double value) {
    // to_chars writes forms like "1.5e-07"; the zeros after the exponent sign are removed, keeping
    // at least one digit, so "1e+00" becomes "1e+0".
    std::string text = toChars(value, std::chars_format::scientific);
    const auto e = text.find('e');
    // Without a digit after the exponent sign the text is returned as it stands.
    if (e == std::string::npos || e + 2 >= text.size())
        return text;
    std::size_t firstDigit = e + 2;
    std::size_t end = firstDigit;
    while (end + 1 < text.size() && text[end] == '0')
        ++end;
    text.erase(firstDigit, end - firstDigit);
    return text;
}

std::string nonFiniteText(double value) {
    if (std::isnan(value))
        return "NaN";
    return value < 0 ? "-Infinity" : "Infinity";
}

// Adds one unit in the last place of a non-negative decimal text such as "12.99".
void incrementLastDigit(std::string& text) {
    // Walks right to left over the digits, skipping the point and turning each 9 into 0 with a
    // carry: "12.99" gives "13.00", and "9.99" carries past the front and gains a leading '1',
    // giving "10.00".
    for (std::size_t i = text.size(); i-- > 0;) {
        if (text[i] == '.')
            continue;
        if (text[i] != '9') {
            ++text[i];
            return;
        }
        text[i] = '0';
    }
    text.insert(text.begin(), '1');
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string realText(double value) {
    if (!std::isfinite(value))
        return nonFiniteText(value);
    const double magnitude = std::fabs(value);
    // Zero stays in fixed form; 1.5e-7 becomes "1.5e-7".
    if (magnitude >= 1e21 || (magnitude != 0 && magnitude < 1e-6))
        return exponentText(value);
    std::string text = toChars(value, std::chars_format::fixed);
    // Whole values get ".0": 5 gives "5.0"; negative zero keeps its sign from to_chars and gives
    // "-0.0".
    if (text.find('.') == std::string::npos)
        text += ".0";
    return text;
}

std::string amountText(double value) {
    if (!std::isfinite(value))
        return nonFiniteText(value);
    const double magnitude = std::fabs(value);
    // Only finite values below 1e21 reach the rounding below.
    if (magnitude >= 1e21)
        return exponentText(value);

    // A double is an exact tie at the third decimal only when its fraction is an odd
    // number of eighths (x.125, x.375, ...): to_chars would round those to even, so they
    // are written exactly with three decimals and rounded up in magnitude by hand.
    double whole = 0;
    // modf splits off the fraction without rounding.
    const double eighths = std::modf(magnitude, &whole) * 8;  // exact: scaling by 2^3
    // 2.125 has one eighth, an odd count, so it is a tie: "2.125" loses its 5 and "2.12" becomes
    // "2.13". 2.675 is stored slightly below itself, is not a tie, and to_chars rounds it
    // correctly to "2.67".
    const bool tie = eighths == std::floor(eighths) && std::fmod(eighths, 2) == 1;
    std::string text;
    if (tie) {
        // A fraction in eighths needs at most three decimals, so this text is exact.
        text = toChars(magnitude, std::chars_format::fixed, 3);
        text.pop_back();  // the exact trailing 5
        incrementLastDigit(text);
    } else {
        // Formatting the magnitude and adding the sign afterwards makes the rounding the same for
        // both signs.
        text = toChars(magnitude, std::chars_format::fixed, 2);
    }
    // Every negative amount keeps its sign, also one that rounds to -0.00; negative zero does not.
    if (value < 0)
        text.insert(text.begin(), '-');
    return text;
}

std::string integerText(std::int64_t value) {
    char buffer[24];
    // 24 characters hold the longest int64, "-9223372036854775808".
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

// Accepts optional ASCII white space around an optional sign, an optional "0x" or "0X" hex prefix
// and digits. Out-of-range values clamp to the int64 limits when `saturate` is set and give
// nullopt otherwise.
std::optional<std::int64_t> parseWholeNumber(std::string_view text, bool saturate) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kSpace);
    // Empty or blank text gives nullopt.
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);

    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // Needs at least one character after the prefix: "0x" alone is read in base 10, stops at 'x'
    // and is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // from_chars into an unsigned type takes digits only: no second sign, no white space.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // A bare sign leaves no digits; from_chars would then end at the end of the text, so emptiness
    // is checked separately.
    if (text.empty() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A negative value may reach one past int64 max, which is -2^63.
    const bool tooLarge = error == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0);
    if (error != std::errc() && !tooLarge) return std::nullopt;
    if (tooLarge) {
        if (!saturate) return std::nullopt;
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // -2^63 has no positive int64, so it is returned directly instead of negated.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

std::string countText(double value) {
    // Fractions and non-finite values fall back to amountText: 2.5 gives "2.50".
    if (!std::isfinite(value) || value != std::trunc(value))
        return amountText(value);
    if (std::fabs(value) >= 1e21)
        return exponentText(value);
    if (value == 0)
        return "0";
    return toChars(value, std::chars_format::fixed, 0);
}

// Accepts an optional sign, then "NaN", "Infinity" or digits with an optional fraction ("5." and
// ".5" both pass) and an optional exponent with digits. The whole text must match, with no white
// space.
std::optional<double> parseDecimal(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::string_view body = text.substr(i);
    // "-NaN" also gives a NaN here; the sign is not applied to it.
    if (body == "NaN")
        return std::numeric_limits<double>::quiet_NaN();
    if (body == "Infinity")
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();

    std::size_t intDigits = 0, fracDigits = 0;
    while (i < text.size() && isDigit(text[i])) {
        ++i;
        ++intDigits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) {
            ++i;
            ++fracDigits;
        }
    }
    if (intDigits == 0 && fracDigits == 0)
        return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t expDigits = 0;
        while (i < text.size() && isDigit(text[i])) {
            ++i;
            ++expDigits;
        }
        if (expDigits == 0)
            return std::nullopt;
    }
    if (i != text.size())
        return std::nullopt;

    // from_chars takes no leading "+"; the sign is applied afterwards.
    const std::string_view unsignedText = text.front() == '+' || text.front() == '-' ? text.substr(1) : text;
    double value = 0;
    auto result = std::from_chars(unsignedText.data(), unsignedText.data() + unsignedText.size(), value,
                                  std::chars_format::general);
    // On a range error from_chars leaves value untouched, so the result is worked out by hand.
    if (result.ec == std::errc::result_out_of_range) {
        // Tell overflow from underflow by the decimal exponent of the first significant digit.
        long exponent = 0;
        const auto e = unsignedText.find_first_of("eE");
        const std::string_view mantissa = unsignedText.substr(0, e);
        if (e != std::string_view::npos) {
            std::string_view expText = unsignedText.substr(e + 1);
            bool expNegative = !expText.empty() && expText.front() == '-';
            if (!expText.empty() && (expText.front() == '+' || expText.front() == '-'))
                expText.remove_prefix(1);
            for (char c : expText) {
                exponent = exponent * 10 + (c - '0');
                // Stops growing past 100000 so the long cannot overflow; that is far beyond any
                // double's exponent.
                if (exponent > 100000)
                    break;
            }
            if (expNegative)
                exponent = -exponent;
        }
        const auto point = mantissa.find('.');
        const std::string_view integerPart = mantissa.substr(0, point);
        const auto firstNonZero = integerPart.find_first_not_of('0');
        long position = 0;
        if (firstNonZero != std::string_view::npos) {
            // The decimal exponent of the first significant digit: "123.4" gives 2 and "0.001"
            // gives -3.
            position = static_cast<long>(integerPart.size() - firstNonZero) - 1;
        } else if (point != std::string_view::npos) {
            const std::string_view fraction = mantissa.substr(point + 1);
            const auto significant = fraction.find_first_not_of('0');
            // A mantissa of only zeros gets a very negative position that still cannot overflow
            // when the exponent is added, so it ends as zero.
            position = significant == std::string_view::npos ? std::numeric_limits<long>::min() / 2
                                                             : -static_cast<long>(significant) - 1;
        }
        // "1e400" has 0 + 400 > 0 and becomes infinity; "1e-400" becomes zero, signed below.
        value = position + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc() || result.ptr != unsignedText.data() + unsignedText.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Removes ASCII space and tab through CR, and the UTF-8 encodings of the listed Unicode spaces and
// U+FEFF, from both ends. Returns a view into the same characters.
std::string_view trimUtf8(std::string_view text) {
    // Length of the white-space character at the front/back, or 0.
    auto spaceAt = [](std::string_view s, std::size_t pos) -> std::size_t {
        const auto c = static_cast<unsigned char>(s[pos]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0D))
            return 1;
        auto rest = [&](std::size_t n) { return s.size() - pos >= n; };
        auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[pos + k]); };
        // U+0085 and U+00A0.
        if (c == 0xC2 && rest(2) && (byte(1) == 0x85 || byte(1) == 0xA0))
            return 2;
        if (c == 0xE1 && rest(3) && byte(1) == 0x9A && byte(2) == 0x80)  // U+1680
            return 3;
        if (c == 0xE2 && rest(3)) {
            if (byte(1) == 0x80 && (byte(2) <= 0x8A || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF))
                return 3;  // U+2000..200A, 2028, 2029, 202F
            if (byte(1) == 0x81 && byte(2) == 0x9F)  // U+205F
                return 3;
        }
        if (c == 0xE3 && rest(3) && byte(1) == 0x80 && byte(2) == 0x80)  // U+3000
            return 3;
        if (c == 0xEF && rest(3) && byte(1) == 0xBB && byte(2) == 0xBF)  // U+FEFF
            return 3;
        return 0;
    };
    while (!text.empty()) {
        const std::size_t n = spaceAt(text, 0);
        if (n == 0)
            break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        // Step back to the start of the last UTF-8 sequence.
        std::size_t start = text.size() - 1;
        // Steps back over at most three continuation bytes to find the lead byte of the final
        // sequence.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4)
            --start;
        const std::size_t n = spaceAt(text, start);
        // Trimming stops unless the white-space match ends exactly at the end of the text.
        if (n == 0 || start + n != text.size())
            break;
        text.remove_suffix(n);
    }
    return text;
}

}  // namespace zentill::number_text

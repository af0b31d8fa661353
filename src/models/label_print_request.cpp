/*
 * Parses a label print request from raw JSON text into LabelPrintRequest, made of the label
 * settings flags and a list of LabelItem. Types are checked strictly: texts must be strings or
 * null, flags booleans or null, and a wrong type throws LabelRequestError with a message that
 * names the path, such as "items[3].name". Numbers are looser: price, mrp and copies accept JSON
 * numbers or numeric strings, read through parseDouble and parseInt, and an unreadable value falls
 * back to its default. Integers saturate at the bounds of int instead of wrapping.
 */
#include "models/label_print_request.h"

#include "utils/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zentill {

namespace {

using json = nlohmann::json;

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Returns an empty view when the text is all whitespace, which parseDouble then rejects as having
// no digits.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Values far outside int (1e30 copies) saturate instead of overflowing the conversion.
int clampToInt(double value) {
    constexpr double kMax = std::numeric_limits<int>::max();
    constexpr double kMin = std::numeric_limits<int>::min();
    if (value >= kMax) return std::numeric_limits<int>::max();
    if (value <= kMin) return std::numeric_limits<int>::min();
    return static_cast<int>(value);  // truncates toward zero
}

// Chosen over the double overload for int64 and uint64 arguments, since an exact template match
// wins; unsigned types need only the upper bound check. Example: uint64 5000000000 gives
// 2147483647.
template <typename Integer>
int clampToInt(Integer value) {
    if (value > static_cast<Integer>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if constexpr (std::is_signed_v<Integer>)
        if (value < static_cast<Integer>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

std::string describe(const json& value) { return value.type_name(); }

std::string inQuotes(std::string_view key) { return "\"" + std::string(key) + "\""; }

// Returns nullptr for a missing key; isAbsent treats that and JSON null alike.
const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool isAbsent(const json* value) { return value == nullptr || value->is_null(); }

// where is the item's path, so a number in the "name" of item 2 throws with "items[2].name" in the
// message.
std::optional<std::string> optionalText(const json& item, const char* key, const std::string& where) {
    const json* value = member(item, key);
    if (isAbsent(value)) return std::nullopt;
    if (!value->is_string())
        throw LabelRequestError(inQuotes(where + "." + key) + " must be text or null, not " + describe(*value));
    return value->get<std::string>();
}

// fallback applies to a missing or null key. Any type other than boolean throws, so "yes" or 1 are
// refused.
bool flag(const json& settings, const char* key, bool fallback) {
    const json* value = member(settings, key);
    if (isAbsent(value)) return fallback;
    if (!value->is_boolean())
        throw LabelRequestError(inQuotes(std::string("settings.") + key) + " must be true, false or null, not " +
                                describe(*value));
    return value->get<bool>();
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the reader needs only the rest.
std::string withoutExceptionTag(const char* what) {
    std::string_view text = what;
    if (text.starts_with("[")) {
        if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

}  // namespace

// Accepts an optional sign, the exact words NaN and Infinity, and plain decimals with an optional
// exponent. The sign is stripped first because std::from_chars takes no '+', and the hand scan
// keeps out forms that from_chars would take, such as "inf" or "nan". Out-of-range results are
// rebuilt below, because from_chars leaves value untouched in that case.
std::optional<double> LabelPrintRequest::parseDouble(std::string_view text) {
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity")
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();

    // digits [. digits] | . digits, then an optional exponent; nothing else (no hex, no "inf").
    std::size_t i = 0;
    const std::size_t intStart = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    const std::size_t intDigits = i - intStart;
    std::size_t fracStart = i, fracDigits = 0;
    if (i < text.size() && text[i] == '.') {
        fracStart = ++i;
        while (i < text.size() && isDigit(text[i])) ++i;
        fracDigits = i - fracStart;
    }
    if (intDigits + fracDigits == 0) return std::nullopt;
    long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
        const std::size_t expStart = i;
        while (i < text.size() && isDigit(text[i])) {
            // Capping the exponent at 100000 keeps the running value from overflowing long on a
            // very long exponent; an exponent that large already overflows or underflows a double.
            exponent = std::min(exponent * 10 + (text[i] - '0'), 100000L);
            ++i;
        }
        if (i == expStart) return std::nullopt;
        if (negativeExponent) exponent = -exponent;
    }
    if (i != text.size()) return std::nullopt;

    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Example: "1e400" has one significant integer digit, so magnitude 1, and 1 + 400 > 0 gives
    // infinity. "0.001e-400" has two leading zeros in its fraction, so magnitude -2, and -402
    // gives 0.
    if (error == std::errc::result_out_of_range) {
        // Decimal position of the first significant digit decides overflow or underflow.
        long magnitude = 0;
        std::size_t k = intStart;
        while (k < intStart + intDigits && text[k] == '0') ++k;
        if (k < intStart + intDigits) {
            magnitude = static_cast<long>(intStart + intDigits - k);
        } else {
            std::size_t z = fracStart;
            while (z < fracStart + fracDigits && text[z] == '0') ++z;
            magnitude = -static_cast<long>(z - fracStart);
        }
        value = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<int> LabelPrintRequest::parseInt(std::string_view text) {
    // Long digit strings clamp instead of wrapping.
    const std::optional<std::int64_t> value = number_text::parseWholeNumber(text, true);
    if (!value) return std::nullopt;
    return clampToInt(*value);
}

std::optional<double> LabelPrintRequest::asDouble(const json* value) {
    if (isAbsent(value)) return std::nullopt;
    // JSON numbers of every kind convert straight to double. Strings go through parseDouble, so
    // "12.50" gives 12.5 and "Infinity" gives infinity.
    if (value->is_number()) return value->get<double>();
    // Booleans, arrays and objects read as their JSON text, which is never a number.
    if (!value->is_string()) return std::nullopt;
    return parseDouble(value->get_ref<const std::string&>());
}

std::optional<int> LabelPrintRequest::asInt(const json* value) {
    if (isAbsent(value)) return std::nullopt;
    // Integer JSON numbers saturate, so 3000000000 gives 2147483647.
    if (value->is_number_unsigned()) return clampToInt(value->get<std::uint64_t>());
    if (value->is_number_integer()) return clampToInt(value->get<std::int64_t>());
    std::optional<double> real;
    if (value->is_number_float()) {
        real = value->get<double>();
    } else if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        // A string is tried as a whole number first and then as a decimal: "3" gives 3, "2.9"
        // gives 2 after truncation toward zero, and "abc" gives no value.
        if (auto whole = parseInt(text)) return whole;
        real = parseDouble(text);
        if (!real) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // NaN and infinities cannot be clamped, so they throw. The message carries no path here, and
    // fromJson adds one. Example: the string "NaN" throws "is not a finite number: \"NaN\"".
    if (!std::isfinite(*real)) throw LabelRequestError("is not a finite number: " + value->dump());
    return clampToInt(std::trunc(*real));
}

LabelPrintRequest LabelPrintRequest::fromJson(std::string_view text) {
    json root;
    try {
        root = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        // Also number overflow (1e400), which nlohmann reports as out_of_range.
        throw LabelRequestError("not valid JSON: " + withoutExceptionTag(e.what()));
    }
    // Arrays, strings and numbers at the top level are refused, and the message names their JSON
    // type.
    if (!root.is_object())
        throw LabelRequestError("the request must be a JSON object, not " + describe(root));

    LabelPrintRequest request;
    const json* items = member(root, "items");
    if (!isAbsent(items) && !items->is_array())
        throw LabelRequestError("\"items\" must be an array or null, not " + describe(*items));
    const json* settings = member(root, "settings");
    if (!isAbsent(settings) && !settings->is_object())
        throw LabelRequestError("\"settings\" must be an object or null, not " + describe(*settings));

    // Flags are read only when a settings object is given; otherwise request.options keeps its own
    // defaults. Inside a given object, a missing key shows price and barcode and hides SKU and
    // shop.
    if (!isAbsent(settings)) {
        request.options.showPrice = flag(*settings, "show_price", true);
        request.options.showBarcode = flag(*settings, "show_barcode", true);
        request.options.showSku = flag(*settings, "show_sku", false);
        request.options.showShop = flag(*settings, "show_shop", false);
    }

    // A missing or null item list yields a request with settings only and no items.
    if (isAbsent(items)) return request;
    request.items.reserve(items->size());
    for (std::size_t index = 0; index < items->size(); ++index) {
        const json& element = (*items)[index];
        const std::string where = "items[" + std::to_string(index) + "]";
        if (!element.is_object())
            throw LabelRequestError(inQuotes(where) + " must be an object, not " + describe(element));
        LabelItem item;
        item.name = optionalText(element, "name", where).value_or(std::string());
        item.barcode = optionalText(element, "barcode", where);
        item.sku = optionalText(element, "sku", where);
        item.shop = optionalText(element, "shop", where);
        // An unreadable price becomes 0 and an unreadable mrp stays empty; neither throws.
        item.price = asDouble(member(element, "price")).value_or(0.0);
        item.mrp = asDouble(member(element, "mrp"));
        try {
            // Missing or unreadable copies become 1. Only a non-finite value throws, and it is
            // rethrown with its path, e.g. "\"items[2].copies\" is not a finite number: \"NaN\"".
            item.copies = asInt(member(element, "copies")).value_or(1);
        } catch (const LabelRequestError& e) {
            throw LabelRequestError(inQuotes(where + ".copies") + " " + e.what());
        }
        request.items.push_back(std::move(item));
    }
    return request;
}

}  // namespace zentill

#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zentill {

// A label request that cannot be read. The text says what was wrong; the page bridge puts
// "Malformed label data: " in front of it.
class LabelRequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Texts are UTF-8. Copies are kept as sent (clamped only to the range of int); the label
// screen and printing hold them to 1..99, and sums over items belong in 64 bits.
struct LabelItem {
    std::string name;
    double price = 0;
    std::optional<double> mrp;
    std::optional<std::string> barcode;
    std::optional<std::string> sku;
    std::optional<std::string> shop;
    int copies = 1;

    LabelItem withCopies(int newCopies) const {
        LabelItem copy = *this;
        copy.copies = newCopies;
        return copy;
    }
    bool operator==(const LabelItem&) const = default;
};

struct LabelDisplayOptions {
    bool showPrice = true;
    bool showBarcode = true;
    bool showSku = false;
    bool showShop = false;

    bool operator==(const LabelDisplayOptions&) const = default;
};

struct LabelPrintRequest {
    std::vector<LabelItem> items;
    LabelDisplayOptions options;

    // Throws LabelRequestError.
    static LabelPrintRequest fromJson(std::string_view text);

    // Lenient number reading of the numeric fields; a missing key is passed as nullptr.
    // Public for tests.
    static std::optional<double> asDouble(const nlohmann::json* value);
    // Whole part, clamped to the range of int. Throws LabelRequestError for text that reads
    // as not-a-number or infinite.
    static std::optional<int> asInt(const nlohmann::json* value);

    // The number grammars on their own (white space around allowed). Public for tests.
    static std::optional<double> parseDouble(std::string_view text);
    static std::optional<int> parseInt(std::string_view text);
};

}  // namespace zentill

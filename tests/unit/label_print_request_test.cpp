/*
 * Checks LabelPrintRequest::fromJson, which turns a JSON print request into display flags and a
 * list of LabelItem values. The tests pin down the defaults for missing or null keys and the loose
 * coercion of price, mrp and copies from numbers or numeric strings. They also check that each
 * rejected input throws LabelRequestError with a message naming the offending path and JSON type,
 * and no library exception text. onlyItem() wraps one item object in a request and returns it.
 */
#include "models/label_print_request.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <optional>
#include <string>

using zentill::LabelDisplayOptions;
using zentill::LabelItem;
using zentill::LabelPrintRequest;
using zentill::LabelRequestError;
using json = nlohmann::json;

namespace {

// Expects exactly one parsed item; at(0) then throws rather than reading past an empty list.
LabelItem onlyItem(const std::string& itemJson) {
    const auto request = LabelPrintRequest::fromJson(R"({"items":[)" + itemJson + "]}");
    EXPECT_EQ(request.items.size(), 1u);
    return request.items.at(0);
}

// Absent, null and empty settings all give the defaults: price and barcode shown, SKU and shop
// hidden.
TEST(LabelPrintRequest, EmptyObjectHasNoItemsAndDefaultFlags) {
    for (const char* text : {"{}", R"({"items":null,"settings":null})", R"({"items":[],"settings":{}})",
                             R"({"settings":{"show_price":null,"show_barcode":null,"show_sku":null,"show_shop":null}})"}) {
        SCOPED_TRACE(text);
        const auto request = LabelPrintRequest::fromJson(text);
        EXPECT_TRUE(request.items.empty());
        EXPECT_EQ(request.options, (LabelDisplayOptions{true, true, false, false}));
    }
}

// Unknown keys, including label sizes, are ignored without error.
TEST(LabelPrintRequest, FlagsAreReadAndSizesIgnored) {
    const auto request = LabelPrintRequest::fromJson(
        R"({"settings":{"show_price":false,"show_barcode":false,"show_sku":true,"show_shop":true,
            "width_mm":38,"height_mm":25,"other":"x"},"extra":[1,2]})");
    EXPECT_EQ(request.options, (LabelDisplayOptions{false, false, true, true}));
}

// A bare item gets price 0, copies 1 and no optional texts. A null or missing name becomes an
// empty string.
TEST(LabelPrintRequest, ItemWithOnlyANameGetsDefaults) {
    const LabelItem item = onlyItem(R"({"name":"Rice 1kg"})");
    EXPECT_EQ(item, (LabelItem{"Rice 1kg", 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1}));
    EXPECT_EQ(onlyItem(R"({"name":null})").name, "");
    EXPECT_EQ(onlyItem("{}").name, "");
}

// Items keep their input order, and non-ASCII text is kept as given.
TEST(LabelPrintRequest, FullItemKeepsOrderAndTexts) {
    const auto request = LabelPrintRequest::fromJson(
        R"({"items":[{"name":"Tea","price":99,"mrp":129.5,"barcode":"0890123","sku":"T-1","shop":"Café",
                      "copies":3,"unknown":{}},{"name":"Second"}]})");
    ASSERT_EQ(request.items.size(), 2u);
    EXPECT_EQ(request.items[0], (LabelItem{"Tea", 99, 129.5, "0890123", "T-1", "Café", 3}));
    EXPECT_EQ(request.items[1].name, "Second");
}

// One value used for both price and mrp in a single item.
struct NumberCase {
    const char* json;  // the value of the key
    std::optional<double> price;  // nullopt: the price falls back to 0
    std::optional<double> mrp;
};

// Numeric strings are trimmed and parsed, and decimal overflow becomes infinity. Anything
// unparsable leaves price at 0 and mrp absent. A JSON 0 still counts as a present MRP.
TEST(LabelPrintRequest, PriceAndMrpCoercion) {
    const NumberCase cases[] = {
        {"12.5", 12.5, 12.5},
        {"\"12.50\"", 12.5, 12.5},
        {"\"  -3e2 \"", -300, -300},
        {"\"+.5\"", 0.5, 0.5},
        {"\"7.\"", 7, 7},
        {"0", 0, 0},  // an MRP of 0 is present
        {"\"abc\"", std::nullopt, std::nullopt},
        {"\"12abc\"", std::nullopt, std::nullopt},
        {"\"0x10\"", std::nullopt, std::nullopt},  // no hexadecimal reals
        {"\"inf\"", std::nullopt, std::nullopt},
        {"\"\"", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt},
        {"{}", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"\"1e400\"", INFINITY, INFINITY},
        {"\"-Infinity\"", -INFINITY, -INFINITY},
        {"\"1e-400\"", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const LabelItem item = onlyItem(std::string(R"({"price":)") + c.json + R"(,"mrp":)" + c.json + "}");
        EXPECT_EQ(item.price, c.price.value_or(0));
        EXPECT_EQ(item.mrp, c.mrp);
    }
    // A "NaN" string is kept as NaN for both fields, even with blanks around it.
    const LabelItem nan = onlyItem(R"({"price":"NaN","mrp":" NaN "})");
    EXPECT_TRUE(std::isnan(nan.price));
    ASSERT_TRUE(nan.mrp.has_value());
    EXPECT_TRUE(std::isnan(*nan.mrp));
    EXPECT_FALSE(onlyItem(R"({"price":1})").mrp.has_value());
}

// Copies truncate toward zero (2.9 gives 2, -2.9 gives -2) and saturate at the int limits.
// Hexadecimal strings are accepted here, unlike in price. Non-numeric values fall back to 1.
TEST(LabelPrintRequest, CopiesCoercion) {
    const std::pair<const char*, int> cases[] = {
        {"0", 0},          {"-3", -3},          {"250", 250},        {"2.9", 2},          {"-2.9", -2},
        {"\"3\"", 3},      {"\" 4 \"", 4},      {"\"+5\"", 5},       {"\"0x1F\"", 31},    {"\"-0x10\"", -16},
        {"\"2.7\"", 2},    {"\"-2.7\"", -2},    {"\"1e2\"", 100},    {"\"many\"", 1},     {"\"\"", 1},
        {"null", 1},       {"true", 1},         {"[3]", 1},          {"1e30", INT_MAX},   {"-1e30", INT_MIN},
        {"9223372036854775807", INT_MAX},       {"18446744073709551615", INT_MAX},        {"\"99999999999999999999\"", INT_MAX},
        {"\"-99999999999999999999\"", INT_MIN}, {"\"1e30\"", INT_MAX},                    {"\"0xFFFFFFFFFFFFFFFFFFFF\"", INT_MAX},
    };
    for (const auto& [value, copies] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(onlyItem(std::string(R"({"copies":)") + value + "}").copies, copies);
    }
    EXPECT_EQ(onlyItem("{}").copies, 1);
}

// Each failure must name its path, such as "items[1].copies", and the JSON type found.
TEST(LabelPrintRequest, FailuresNameWhatWasWrong) {
    const std::pair<const char*, const char*> cases[] = {
        {"not json", "not valid JSON"},
        {"", "not valid JSON"},
        {R"({"items":[{"price":1e400}]})", "not valid JSON"},
        {"{\"items\":[{\"name\":\"\xff\"}]}", "not valid JSON"},  // not UTF-8
        {"[]", "must be a JSON object, not array"},
        {"null", "must be a JSON object, not null"},
        {R"({"items":{}})", "\"items\" must be an array or null, not object"},
        {R"({"items":"x"})", "\"items\" must be an array or null, not string"},
        {R"({"settings":[]})", "\"settings\" must be an object or null, not array"},
        {R"({"settings":{"show_sku":"true"}})", "\"settings.show_sku\" must be true, false or null, not string"},
        {R"({"settings":{"show_price":1}})", "\"settings.show_price\" must be true, false or null, not number"},
        {R"({"items":[{"name":"a"},3]})", "\"items[1]\" must be an object, not number"},
        {R"({"items":[{"barcode":890123}]})", "\"items[0].barcode\" must be text or null, not number"},
        {R"({"items":[{"name":false}]})", "\"items[0].name\" must be text or null, not boolean"},
        {R"({"items":[{"sku":["a"]}]})", "\"items[0].sku\" must be text or null, not array"},
        {R"({"items":[{"shop":{}}]})", "\"items[0].shop\" must be text or null, not object"},
        {R"({"items":[{"copies":"NaN"}]})", "\"items[0].copies\" is not a finite number: \"NaN\""},
        {R"({"items":[{},{"copies":" Infinity"}]})", "\"items[1].copies\" is not a finite number"},
        {R"({"items":[{"copies":"-1e999"}]})", "\"items[0].copies\" is not a finite number"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            LabelPrintRequest::fromJson(text);
            ADD_FAILURE() << "parsed";
        } catch (const LabelRequestError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
            // The underlying JSON library's exception text must not leak into the message.
            EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos) << e.what();
        }
    }
}

// Barcode digits stay text, so leading zeros survive and an empty string stays present.
TEST(LabelPrintRequest, BarcodeDigitsAsTextAreKept) {
    EXPECT_EQ(onlyItem(R"({"barcode":"00890123"})").barcode, "00890123");
    EXPECT_EQ(onlyItem(R"({"barcode":""})").barcode, "");
}

}  // namespace

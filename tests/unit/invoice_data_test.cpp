/*
 * Checks InvoiceData::fromJson and its num coercion against hand-written JSON and a fixture file.
 * The parse helper defaults the document type to "invoice". Case tables pin the lookup rules. The
 * first listed key that holds a non-null value wins. A "data" object replaces the top level.
 * Strings count as numbers only in plain decimal form. Wrong-shaped objects or lists throw
 * InvoiceParseError with a non-empty message.
 */
#include "models/invoice_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using nlohmann::json;
using zentill::InvoiceData;
using zentill::InvoiceParseError;

namespace {

InvoiceData parse(const char* text, const std::string& type = "invoice") {
    return InvoiceData::fromJson(json::parse(text), type);
}

TEST(InvoiceData, NumberCoercionFollowsTheDecimalGrammar) {
    struct Case {
        const char* json;
        double value;
    };
    // Strings are trimmed of whitespace, including tab and newline, and then accepted with an
    // exponent or a leading dot. Separators, currency prefixes, hex, trailing letters, booleans,
    // null, the empty string, arrays and objects all give 0. The largest unsigned 64-bit integer
    // converts to its nearest double.
    const Case cases[] = {
        {"12", 12},         {"12.5", 12.5},     {"-7", -7},          {"18446744073709551615", 18446744073709551615.0},
        {"\" 12.50 \"", 12.5}, {"\"\\t99.5\\n\"", 99.5}, {"\"1,250.00\"", 0}, {"\"Rs 12\"", 0},
        {"\"0x10\"", 0},    {"\"12abc\"", 0},   {"true", 0},         {"false", 0},   {"null", 0},
        {"\"\"", 0},        {"\"-Infinity\"", -INFINITY},            {"[1]", 0},     {"{\"a\":1}", 0},
        {"\"1e3\"", 1000},  {"\".5\"", 0.5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InvoiceData::num(json::parse(c.json)), c.value) << c.json;
    // NaN text, even padded and signed, comes out as NaN rather than 0.
    EXPECT_TRUE(std::isnan(InvoiceData::num(json("NaN"))));
    EXPECT_TRUE(std::isnan(InvoiceData::num(json(" +NaN "))));
}

TEST(InvoiceData, DocumentFieldsTakeTheFirstKeyThatGivesAValue) {
    struct Case {
        const char* json;
        const char* number;
        const char* customer;
        const char* vendor;
    };
    // Numbers become text as written: 1001 as "1001" and 12.0 as "12.0". A bare id gains "#", as
    // in "#77". An empty customer_name is kept rather than falling back to "Walk-in". Vendor
    // lookup runs vendor_name, then vendor.business_name, then vendor.name, then "Store". A
    // non-object "data" is ignored.
    const Case cases[] = {
        {R"({"invoice_number": 1001})", "1001", "Walk-in", "Store"},
        {R"({"invoice_number": 12.0})", "12.0", "Walk-in", "Store"},
        {R"({"invoice_number": null, "order_number": "ORD-9", "number": "N"})", "ORD-9", "Walk-in", "Store"},
        {R"({"id": 77})", "#77", "Walk-in", "Store"},
        {R"({"number": true})", "true", "Walk-in", "Store"},
        {R"({"customer_name": ""})", "", "", "Store"},
        {R"({"customer_name": null, "customer": {"name": "Asha"}})", "", "Asha", "Store"},
        {R"({"vendor": {"business_name": "Biz", "name": "Owner"}})", "", "Walk-in", "Biz"},
        {R"({"vendor_name": "Top", "vendor": {"business_name": "Biz"}})", "", "Walk-in", "Top"},
        {R"({"vendor": {"name": "Owner"}})", "", "Walk-in", "Owner"},
        {R"({"vendor": null, "customer": null})", "", "Walk-in", "Store"},
        {R"({"data": {"invoice_number": "IN"}, "order_number": "TOP"})", "IN", "Walk-in", "Store"},
        {R"({"data": "text", "order_number": "TOP"})", "TOP", "Walk-in", "Store"},
        {R"({"data": [1], "order_number": "TOP"})", "TOP", "Walk-in", "Store"},
    };
    for (const auto& c : cases) {
        const InvoiceData d = parse(c.json);
        EXPECT_EQ(d.number, c.number) << c.json;
        EXPECT_EQ(d.customerName, c.customer) << c.json;
        EXPECT_EQ(d.vendorName, c.vendor) << c.json;
    }
}

TEST(InvoiceData, ReadsAmountsTextsAndDefaults) {
    const InvoiceData d = parse(R"({
        "subtotal": "abc", "sub_total": 10, "vat": 3, "discount_amount": "2.5",
        "total": " 99.5 ", "pay_mode": "Card", "remarks": "thanks",
        "customer": {"phone": 98765}, "vendor_address": "", "vendor": {"phone": "0201", "gstin": " 27AB "},
        "order_date": "2024-05-01", "created_at": "ignored"
    })", "order");
    // "abc" is present under subtotal, so it wins and coerces to 0; sub_total is never consulted.
    EXPECT_EQ(d.subtotal, 0);
    EXPECT_EQ(d.tax, 3);
    EXPECT_EQ(d.discount, 2.5);
    EXPECT_EQ(d.total, 99.5);
    EXPECT_EQ(d.paymentMethod, "Card");
    EXPECT_EQ(d.notes, "thanks");
    EXPECT_EQ(d.customerPhone, "98765");
    EXPECT_EQ(d.vendorAddress, "");  // present though empty
    EXPECT_EQ(d.vendorPhone, "0201");
    // The GSTIN is kept untrimmed. The numeric customer phone becomes the text "98765".
    EXPECT_EQ(d.vendorGstin, " 27AB ");
    EXPECT_EQ(d.date, "2024-05-01");
    EXPECT_EQ(d.type, "order");

    const InvoiceData empty = parse("{}");
    EXPECT_EQ(empty.number, "");
    EXPECT_EQ(empty.date, "");
    // Empty input gives "Cash" as the payment method, empty optional texts and empty lists.
    EXPECT_EQ(empty.paymentMethod, "Cash");
    EXPECT_FALSE(empty.customerPhone || empty.vendorAddress || empty.vendorPhone || empty.vendorGstin ||
                 empty.notes);
    EXPECT_TRUE(empty.items.empty());
    EXPECT_TRUE(empty.taxLines.empty());
    EXPECT_TRUE(std::isnan(parse(R"({"total": "NaN"})").total));
    EXPECT_EQ(parse(R"({"total": "1,234.00"})").total, 0);
}

TEST(InvoiceData, ItemsComeFromTheFirstListThatGivesAValue) {
    // An empty list is a value and stops the search, while a null list falls through to
    // order_items.
    EXPECT_TRUE(parse(R"({"items": [], "order_items": [{"name": "x"}]})").items.empty());
    const InvoiceData fallback = parse(R"({"items": null, "order_items": [{"name": "x"}], "invoice_items": [{}, {}]})");
    ASSERT_EQ(fallback.items.size(), 1u);
    EXPECT_EQ(fallback.items[0].name, "x");
    EXPECT_EQ(parse(R"({"invoice_items": [{}, {}]})").items.size(), 2u);
}

TEST(InvoiceData, ItemFields) {
    // Items are expected to read product_name or name or item_name; price, unit_price or rate; and
    // total, subtotal or amount. qty is read before quantity. A missing quantity gives 1 and a
    // non-numeric one gives 0. The cases also check hsn_code and the tax fields.
    const InvoiceData d = parse(R"({"items": [
        {"product_name": "Rice", "price": 10, "total": 10},
        {"name": "A", "qty": "2.5", "unit_price": "4", "subtotal": 10, "hsn_code": 1006, "tax_rate": 18},
        {"name": null, "item_name": "B", "qty": "two", "rate": 3, "amount": 9, "tax_amount": 5, "hsn_code": ""},
        {"quantity": 3, "tax_rate": "5", "tax_amount": "1.5", "hsn_code": " "},
        {"qty": null, "quantity": 4, "tax_rate": null, "tax_amount": 2}
    ]})");
    ASSERT_EQ(d.items.size(), 5u);
    const auto& rice = d.items[0];
    EXPECT_EQ(rice.name, "Rice");
    EXPECT_EQ(rice.qty, 1);
    EXPECT_FALSE(rice.hsnCode || rice.taxRate || rice.taxAmount);

    const auto& a = d.items[1];
    EXPECT_EQ(a.qty, 2.5);
    EXPECT_EQ(a.price, 4);
    EXPECT_EQ(a.total, 10);
    // A numeric HSN code becomes text. An empty one is absent, while a single space is kept.
    EXPECT_EQ(a.hsnCode, "1006");
    EXPECT_EQ(a.taxRate, 18);
    // A tax rate without an amount sets the amount to 0. An amount without a rate, or with a null
    // rate, leaves both absent.
    EXPECT_EQ(a.taxAmount, 0);

    const auto& b = d.items[2];
    EXPECT_EQ(b.name, "B");
    EXPECT_EQ(b.qty, 0);
    EXPECT_EQ(b.price, 3);
    EXPECT_EQ(b.total, 9);
    EXPECT_FALSE(b.hsnCode || b.taxRate || b.taxAmount);

    const auto& c = d.items[3];
    EXPECT_EQ(c.name, "");
    EXPECT_EQ(c.qty, 3);
    EXPECT_EQ(c.hsnCode, " ");
    EXPECT_EQ(c.taxRate, 5);
    EXPECT_EQ(c.taxAmount, 1.5);

    EXPECT_EQ(d.items[4].qty, 4);
    EXPECT_FALSE(d.items[4].taxRate || d.items[4].taxAmount);
}

TEST(InvoiceData, TaxLinesSkipNonObjects) {
    // Non-object entries (5, "x", null) are skipped, leaving five lines. A missing or null label
    // becomes "Tax" and a numeric label becomes text. Only the boolean true sets included; the
    // string "true" and 1 do not.
    const InvoiceData d = parse(R"({"tax_lines": [
        {"label": "CGST", "amount": "4.50"}, 5, {"amount": 1},
        {"label": "SGST", "amount": 2, "included": true}, {"label": 7, "included": "true"},
        {"label": null, "included": 1}, "x", null
    ]})");
    ASSERT_EQ(d.taxLines.size(), 5u);
    EXPECT_EQ(d.taxLines[0].label, "CGST");
    EXPECT_EQ(d.taxLines[0].amount, 4.5);
    EXPECT_FALSE(d.taxLines[0].included);
    EXPECT_EQ(d.taxLines[1].label, "Tax");
    EXPECT_EQ(d.taxLines[1].amount, 1);
    EXPECT_TRUE(d.taxLines[2].included);
    EXPECT_EQ(d.taxLines[3].label, "7");
    EXPECT_FALSE(d.taxLines[3].included);
    EXPECT_EQ(d.taxLines[4].label, "Tax");
    EXPECT_FALSE(d.taxLines[4].included);

    // A tax_lines value that is not an array yields no lines instead of an error.
    EXPECT_TRUE(parse(R"({"tax_lines": {"label": "CGST"}})").taxLines.empty());
    EXPECT_TRUE(parse(R"({"tax_lines": "CGST"})").taxLines.empty());
}

TEST(InvoiceData, WrongShapesFailWithADescription) {
    // Each case has a container of the wrong kind: a vendor or customer that is not an object,
    // items that are not an array, a list entry that is not an object, or a top-level array.
    const char* cases[] = {
        R"({"vendor": "Shop"})",        R"({"customer": 5})",          R"({"customer": []})",
        R"({"items": {"name": "x"}})",  R"({"items": "x"})",           R"({"items": [1]})",
        R"({"order_items": [{}, []]})", R"({"data": {"items": [null]}})", R"([1, 2])",
    };
    for (const char* c : cases) {
        try {
            parse(c);
            ADD_FAILURE() << "parsed " << c;
        } catch (const InvoiceParseError& error) {
            EXPECT_NE(std::string(error.what()), "") << c;
        }
    }
    // Wrong shapes in the ignored top level do not matter once "data" holds the object.
    EXPECT_NO_THROW(parse(R"({"data": {}, "vendor": "x", "items": 3})"));
}

TEST(InvoiceData, ParsesTheSampleResponse) {
    // ZENTILL_FIXTURES_DIR comes from the build as a string literal, so the path is joined at
    // compile time.
    std::ifstream file(ZENTILL_FIXTURES_DIR "/print_data/invoice_basic.json");
    const InvoiceData d = InvoiceData::fromJson(json::parse(file), "invoice");
    EXPECT_EQ(d.number, "INV-2024-001021");
    EXPECT_EQ(d.vendorName, "Sharma Kirana & General Store");
    EXPECT_EQ(d.customerName, "Priya Deshpande");
    ASSERT_EQ(d.items.size(), 3u);
    // Exact double comparison holds because both sides come from the same decimal text.
    EXPECT_EQ(d.items[0].taxAmount, 51.9);
    EXPECT_EQ(d.subtotal, 1530.5);
    EXPECT_EQ(d.total, 1500.5);
    ASSERT_EQ(d.taxLines.size(), 2u);
    EXPECT_EQ(d.taxLines[1].amount, 48.05);
}

}  // namespace

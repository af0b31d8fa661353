/*
 * Reads the backend's print data into InvoiceData leniently. Each field is looked up under several
 * alternative keys, first at the top level and then in the nested "vendor" or "customer" object,
 * and any JSON type is coerced to text or to a number. Missing fields fall back to fixed defaults
 * such as "Walk-in", "Store" and "Cash". Only a wrong shape throws InvoiceParseError: a root,
 * "vendor", "customer", item list or item of the wrong JSON type. Items and tax lines each go
 * through their own fromJson.
 */
#include "models/invoice_data.h"

#include "utils/number_text.h"

#include <initializer_list>

namespace zentill {

namespace {

using nlohmann::json;

// A key gives a value when it is present and not null; the first such key wins, even when
// its value is empty text or not a number.
const json* firstValue(const json* object, std::initializer_list<const char*> keys) {
    if (object == nullptr || !object->is_object())
        return nullptr;
    for (const char* key : keys) {
        auto it = object->find(key);
        if (it != object->end() && !it->is_null())
            return &*it;
    }
    return nullptr;
}

// Tries the (object, key) pairs in order and returns the first present, non-null value; a null
// object, such as an absent vendor, is skipped. Example: with "vendor_name" null and vendor
// {"business_name":"A","name":"B"}, the vendor name is "A".
const json* firstValue(std::initializer_list<std::pair<const json*, const char*>> candidates) {
    for (const auto& [object, key] : candidates)
        if (const json* value = firstValue(object, {key}))
            return value;
    return nullptr;
}

std::string textForm(const json& value) {
    switch (value.type()) {
    case json::value_t::string:
        return value.get_ref<const std::string&>();
    case json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned:
        return std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float:
        return number_text::realText(value.get<double>());
    case json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case json::value_t::null:
        return "null";
    default:
        // Arrays and objects arrive only from a confused backend; their JSON text at least
        // shows on the receipt what was sent.
        return value.dump();
    }
}

std::optional<std::string> optionalText(const json* value) {
    if (value == nullptr)
        return std::nullopt;
    return textForm(*value);
}

std::string text(const json* value, const char* fallback) {
    return value == nullptr ? std::string(fallback) : textForm(*value);
}

// An absent number reads as 0.
double numberOf(const json* value) { return value == nullptr ? 0.0 : InvoiceData::num(*value); }

// "vendor" and "customer": absent or null means none; any other non-object is a wrong shape.
const json* nestedObject(const json& root, const char* key) {
    auto it = root.find(key);
    if (it == root.end() || it->is_null())
        return nullptr;
    if (!it->is_object())
        throw InvoiceParseError(std::string("\"") + key + "\" is " + it->type_name() + ", expected object");
    return &*it;
}

}  // namespace

// A JSON number is taken as it is and null is 0. Anything else is turned into its text, trimmed
// and parsed as a decimal, so a string such as " 12.5 " loses its spaces before parsing; text that
// number_text::parseDecimal rejects gives 0.
double InvoiceData::num(const json& value) {
    if (value.is_null())
        return 0;
    if (value.is_number())
        return value.get<double>();
    const std::string text = textForm(value);
    return number_text::parseDecimal(number_text::trimUtf8(text)).value_or(0.0);
}

InvoiceItem InvoiceItem::fromJson(const json& json) {
    InvoiceItem item;
    const auto* object = &json;
    item.name = text(firstValue(object, {"name", "product_name", "item_name"}), "");
    // Without a "qty" or "quantity" key the struct's default of 1 stays, whereas an absent price
    // or total becomes 0.
    if (const auto* qty = firstValue(object, {"qty", "quantity"}))
        item.qty = InvoiceData::num(*qty);
    item.price = numberOf(firstValue(object, {"price", "unit_price", "rate"}));
    item.total = numberOf(firstValue(object, {"total", "subtotal", "amount"}));
    // An empty HSN code counts as none.
    if (auto hsn = optionalText(firstValue(object, {"hsn_code"})); hsn && !hsn->empty())
        item.hsnCode = std::move(hsn);
    // taxAmount is set whenever taxRate is, to 0 when "tax_amount" is missing, which keeps the
    // pairing the header states.
    if (const auto* rate = firstValue(object, {"tax_rate"})) {
        item.taxRate = InvoiceData::num(*rate);
        item.taxAmount = numberOf(firstValue(object, {"tax_amount"}));
    }
    return item;
}

TaxLine TaxLine::fromJson(const json& json) {
    TaxLine line;
    line.label = text(firstValue(&json, {"label"}), "Tax");
    line.amount = numberOf(firstValue(&json, {"amount"}));
    auto included = json.find("included");
    // Only a JSON boolean true marks the line as included; the string "true" or the number 1 leave
    // it false.
    line.included = included != json.end() && included->is_boolean() && included->get<bool>();
    return line;
}

InvoiceData InvoiceData::fromJson(const json& response, const std::string& type) {
    const json* root = &response;
    // When the response has a "data" object, the fields are read from inside it; when "data" is
    // missing or is not an object, the response itself is read.
    if (root->is_object()) {
        auto data = root->find("data");
        if (data != root->end() && data->is_object())
            root = &*data;
    }
    if (!root->is_object())
        throw InvoiceParseError(std::string("print data is ") + root->type_name() + ", expected object");

    // Both calls throw on a non-object, so a wrong vendor or customer shape fails before any item
    // is read.
    const json* vendor = nestedObject(*root, "vendor");
    const json* customer = nestedObject(*root, "customer");

    InvoiceData data;
    if (const json* items = firstValue(root, {"items", "order_items", "invoice_items"})) {
        // Unlike tax lines, a non-array item list or a non-object item fails the whole parse.
        if (!items->is_array())
            throw InvoiceParseError(std::string("item list is ") + items->type_name() + ", expected array");
        data.items.reserve(items->size());
        for (const json& element : *items) {
            if (!element.is_object())
                throw InvoiceParseError(std::string("item is ") + element.type_name() + ", expected object");
            data.items.push_back(InvoiceItem::fromJson(element));
        }
    }

    // The number comes from the first numbering key present. Failing all of them, the id is
    // prefixed with "#", so id 42 gives "#42"; with neither, the number stays empty.
    if (const json* number = firstValue(root, {"invoice_number", "order_number", "number"}))
        data.number = textForm(*number);
    else if (const json* id = firstValue(root, {"id"}))
        data.number = "#" + textForm(*id);

    data.customerName = text(firstValue({{root, "customer_name"}, {customer, "name"}}), "Walk-in");
    data.customerPhone = optionalText(firstValue({{root, "customer_phone"}, {customer, "phone"}}));
    data.date = text(firstValue(root, {"date", "invoice_date", "order_date", "created_at"}), "");
    data.vendorName =
        text(firstValue({{root, "vendor_name"}, {vendor, "business_name"}, {vendor, "name"}}), "Store");
    data.vendorAddress = optionalText(firstValue({{root, "vendor_address"}, {vendor, "address"}}));
    data.vendorPhone = optionalText(firstValue({{root, "vendor_phone"}, {vendor, "phone"}}));
    data.vendorGstin = optionalText(firstValue({{root, "vendor_gstin"}, {vendor, "gstin"}}));
    data.subtotal = numberOf(firstValue(root, {"subtotal", "sub_total"}));
    data.tax = numberOf(firstValue(root, {"tax", "tax_amount", "vat"}));
    data.discount = numberOf(firstValue(root, {"discount", "discount_amount"}));
    data.total = numberOf(firstValue(root, {"total", "grand_total", "net_total", "amount"}));
    data.paymentMethod = text(firstValue(root, {"payment_method", "payment_type", "pay_mode"}), "Cash");
    data.notes = optionalText(firstValue(root, {"notes", "remarks"}));
    // The type comes from the caller, never from the JSON.
    data.type = type;

    // Tax lines are optional: a missing or non-array "tax_lines" gives none, and non-object
    // elements are skipped without an error.
    if (auto lines = root->find("tax_lines"); lines != root->end() && lines->is_array()) {
        for (const json& element : *lines)
            if (element.is_object())
                data.taxLines.push_back(TaxLine::fromJson(element));
    }
    return data;
}

}  // namespace zentill

#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zentill {

// The backend's print data is read leniently (alternative keys, any JSON type coerced);
// only a wrong shape fails, with this error.
class InvoiceParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct InvoiceItem {
    std::string name;
    double qty = 1;
    double price = 0;
    double total = 0;
    std::optional<std::string> hsnCode;
    std::optional<double> taxRate;
    std::optional<double> taxAmount;  // present exactly when taxRate is

    static InvoiceItem fromJson(const nlohmann::json& json);
};

struct TaxLine {
    std::string label = "Tax";
    double amount = 0;
    bool included = false;

    static TaxLine fromJson(const nlohmann::json& json);
};

// Texts are UTF-8.
struct InvoiceData {
    std::string number;
    std::string customerName = "Walk-in";
    std::optional<std::string> customerPhone;
    std::string date;
    std::string vendorName = "Store";
    std::optional<std::string> vendorAddress;
    std::optional<std::string> vendorPhone;
    std::optional<std::string> vendorGstin;
    std::vector<InvoiceItem> items;
    double subtotal = 0;
    double tax = 0;
    double discount = 0;
    double total = 0;
    std::string paymentMethod = "Cash";
    std::optional<std::string> notes;
    std::string type;  // the job's kind, never read from the JSON: "order" or anything else (invoice)
    std::vector<TaxLine> taxLines;

    // Throws InvoiceParseError on a wrong shape.
    static InvoiceData fromJson(const nlohmann::json& json, const std::string& type);
    static double num(const nlohmann::json& value);
};

}  // namespace zentill

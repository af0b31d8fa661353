#pragma once

#include "models/invoice_data.h"

#include <QByteArray>
#include <QString>
#include <qcorotask.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zentill {

class ReceiptColumn;

// Raised when a receipt cannot be laid out (a width too small for the margins, a page
// beyond what PDF allows, a libharu failure). Callers word it themselves.
class ReceiptLayoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ReceiptBuilder {
public:
    // Both answer the bytes of a one-page PDF, or throw ReceiptLayoutError.
    static QCoro::Task<QByteArray> buildPdf(InvoiceData data, int paperWidthMm);
    static QCoro::Task<QByteArray> buildTestPdf(QString storeName, int paperWidthMm);

    // Synchronous forms, for the command-line tool and benchmarks.
    static QByteArray buildPdfSync(const InvoiceData& data, int paperWidthMm);
    static QByteArray buildTestPdfSync(const QString& storeName, int paperWidthMm);

    // Pure text helpers of the layout, public so tests can reach them.
    // "dd/MM/yyyy HH:mm" from an ISO 8601 date (zones converted to UTC), else the first
    // 16 characters; out-of-range fields (month 13, day 32, hour 24) count as not parsing.
    static std::string fmtDate(const std::string& date);
    // The shop's GSTIN with "GSTIN: " in front unless it already starts with GSTIN.
    static std::optional<std::string> gstinLine(const std::optional<std::string>& gstin);
    // "HSN 1006 | Tax 18% 9.00" under an item with a tax rate.
    static std::optional<std::string> itemTaxCaption(const InvoiceItem& item);
    // The tax lines, else one "Tax" row for a positive overall tax.
    static std::vector<TaxLine> taxRows(const InvoiceData& data);
    // Names longer than 32 characters become their first 31 and ".".
    static std::string shortName(const std::string& name);

private:
    static void buildInvoiceContent(ReceiptColumn& column, const InvoiceData& data);
    static void buildTestContent(ReceiptColumn& column, const std::string& storeName);
    static void row2(ReceiptColumn& column, const std::string& label, const std::string& value);
    static void totalRow(ReceiptColumn& column, const std::string& label, const std::string& value,
                         bool emphasised = false);
    static void itemRow(ReceiptColumn& column, const std::string& name, const std::string& qty,
                        const std::string& amount, bool heading);
};

}  // namespace zentill

#pragma once

#include "models/invoice_data.h"

#include <QByteArray>
#include <QString>
#include <qcorotask.h>

#include <stdexcept>

namespace zentill {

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
};

}  // namespace zentill

// Receipt entry points, apart from the raster path so that code using only the raster path
// (labels, tools, tests) does not pull in the receipt layout.

#include "platform/printer_platform.h"
#include "utils/receipt_builder.h"

namespace zentill {

QCoro::Task<PrintResult> PrinterPlatform::printInvoice(QString printerName, InvoiceData data, int widthMm) {
    qCInfo(lcPrinterPlatform).noquote().nospace()
        << "[PrinterPlatform] printInvoice → " << printerName << " (" << widthMm << "mm)";
    QByteArray pdf = co_await ReceiptBuilder::buildPdf(std::move(data), widthMm);
    co_return co_await windowsRasterPrint(std::move(printerName), std::move(pdf));
}

QCoro::Task<PrintResult> PrinterPlatform::printTest(QString printerName, QString storeName, int widthMm) {
    qCInfo(lcPrinterPlatform).noquote().nospace()
        << "[PrinterPlatform] printTest → " << printerName << " (" << widthMm << "mm)";
    QByteArray pdf = co_await ReceiptBuilder::buildTestPdf(std::move(storeName), widthMm);
    co_return co_await windowsRasterPrint(std::move(printerName), std::move(pdf));
}

}  // namespace zentill

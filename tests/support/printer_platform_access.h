#pragma once

// Reaches PrinterPlatform's private raster path, so tests can print PDFs of their own without
// the receipt layout.

#include "platform/printer_platform.h"

namespace zentill {

class PrinterPlatformTestAccess {
public:
    static QCoro::Task<PrintResult> windowsRasterPrint(QString printerName, QByteArray pdf) {
        return PrinterPlatform::windowsRasterPrint(std::move(printerName), std::move(pdf));
    }
};

}  // namespace zentill

#pragma once

#include "models/invoice_data.h"
#include "platform/print_result.h"
#include "platform/printer_channel.h"
#include "platform/printer_device.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QLoggingCategory>
#include <QString>
#include <qcorotask.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcPrinterPlatform)

namespace zentill {

// The program's only way to a printer: lists the installed printers and prints receipts as
// 203 dpi raster images through the host's native printer channel. Every spooler call runs on
// a thread of its own, so the event loop never waits on a spooler.
class PrinterPlatform {
public:
    static constexpr int kDpi = 203;

    // The composition root hands in the platform's channel once, before the first print.
    static void setChannel(std::shared_ptr<PrinterChannel> channel);
    // How long a channel call may take before the caller gets a failure (30 s; tests shorten it).
    static void setChannelTimeout(std::chrono::milliseconds limit);
    static std::chrono::milliseconds channelTimeout();

    // The installed printers in the platform's order; an empty list when they cannot be read.
    static QCoro::Task<QList<PrinterDevice>> getDevices();
    // The same listing with the default and available flags (to resolve the default printer);
    // an empty list when the printers cannot be read.
    static QCoro::Task<std::vector<PrinterEntry>> listPrinters();

    // Both throw ReceiptLayoutError when the receipt cannot be laid out; every later failure
    // is answered as a PrintResult.
    static QCoro::Task<PrintResult> printInvoice(QString printerName, InvoiceData data, int widthMm);
    static QCoro::Task<PrintResult> printTest(QString printerName, QString storeName, int widthMm);

    // Pure helpers, public for tests and for label printing.
    //
    // The rows worth printing: up to 30 blank rows below the lowest inked row, or a short
    // blank slip when nothing is inked. rgba holds width * height * 4 bytes (R,G,B,A).
    static int findContentHeight(std::span<const std::uint8_t> rgba, int width, int height);
    // The first `rows` rows as B,G,R,255, partly transparent pixels composited onto white.
    static std::vector<std::uint8_t> rgbaToBgra(std::span<const std::uint8_t> rgba, int width, int rows);

    // Page 0 of a PDF at 203 dpi as Format_RGBA8888 (size = page size in points x 203/72,
    // rounded). Throws std::runtime_error when the PDF gives no image. smooth = false renders
    // without anti-aliasing or image resampling filters, so pixel art (labels) stays exact.
    struct RasterOptions {
        bool smooth = true;
    };
    static QImage rasterizeFirstPage(const QByteArray& pdf, RasterOptions options);
    static QImage rasterizeFirstPage(const QByteArray& pdf) { return rasterizeFirstPage(pdf, RasterOptions{}); }

    // Sends one BGRA image through the channel on a thread of its own and waits at most
    // channelTimeout() for the answer. Answers the channel's answer; throws std::runtime_error
    // when no answer came in time (a late answer is dropped) or the channel failed otherwise.
    static QCoro::Task<ChannelAnswer> sendRaster(RasterPrintMessage message);

    // Waits up to `limit` for channel threads still running (a hung spooler); called at exit.
    // Answers whether all of them ended.
    static bool waitForChannelThreads(std::chrono::milliseconds limit);

private:
    friend class PrinterPlatformTestAccess;  // tests drive the raster path with PDFs of their own

    static QCoro::Task<QList<PrinterDevice>> windowsPrinters();
    static QCoro::Task<PrintResult> windowsRasterPrint(QString printerName, QByteArray pdfBytes);
};

}  // namespace zentill

/*
 * Prints receipts by rasterizing the first page of a PDF and handing the pixels to the host's
 * printer channel, and lists installed printers through the same channel. One process-wide channel
 * and timeout, guarded by a mutex, must be set before any call; otherwise currentChannel throws,
 * and callers turn that into an error. Each blocking channel call runs on its own thread through
 * ChannelThreads::run and is awaited for at most the timeout. For a receipt, rasterizeFirstPage
 * renders RGBA pixels, findContentHeight trims the blank tail, rgbaToBgra flattens them onto
 * white, and sendRaster delivers them. Failures come back as empty lists or PrintResult errors,
 * not exceptions.
 */
#include "platform/printer_platform.h"

#include "platform/channel_thread.h"

#include <QBuffer>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>

#include <charconv>
#include <cmath>
#include <mutex>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcPrinterPlatform, "zentill.printer_platform")

namespace zentill {

namespace {

// Shared by callers on any thread; the mutex guards both fields, and the timeout stays at 30 s
// until setChannelTimeout changes it.
struct ChannelSettings {
    std::mutex mutex;
    std::shared_ptr<PrinterChannel> channel;
    std::chrono::milliseconds timeout{30000};
};

ChannelSettings& settings() {
    static ChannelSettings instance;
    return instance;
}

// Returns a shared copy taken under the lock, so a call in flight keeps its channel even if
// setChannel later replaces or clears it.
std::shared_ptr<PrinterChannel> currentChannel() {
    std::lock_guard lock(settings().mutex);
    if (!settings().channel) throw std::runtime_error("No printer channel is available");
    return settings().channel;
}

// "30", "0.2": seconds for a timeout message, independent of the locale.
QString secondsText(std::chrono::milliseconds limit) {
    // std::to_chars writes the shortest round-trip form with a '.' separator, so 30000 ms reads
    // "30" and 200 ms reads "0.2".
    char buffer[32];
    const double seconds = static_cast<double>(limit.count()) / 1000.0;
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    return QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer));
}

// The work handed to a channel thread is built outside the coroutines: it owns shared copies
// of everything it touches, so a call that outlives its caller stays valid.
std::function<void()> listWork(std::shared_ptr<PrinterChannel> channel,
                               std::shared_ptr<std::vector<PrinterEntry>> entries) {
    // The coroutine reads entries only after run answers true; a timed-out worker writes into its
    // own shared copy.
    return [channel = std::move(channel), entries = std::move(entries)] { *entries = channel->listPrinters(); };
}

std::function<void()> rasterWork(std::shared_ptr<PrinterChannel> channel, std::shared_ptr<RasterPrintMessage> message,
                                  std::shared_ptr<ChannelAnswer> answer) {
    return [channel = std::move(channel), message = std::move(message), answer = std::move(answer)] {
        *answer = channel->rasterPrint(*message);
    };
}

// Joins code and message, e.g. "NOT_FOUND: No such printer: X".
QString channelErrorText(const ChannelAnswer& answer) {
    return QString::fromStdString(answer.code) + QStringLiteral(": ") + QString::fromStdString(answer.message);
}

}  // namespace

// Calls already running keep the channel they copied; passing nullptr makes later calls fail with
// "No printer channel is available".
void PrinterPlatform::setChannel(std::shared_ptr<PrinterChannel> channel) {
    std::lock_guard lock(settings().mutex);
    settings().channel = std::move(channel);
}

// Each call reads the limit once at its start, so a change affects only later calls.
void PrinterPlatform::setChannelTimeout(std::chrono::milliseconds limit) {
    std::lock_guard lock(settings().mutex);
    settings().timeout = limit;
}

std::chrono::milliseconds PrinterPlatform::channelTimeout() {
    std::lock_guard lock(settings().mutex);
    return settings().timeout;
}

// Timed-out calls keep their threads running, so they are counted here too.
bool PrinterPlatform::waitForChannelThreads(std::chrono::milliseconds limit) {
    return ChannelThreads::waitIdle(limit);
}

// ---- Listing -------------------------------------------------------------------------------

QCoro::Task<std::vector<PrinterEntry>> PrinterPlatform::listPrinters() {
    try {
        auto entries = std::make_shared<std::vector<PrinterEntry>>();
        const auto limit = channelTimeout();
        std::function<void()> work = listWork(currentChannel(), entries);
        const bool answered = co_await ChannelThreads::run(std::move(work), limit);
        // Thrown into the catch below, so the caller gets an empty list while the worker runs on
        // to its end.
        if (!answered) throw std::runtime_error(("listPrinters timed out after " + secondsText(limit) + " s").toStdString());
        co_return std::move(*entries);
    } catch (const std::exception& error) {
        qCWarning(lcPrinterPlatform).noquote() << "[PrinterPlatform] listPrinters error:" << QString::fromUtf8(error.what());
    }
    // Reached only after an error, which the caller cannot tell apart from a host with no
    // printers.
    co_return std::vector<PrinterEntry>{};
}

QCoro::Task<QList<PrinterDevice>> PrinterPlatform::getDevices() {
    co_return co_await windowsPrinters();
}

QCoro::Task<QList<PrinterDevice>> PrinterPlatform::windowsPrinters() {
    // listPrinters already turns a failure into an empty list and its console line.
    const auto entries = co_await listPrinters();
    qCInfo(lcPrinterPlatform).noquote().nospace() << "[PrinterPlatform] Found " << entries.size() << " printers";
    QList<PrinterDevice> devices;
    devices.reserve(static_cast<qsizetype>(entries.size()));
    for (const auto& entry : entries) {
        const QString name = QString::fromStdString(entry.name);
        // The channel gives no separate display name, so the name fills both fields.
        devices.append(PrinterDevice{name, name});
    }
    co_return devices;
}

// ---- Receipts ------------------------------------------------------------------------------

QCoro::Task<PrintResult> PrinterPlatform::windowsRasterPrint(QString printerName, QByteArray pdfBytes) {
    try {
        qCInfo(lcPrinterPlatform).noquote() << "[PrinterPlatform] Rasterizing PDF at 203dpi…";
        RasterPrintMessage message;
        {
            // Scoped so the full page image is freed before the co_await; only the trimmed BGRA
            // copy stays alive while waiting.
            const QImage image = rasterizeFirstPage(pdfBytes);
            const int width = image.width();
            const int height = image.height();
            qCInfo(lcPrinterPlatform).noquote().nospace()
                << "[PrinterPlatform] Raster: " << width << "×" << height << "px";
            // Rows are read as width * 4 bytes each, which holds for the RGBA8888 image
            // rasterizeFirstPage returns.
            const std::span<const std::uint8_t> rgba(image.constBits(), static_cast<std::size_t>(image.sizeInBytes()));
            const int contentHeight = findContentHeight(rgba, width, height);
            qCInfo(lcPrinterPlatform).noquote().nospace()
                << "[PrinterPlatform] Content height: " << contentHeight << " px";
            message.printerName = printerName.toStdString();
            // Only the top contentHeight rows are copied; the blank tail is dropped.
            message.pixels = rgbaToBgra(rgba, width, contentHeight);
            message.widthPx = width;
            message.heightPx = contentHeight;
            message.dpi = kDpi;
        }
        qCInfo(lcPrinterPlatform).noquote().nospace()
            << "[PrinterPlatform] Sending rasterPrint to \"" << printerName << "\"…";
        const ChannelAnswer answer = co_await sendRaster(std::move(message));
        switch (answer.kind) {
        case ChannelAnswer::Kind::Accepted:
            qCInfo(lcPrinterPlatform).noquote() << "[PrinterPlatform] rasterPrint succeeded ✓";
            co_return PrintResult::ok();
        case ChannelAnswer::Kind::Error:
            qCWarning(lcPrinterPlatform).noquote().nospace()
                << "[PrinterPlatform] rasterPrint error: " << QString::fromStdString(answer.code) << " — "
                << QString::fromStdString(answer.message);
            co_return PrintResult::error(channelErrorText(answer));
        // Declined leaves the switch and gets the generic failure below.
        case ChannelAnswer::Kind::Declined:
            break;
        }
        co_return PrintResult::error(QStringLiteral("rasterPrint returned false"));
    } catch (const std::exception& error) {
        const QString text = QString::fromUtf8(error.what());
        qCWarning(lcPrinterPlatform).noquote() << "[PrinterPlatform] _windowsRasterPrint error:" << text;
        co_return PrintResult::error(text);
    }
}

// ---- Channel -------------------------------------------------------------------------------

QCoro::Task<ChannelAnswer> PrinterPlatform::sendRaster(RasterPrintMessage message) {
    const auto limit = channelTimeout();
    auto answer = std::make_shared<ChannelAnswer>();
    std::function<void()> work =
        rasterWork(currentChannel(), std::make_shared<RasterPrintMessage>(std::move(message)), answer);
    const bool answered = co_await ChannelThreads::run(std::move(work), limit);
    if (!answered) {
        throw std::runtime_error(
            ("rasterPrint timed out after " + secondsText(limit) + " s: the printer did not answer").toStdString());
    }
    co_return *answer;
}

// ---- Raster --------------------------------------------------------------------------------

QImage PrinterPlatform::rasterizeFirstPage(const QByteArray& pdf, RasterOptions options) {
    // The document reads from the buffer while rendering, so both live to the end of this scope.
    QByteArray bytes = pdf;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument document;
    document.load(&buffer);
    if (document.status() != QPdfDocument::Status::Ready || document.pageCount() < 1) {
        throw std::runtime_error("The PDF could not be rasterized: it has no readable page");
    }
    const QSizeF points = document.pagePointSize(0);
    // Points are 1/72 inch: a 72-point edge becomes kDpi pixels, rounded to the nearest.
    const QSize size(static_cast<int>(std::lround(points.width() * kDpi / 72.0)),
                     static_cast<int>(std::lround(points.height() * kDpi / 72.0)));
    // An edge under half a pixel rounds to 0 and is refused here.
    if (size.isEmpty()) throw std::runtime_error("The PDF could not be rasterized: its first page is empty");

    QPdfDocumentRenderOptions renderOptions;
    // Unless smooth rendering is asked for, images, paths and text are drawn without
    // anti-aliasing, so edges stay solid instead of grey.
    if (!options.smooth) {
        renderOptions.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::ImageAliased |
                                     QPdfDocumentRenderOptions::RenderFlag::PathAliased |
                                     QPdfDocumentRenderOptions::RenderFlag::TextAliased);
    }
    QImage image = document.render(0, size, renderOptions);
    if (image.isNull()) throw std::runtime_error("The PDF rasterizer delivered no image");
    // RGBA8888 stores bytes as R, G, B, A in memory on every platform, the order findContentHeight
    // and rgbaToBgra read.
    return image.convertToFormat(QImage::Format_RGBA8888);
}

int PrinterPlatform::findContentHeight(std::span<const std::uint8_t> rgba, int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    const auto rowBytes = static_cast<std::size_t>(width) * 4;
    // Caps the scan at the rows the buffer really holds.
    const int rows = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(height), rgba.size() / rowBytes));
    for (int y = rows - 1; y >= 0; --y) {
        const std::uint8_t* pixel = rgba.data() + static_cast<std::size_t>(y) * rowBytes;
        for (int x = 0; x < width; ++x, pixel += 4) {
            // Blank means mostly transparent (alpha under 128) or near white (each colour at least
            // 245).
            const bool blank = pixel[3] < 128 || (pixel[0] >= 245 && pixel[1] >= 245 && pixel[2] >= 245);
            // Keeps the last inked row plus 30 below as a margin: ink last found on row 999 of
            // 1200 gives 1030; on row 1190, gives 1200.
            if (!blank) return std::min(y + 31, height);
        }
    }
    // A page without ink still yields a strip of width * 50 / 203 rows, at least 100 and at most
    // height: width 576 gives 141, width 384 gives 100.
    return std::min(std::max(width * 50 / 203, 100), height);
}

std::vector<std::uint8_t> PrinterPlatform::rgbaToBgra(std::span<const std::uint8_t> rgba, int width, int rows) {
    if (width <= 0 || rows <= 0) return {};
    // Computed in size_t so width * rows cannot overflow int.
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(rows);
    if (rgba.size() < count * 4) throw std::invalid_argument("rgbaToBgra: fewer pixels than width × rows");
    std::vector<std::uint8_t> out(count * 4);
    const std::uint8_t* in = rgba.data();
    std::uint8_t* dst = out.data();
    for (std::size_t i = 0; i < count; ++i, in += 4, dst += 4) {
        const unsigned a = in[3];
        // Opaque pixels only swap red and blue.
        if (a == 255) {
            dst[0] = in[2];
            dst[1] = in[1];
            dst[2] = in[0];
        } else if (a == 0) {
            dst[0] = dst[1] = dst[2] = 255;
        } else {
            // Partial alpha is blended over white: with a = 128, red 0 becomes (0 * 128 + 255 *
            // 127) / 255 = 127.
            const unsigned white = 255 * (255 - a);
            dst[0] = static_cast<std::uint8_t>((in[2] * a + white) / 255);
            dst[1] = static_cast<std::uint8_t>((in[1] * a + white) / 255);
            dst[2] = static_cast<std::uint8_t>((in[0] * a + white) / 255);
        }
        // Every output alpha is 255, as RasterPrintMessage requires.
        dst[3] = 255;
    }
    return out;
}

}  // namespace zentill

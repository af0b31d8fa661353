// The printer channel on Linux, over CUPS. Every call opens its own connection to the
// spooler: libcups keeps per-thread state, and each call runs on a thread of its own.

#include "platform/escpos_raster.h"
#include "platform/printer_channel.h"

#include <QBuffer>
#include <QImage>

#include <cups/cups.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace zentill {

namespace {

// Long enough for a slow spooler, short enough that a hung one frees the thread eventually;
// the caller stops waiting much earlier.
constexpr double kIoTimeoutSeconds = 60.0;
constexpr int kConnectTimeoutMs = 5000;

struct HttpCloser {
    void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpCloser>;

struct DestFreer {
    void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
using Dest = std::unique_ptr<cups_dest_t, DestFreer>;

std::string lastError() {
    const char* text = cupsLastErrorString();
    return text && *text ? text : "unknown error";
}

// Nullptr, with the reason in cupsLastError, when the spooler cannot be reached.
Http connectToSpooler() {
    Http http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectTimeoutMs,
                           nullptr));
    // Without a timeout a blocking connection waits forever on a spooler that accepted the
    // connection but never answers (stopped, or stuck).
    if (http) httpSetTimeout(http.get(), kIoTimeoutSeconds, nullptr, nullptr);
    return http;
}

ChannelAnswer spoolerError(const std::string& what) {
    return ChannelAnswer::error("SPOOLER", what + ": " + lastError());
}

bool isRawQueue(const cups_dest_t* dest) {
    // CUPS gives every queue without a driver (no PPD) this make and model.
    const char* model = cupsGetOption("printer-make-and-model", dest->num_options, dest->options);
    return !model || !*model || std::strcmp(model, "Local Raw Printer") == 0;
}

std::vector<std::uint8_t> encodePng(const RasterPrintMessage& message) {
    // B,G,R,A in memory is Format_RGB32 on little-endian machines once the (always opaque)
    // alpha is ignored.
    const QImage view(message.pixels.data(), message.widthPx, message.heightPx, message.widthPx * 4,
                      QImage::Format_RGB32);
    QImage image = view.convertToFormat(QImage::Format_RGB888);
    const int dotsPerMeter = static_cast<int>(std::lround(message.dpi / 0.0254));
    image.setDotsPerMeterX(dotsPerMeter);  // becomes the PNG's pHYs chunk
    image.setDotsPerMeterY(dotsPerMeter);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) throw std::runtime_error("The image could not be encoded as PNG");
    return {bytes.begin(), bytes.end()};
}

ChannelAnswer submit(http_t* http, const std::string& printer, const char* format,
                     const std::vector<std::uint8_t>& document, int numOptions, cups_option_t* options) {
    const int jobId = cupsCreateJob(http, printer.c_str(), "Zentill print", numOptions, options);
    if (jobId == 0) return spoolerError("The print spooler refused the job");

    if (cupsStartDocument(http, printer.c_str(), jobId, "raster", format, 1) != HTTP_STATUS_CONTINUE) {
        const ChannelAnswer answer = spoolerError("The print spooler refused the document");
        cupsCancelJob2(http, printer.c_str(), jobId, 0);
        return answer;
    }
    constexpr std::size_t kChunk = 64 * 1024;
    for (std::size_t at = 0; at < document.size(); at += kChunk) {
        const std::size_t size = std::min(kChunk, document.size() - at);
        if (cupsWriteRequestData(http, reinterpret_cast<const char*>(document.data() + at), size) !=
            HTTP_STATUS_CONTINUE) {
            const ChannelAnswer answer = spoolerError("Sending the document to the print spooler failed");
            cupsFinishDocument(http, printer.c_str());
            cupsCancelJob2(http, printer.c_str(), jobId, 0);
            return answer;
        }
    }
    if (cupsFinishDocument(http, printer.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
        const ChannelAnswer answer = spoolerError("The print spooler did not accept the document");
        cupsCancelJob2(http, printer.c_str(), jobId, 0);
        return answer;
    }
    return ChannelAnswer::accepted();
}

class CupsPrinterChannel final : public PrinterChannel {
public:
    std::vector<PrinterEntry> listPrinters() override {
        Http http = connectToSpooler();
        if (!http) throw std::runtime_error("The print spooler cannot be reached: " + lastError());
        cups_dest_t* dests = nullptr;
        const int count = cupsGetDests2(http.get(), &dests);
        // A failed request also gives an empty list: tell them apart by the status.
        if (count == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE &&
            cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
            cupsFreeDests(count, dests);
            throw std::runtime_error("The printer list cannot be read: " + lastError());
        }
        std::vector<PrinterEntry> entries;
        for (int i = 0; i < count; ++i) {
            const cups_dest_t& dest = dests[i];
            if (dest.instance) continue;  // lpoptions instances are option sets, not printers
            const char* state = cupsGetOption("printer-state", dest.num_options, dest.options);
            const char* accepting = cupsGetOption("printer-is-accepting-jobs", dest.num_options, dest.options);
            const bool stopped = state && std::strcmp(state, "5") == 0;
            const bool refuses = accepting && std::strcmp(accepting, "false") == 0;
            entries.push_back(PrinterEntry{dest.name, dest.is_default != 0, !stopped && !refuses});
        }
        cupsFreeDests(count, dests);
        return entries;
    }

    ChannelAnswer rasterPrint(const RasterPrintMessage& message) override {
        if (message.widthPx <= 0 || message.heightPx <= 0 || message.dpi <= 0 ||
            message.pixels.size() != static_cast<std::size_t>(message.widthPx) * message.heightPx * 4) {
            return ChannelAnswer::error("BAD_IMAGE", "The image size does not match its pixels");
        }
        Http http = connectToSpooler();
        if (!http) return spoolerError("The print spooler is not running");

        Dest dest(cupsGetNamedDest(http.get(), message.printerName.c_str(), nullptr));
        if (!dest) {
            const ipp_status_t status = cupsLastError();
            if (status <= IPP_STATUS_OK_EVENTS_COMPLETE || status == IPP_STATUS_ERROR_NOT_FOUND) {
                return ChannelAnswer::error("NOT_FOUND", "No such printer: " + message.printerName);
            }
            return spoolerError("The print spooler did not answer");
        }

        std::vector<std::uint8_t> document;
        const char* format = nullptr;
        int numOptions = 0;
        cups_option_t* options = nullptr;
        if (isRawQueue(dest.get())) {
            // Raw queues are how ESC/POS receipt printers on a socket or USB are attached.
            document = EscPosRaster::encode(message.pixels, message.widthPx, message.heightPx);
            format = CUPS_FORMAT_RAW;
        } else {
            document = encodePng(message);
            format = "image/png";
            // The image already has the paper's size in dots: the driver must not fit it to a page.
            numOptions = cupsAddOption("print-scaling", "none", numOptions, &options);
            numOptions = cupsAddOption("ppi", std::to_string(message.dpi).c_str(), numOptions, &options);
        }
        const ChannelAnswer answer = submit(http.get(), message.printerName, format, document, numOptions, options);
        cupsFreeOptions(numOptions, options);
        return answer;
    }
};

}  // namespace

std::unique_ptr<PrinterChannel> createPrinterChannel() {
    return std::make_unique<CupsPrinterChannel>();
}

}  // namespace zentill

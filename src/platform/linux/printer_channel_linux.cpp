// The printer channel on Linux, over CUPS. Every call opens its own connection to the
// spooler: libcups keeps per-thread state, and each call runs on a thread of its own.

#include "platform/escpos_raster.h"
#include "platform/printer_channel.h"
#include "utils/png_encoder.h"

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

struct IppFreer {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppFreer>;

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

// "ipp://localhost:631/printers/NAME", escaped; empty when the name cannot be made into one.
std::string queueUri(const std::string& printer) {
    char uri[HTTP_MAX_URI];
    if (httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                        ("/printers/" + printer).c_str()) < HTTP_URI_STATUS_OK) {
        return {};
    }
    return uri;
}

struct QueueKind {
    enum class Found { Yes, No, SpoolerFailed } found = Found::No;
    bool raw = false;
};

// Asks only for the one attribute that tells raw queues from driver queues: the full
// destination lookup costs the spooler more than the print job itself for a small label.
QueueKind lookUpQueue(http_t* http, const std::string& printer) {
    const std::string uri = queueUri(printer);
    if (uri.empty()) return {QueueKind::Found::No, false};
    Ipp request(ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "printer-make-and-model");
    // cupsDoRequest takes the request and frees it.
    Ipp response(cupsDoRequest(http, request.release(), "/"));
    const ipp_status_t status = cupsLastError();
    if (status == IPP_STATUS_ERROR_NOT_FOUND) return {QueueKind::Found::No, false};
    if (!response || status > IPP_STATUS_OK_EVENTS_COMPLETE) return {QueueKind::Found::SpoolerFailed, false};
    // CUPS gives every queue without a driver (no PPD) this make and model.
    const char* model = ippGetString(ippFindAttribute(response.get(), "printer-make-and-model", IPP_TAG_TEXT), 0, nullptr);
    const bool raw = !model || !*model || std::strcmp(model, "Local Raw Printer") == 0;
    return {QueueKind::Found::Yes, raw};
}

std::vector<std::uint8_t> encodePng(const RasterPrintMessage& message) {
    // B,G,R,A in memory is Format_RGB32 on little-endian machines once the (always opaque)
    // alpha is ignored.
    QImage view(message.pixels.data(), message.widthPx, message.heightPx, message.widthPx * 4, QImage::Format_RGB32);
    const int dotsPerMeter = static_cast<int>(std::lround(message.dpi / 0.0254));
    view.setDotsPerMeterX(dotsPerMeter);  // becomes the PNG's pHYs chunk
    view.setDotsPerMeterY(dotsPerMeter);
    const QByteArray bytes = PngEncoder::encode(view);
    if (bytes.isEmpty()) throw std::runtime_error("The image could not be encoded as PNG");
    return {bytes.begin(), bytes.end()};
}

// One Print-Job request carrying the document: a separate Create-Job and Send-Document cost
// the spooler a second round of job bookkeeping, which is most of the time of a small label.
ChannelAnswer submit(http_t* http, const std::string& printer, const char* format,
                     const std::vector<std::uint8_t>& document, int numOptions, cups_option_t* options) {
    const std::string resource = "/printers/" + printer;
    Ipp request(ippNewRequest(IPP_OP_PRINT_JOB));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, queueUri(printer).c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Zentill print");
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr, "raster");
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
    cupsEncodeOptions2(request.get(), numOptions, options, IPP_TAG_JOB);

    // Chunked: sent with a fixed length, the spooler's answer could not be read back (libcups 2.4).
    http_status_t status = cupsSendRequest(http, request.get(), resource.c_str(), CUPS_LENGTH_VARIABLE);
    constexpr std::size_t kChunk = 64 * 1024;
    for (std::size_t at = 0; status == HTTP_STATUS_CONTINUE && at < document.size(); at += kChunk) {
        const std::size_t size = std::min(kChunk, document.size() - at);
        status = cupsWriteRequestData(http, reinterpret_cast<const char*>(document.data() + at), size);
    }
    // A refusal (a queue that does not accept jobs) may come before the data is sent; either
    // way the answer says why.
    Ipp response(cupsGetResponse(http, resource.c_str()));
    if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
        return spoolerError(status == HTTP_STATUS_CONTINUE ? "The print spooler did not accept the document"
                                                           : "The print spooler refused the job");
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

        const QueueKind queue = lookUpQueue(http.get(), message.printerName);
        if (queue.found == QueueKind::Found::No)
            return ChannelAnswer::error("NOT_FOUND", "No such printer: " + message.printerName);
        if (queue.found == QueueKind::Found::SpoolerFailed) return spoolerError("The print spooler did not answer");

        std::vector<std::uint8_t> document;
        const char* format = nullptr;
        int numOptions = 0;
        cups_option_t* options = nullptr;
        if (queue.raw) {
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

#pragma once

// The host's native printer channel. Plain C++ on purpose: the Windows implementation
// builds without Qt.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zentill {

struct RasterPrintMessage {
    std::string printerName;
    std::vector<std::uint8_t> pixels;  // B,G,R,A; every alpha 255; widthPx * heightPx * 4 bytes
    int widthPx = 0;
    int heightPx = 0;
    int dpi = 203;
};

// The three outcomes a caller relies on.
struct ChannelAnswer {
    enum class Kind { Accepted, Declined, Error };
    Kind kind = Kind::Declined;
    std::string code;     // for Error, e.g. "NOT_FOUND"
    std::string message;  // for Error

    static ChannelAnswer accepted() { return {Kind::Accepted, {}, {}}; }
    static ChannelAnswer declined() { return {Kind::Declined, {}, {}}; }
    static ChannelAnswer error(std::string code, std::string message) {
        return {Kind::Error, std::move(code), std::move(message)};
    }
};

struct PrinterEntry {
    std::string name;
    bool isDefault = false;
    bool available = true;
};

class PrinterChannel {
public:
    virtual ~PrinterChannel() = default;

    // Both block (spooler calls): callers run them off the event loop.
    virtual ChannelAnswer rasterPrint(const RasterPrintMessage& message) = 0;
    // Throws std::exception when the platform's printer list cannot be read.
    virtual std::vector<PrinterEntry> listPrinters() = 0;
};

// Defined by the platform implementation (platform/linux or platform/win); the composition
// root (main, the command-line tool, tests) hands it to PrinterPlatform::setChannel.
std::unique_ptr<PrinterChannel> createPrinterChannel();

}  // namespace zentill

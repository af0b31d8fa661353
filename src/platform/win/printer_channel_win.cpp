// The printer channel on Windows: the spooler for the listing, GDI for printing. Plain C++
// and Win32 so it builds without Qt.

#include "platform/printer_channel.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace zentill {

namespace {

// The explicit byte count keeps the terminator out of the result, and an empty input returns early
// because a zero-length conversion is reported as a failure.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// With -1 the reported length includes the terminator, so "abc" gives 4 and a 3-byte string; a
// null pointer, an empty text or a failed conversion all give an empty string.
std::string narrow(const wchar_t* text) {
    if (!text || !*text) return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
    if (length > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

// FormatMessageW allocates the buffer itself, so it must be freed with LocalFree; when no text
// exists the numeric code is used, and the trailing line break that system messages end with is
// trimmed.
std::string systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length ? narrow(buffer) : "Windows error " + std::to_string(code);
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// Reads GetLastError at once, so it must be called straight after the failing Win32 call, before
// any other call can overwrite the code.
ChannelAnswer lastErrorAnswer(const char* code, const std::string& what) {
    return ChannelAnswer::error(code, what + ": " + systemMessage(GetLastError()));
}

// The first call only reports the size in characters, terminator included; a size of 0 means there
// is no default printer, and the resize trims the terminator so the name compares equal to spooler
// names.
std::wstring defaultPrinter() {
    DWORD size = 0;
    GetDefaultPrinterW(nullptr, &size);
    if (size == 0) return {};
    std::wstring name(size, L'\0');
    if (!GetDefaultPrinterW(name.data(), &size)) return {};
    name.resize(wcsnlen(name.c_str(), name.size()));
    return name;
}

// Frees the device context on every way out.
class PrinterDc {
public:
    // Owns the HDC; a null handle is accepted so a failed CreateDC can still be wrapped and
    // checked.
    explicit PrinterDc(HDC dc) : m_dc(dc) {}
    ~PrinterDc() {
        if (m_dc) DeleteDC(m_dc);
    }
    PrinterDc(const PrinterDc&) = delete;
    PrinterDc& operator=(const PrinterDc&) = delete;
    HDC get() const { return m_dc; }

private:
    HDC m_dc;
};

class WindowsPrinterChannel final : public PrinterChannel {
public:
    // Level 2 is used because only PRINTER_INFO_2 carries the attributes and status behind the
    // available flag; local and connected printers are both listed, and a spooler failure throws
    // instead of returning an empty list.
    std::vector<PrinterEntry> listPrinters() override {
        const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
        DWORD needed = 0;
        DWORD count = 0;
        // The first call only sizes the buffer; any failure but "too small" is a real one.
        if (!EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &count) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            throw std::runtime_error("EnumPrinters failed: " + systemMessage(GetLastError()));
        }
        // When `needed` is 0 the buffer stays empty, the second call is skipped and `count` is
        // forced to 0, so the loop never reads the buffer.
        std::vector<BYTE> buffer(needed);
        if (needed && !EnumPrintersW(flags, nullptr, 2, buffer.data(), needed, &needed, &count)) {
            throw std::runtime_error("EnumPrinters failed: " + systemMessage(GetLastError()));
        }
        const std::wstring standard = defaultPrinter();
        if (!needed) count = 0;
        const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
        std::vector<PrinterEntry> entries;
        entries.reserve(count);
        for (DWORD i = 0; i < count; ++i) {
            const PRINTER_INFO_2W& printer = info[i];
            // A printer counts as unavailable when it is set to work offline or when any one of
            // the offline, error, not-available or paused status bits is set.
            const bool offline = (printer.Attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) != 0 ||
                                 (printer.Status & (PRINTER_STATUS_OFFLINE | PRINTER_STATUS_ERROR |
                                                    PRINTER_STATUS_NOT_AVAILABLE | PRINTER_STATUS_PAUSED)) != 0;
            // A null name yields an empty name that is never marked as the default.
            entries.push_back(PrinterEntry{narrow(printer.pPrinterName),
                                           printer.pPrinterName && standard == printer.pPrinterName, !offline});
        }
        return entries;
    }

    // Rejects a pixel count that disagrees with the size (576 x 100 needs exactly 230400 bytes),
    // because drawPages reads rows at computed offsets.
    ChannelAnswer rasterPrint(const RasterPrintMessage& message) override {
        if (message.widthPx <= 0 || message.heightPx <= 0 || message.dpi <= 0 ||
            message.pixels.size() != static_cast<std::size_t>(message.widthPx) * message.heightPx * 4) {
            return ChannelAnswer::error("BAD_IMAGE", "The image size does not match its pixels");
        }
        std::wstring name = widen(message.printerName);

        HANDLE printer = nullptr;
        if (!OpenPrinterW(name.data(), &printer, nullptr)) {
            const DWORD error = GetLastError();
            // OpenPrinter is used only to tell an unknown printer (NOT_FOUND) apart from other
            // spooler failures; the handle is closed right away and drawing goes through the
            // device context.
            if (error == ERROR_INVALID_PRINTER_NAME || error == ERROR_UNKNOWN_PRINTER_DRIVER || name.empty()) {
                return ChannelAnswer::error("NOT_FOUND", "No such printer: " + message.printerName);
            }
            return ChannelAnswer::error("SPOOLER", "OpenPrinter failed: " + systemMessage(error));
        }
        ClosePrinter(printer);

        PrinterDc dc(CreateDCW(L"WINSPOOL", name.c_str(), nullptr, nullptr));
        if (!dc.get()) return lastErrorAnswer("SPOOLER", "CreateDC failed");

        DOCINFOW document{};
        document.cbSize = sizeof document;
        document.lpszDocName = L"Zentill print";
        // Once StartDoc succeeds, a drawing failure calls AbortDoc so that no partial job stays
        // queued, and only EndDoc hands the job to the spooler.
        if (StartDocW(dc.get(), &document) <= 0) return lastErrorAnswer("SPOOLER", "StartDoc failed");

        const ChannelAnswer drawn = drawPages(dc.get(), message);
        if (drawn.kind != ChannelAnswer::Kind::Accepted) {
            AbortDoc(dc.get());
            return drawn;
        }
        if (EndDoc(dc.get()) <= 0) return lastErrorAnswer("SPOOLER", "EndDoc failed");
        return ChannelAnswer::accepted();
    }

private:
    // The image is 203 dpi; the device may print at 300 or 600. It is scaled to the device's
    // resolution, centred across the printable width, and split over as many pages as the
    // driver's page length needs (a roll driver usually has one long page).
    static ChannelAnswer drawPages(HDC dc, const RasterPrintMessage& message) {
        // Example: a 576 px image at 203 dpi on a 600 dpi device gives destWidth 576*600/203 =
        // 1702; on a 1800-dot page destX is 49, and an image wider than the page gets a negative
        // destX and is clipped on both sides.
        const int deviceDpiX = GetDeviceCaps(dc, LOGPIXELSX);
        const int deviceDpiY = GetDeviceCaps(dc, LOGPIXELSY);
        const int pageWidth = GetDeviceCaps(dc, HORZRES);
        const int pageHeight = GetDeviceCaps(dc, VERTRES);
        if (deviceDpiX <= 0 || deviceDpiY <= 0 || pageWidth <= 0 || pageHeight <= 0) {
            return ChannelAnswer::error("DEVICE", "The printer reports no printable area");
        }
        // The product is taken in long long so that large sizes times the dpi cannot overflow int;
        // the division truncates.
        const auto scale = [](long long value, int to, int from) { return static_cast<int>(value * to / from); };
        const int destWidth = std::max(1, scale(message.widthPx, deviceDpiX, message.dpi));
        const int destX = (pageWidth - destWidth) / 2;
        // Source rows that fill one page, at least one so a tiny page still makes progress.
        const int rowsPerPage = std::max(1, scale(pageHeight, message.dpi, deviceDpiY));

        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = message.widthPx;
        info.bmiHeader.biPlanes = 1;
        // With BI_RGB the fourth byte of each pixel is ignored, so alpha plays no part.
        info.bmiHeader.biBitCount = 32;  // B,G,R,X: the channel's byte order
        info.bmiHeader.biCompression = BI_RGB;

        // COLORONCOLOR drops or repeats whole rows and columns instead of blending them, so black
        // and white pixels stay pure when scaled.
        SetStretchBltMode(dc, COLORONCOLOR);
        // With 5000 rows and 2030 per page, the pages get 2030, 2030 and 940 rows.
        for (int top = 0; top < message.heightPx; top += rowsPerPage) {
            const int rows = std::min(rowsPerPage, message.heightPx - top);
            if (StartPage(dc) <= 0) return lastErrorAnswer("SPOOLER", "StartPage failed");
            // Negative height: the rows run top to bottom, as in the message.
            info.bmiHeader.biHeight = -rows;
            // Rows are widthPx*4 bytes apart, so the chunk starts at row `top`.
            const std::uint8_t* first = message.pixels.data() + static_cast<std::size_t>(top) * message.widthPx * 4;
            // Scaled per chunk, so the last, shorter chunk gets a shorter destination instead of
            // being stretched to a full page.
            const int destHeight = std::max(1, scale(rows, deviceDpiY, message.dpi));
            if (StretchDIBits(dc, destX, 0, destWidth, destHeight, 0, 0, message.widthPx, rows, first, &info,
                              DIB_RGB_COLORS, SRCCOPY) == 0) {
                return lastErrorAnswer("DEVICE", "StretchDIBits failed");
            }
            if (EndPage(dc) <= 0) return lastErrorAnswer("SPOOLER", "EndPage failed");
        }
        return ChannelAnswer::accepted();
    }
};

}  // namespace

// Returns a fresh channel with no state of its own; every call opens and releases its own spooler
// resources.
std::unique_ptr<PrinterChannel> createPrinterChannel() {
    return std::make_unique<WindowsPrinterChannel>();
}

}  // namespace zentill

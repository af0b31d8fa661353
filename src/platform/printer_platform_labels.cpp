// Label printing: each label is wrapped in a PDF page of its exact size and goes through the
// same rasterise-and-send path as receipts, untrimmed, once per copy.

#include "platform/printer_platform.h"

#include <hpdf.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

namespace zentill {

namespace {

constexpr int kMaxCopies = 99;
constexpr double kPointsPerMm = 72.0 / 25.4;

// A real number the way the console writes sizes: the shortest text that reads back as the
// same value, with at least one decimal (50 gives 50.0, 37.6 stays 37.6).
QString realText(double value) {
    if (std::isnan(value)) return QStringLiteral("NaN");
    if (std::isinf(value)) return value < 0 ? QStringLiteral("-Infinity") : QStringLiteral("Infinity");
    char buffer[64];
    const double magnitude = std::fabs(value);
    const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
    const auto end = plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr
                           : std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    QString text = QString::fromLatin1(buffer, static_cast<qsizetype>(end - buffer));
    if (plain && !text.contains(QLatin1Char('.'))) text += QStringLiteral(".0");
    return text;
}

QString hexText(unsigned long value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
    return QString::fromLatin1(buffer, static_cast<qsizetype>(end - buffer)).toUpper();
}

QString decimalText(unsigned long value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return QString::fromLatin1(buffer, static_cast<qsizetype>(end - buffer));
}

// One libharu document, freed on every path. libharu reports errors through a callback and
// carries on returning error codes; throwing from the callback would unwind through C frames,
// so the callback only records the first error and check() throws from our side.
class HpdfDocument {
public:
    HpdfDocument() : m_doc(HPDF_New(&HpdfDocument::onError, this)) {
        if (m_doc == nullptr) throw std::runtime_error("The PDF library could not create a document");
    }
    ~HpdfDocument() { HPDF_Free(m_doc); }
    HpdfDocument(const HpdfDocument&) = delete;
    HpdfDocument& operator=(const HpdfDocument&) = delete;

    HPDF_Doc get() const { return m_doc; }

    // Throws when libharu reported an error (or `failed` is true) during `step`.
    void check(const char* step, bool failed = false) const {
        if (m_error == HPDF_OK && !failed) return;
        QString text = QStringLiteral("Building the label PDF failed while ") + QString::fromLatin1(step);
        if (m_error != HPDF_OK) {
            text += QStringLiteral(" (libharu error 0x") + hexText(m_error) + QStringLiteral(", detail ") +
                    decimalText(m_detail) + QLatin1Char(')');
        }
        throw std::runtime_error(text.toStdString());
    }

private:
    static void HPDF_STDCALL onError(HPDF_STATUS error, HPDF_STATUS detail, void* self) {
        auto* document = static_cast<HpdfDocument*>(self);
        if (document->m_error != HPDF_OK) return;
        document->m_error = error;
        document->m_detail = detail;
    }

    HPDF_STATUS m_error = HPDF_OK;
    HPDF_STATUS m_detail = 0;
    HPDF_Doc m_doc;
};

}  // namespace

QByteArray PrinterPlatform::labelPdf(const QByteArray& png, double widthMm, double heightMm) {
    const double widthPt = widthMm * kPointsPerMm;
    const double heightPt = heightMm * kPointsPerMm;
    if (!std::isfinite(widthPt) || !std::isfinite(heightPt) || widthPt <= 0 || heightPt <= 0)
        throw std::runtime_error("The label size gives an empty page");
    if (png.isEmpty()) throw std::runtime_error("The label image is empty");

    HpdfDocument document;
    // No compression: the document lives in memory for one item only, and inflating the image
    // again for every copy would cost more than the few kilobytes it saves.
    HPDF_SetCompressionMode(document.get(), HPDF_COMP_NONE);
    const HPDF_Page page = HPDF_AddPage(document.get());
    document.check("adding the page", page == nullptr);
    HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(widthPt));
    HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(heightPt));
    document.check("sizing the page");

    const HPDF_Image image = HPDF_LoadPngImageFromMem(
        document.get(), reinterpret_cast<const HPDF_BYTE*>(png.constData()), static_cast<HPDF_UINT>(png.size()));
    document.check("loading the label image", image == nullptr);
    HPDF_Page_DrawImage(page, image, 0, 0, static_cast<HPDF_REAL>(widthPt), static_cast<HPDF_REAL>(heightPt));
    document.check("drawing the label image");

    HPDF_SaveToStream(document.get());
    document.check("writing the document");
    HPDF_UINT32 size = HPDF_GetStreamSize(document.get());
    document.check("writing the document", size == 0);
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    const HPDF_UINT32 expected = size;
    HPDF_ReadFromStream(document.get(), reinterpret_cast<HPDF_BYTE*>(bytes.data()), &size);
    document.check("reading the document", size != expected);
    return bytes;
}

QCoro::Task<PrintResult> PrinterPlatform::printLabels(QString printerName, std::vector<LabelItem> items,
                                                      LabelSettings settings) {
    qCInfo(lcPrinterPlatform).noquote().nospace()
        << "[PrinterPlatform] printLabels → " << printerName << " (" << realText(settings.widthMm) << "x"
        << realText(settings.heightMm) << "mm, " << items.size() << " item(s))";
    co_return co_await windowsLabelPrint(std::move(printerName), std::move(items), std::move(settings));
}

QCoro::Task<PrintResult> PrinterPlatform::windowsLabelPrint(QString printerName, std::vector<LabelItem> items,
                                                            LabelSettings settings) {
    for (std::size_t index = 0; index < items.size(); ++index) {
        const int copies = std::clamp(items[index].copies, 1, kMaxCopies);
        QByteArray pdf;
        try {
            const QImage label = co_await LabelBuilder::build(items[index], settings);
            const QByteArray png = LabelBuilder::encodePng(label);
            if (png.isEmpty()) throw std::runtime_error("The label image could not be encoded as PNG");
            pdf = labelPdf(png, settings.widthMm, settings.heightMm);
        } catch (const std::exception& error) {
            const QString text = QString::fromUtf8(error.what());
            qCWarning(lcPrinterPlatform).noquote().nospace() << "[PrinterPlatform] _windowsLabelPrint error: " << text;
            co_return PrintResult::error(text);
        }
        for (int copy = 0; copy < copies; ++copy) {
            PrintResult result = co_await windowsExactRasterPrint(printerName, pdf);
            if (!result.success) co_return result;
        }
    }
    co_return PrintResult::ok();
}

QCoro::Task<PrintResult> PrinterPlatform::windowsExactRasterPrint(QString printerName, QByteArray pdfBytes) {
    try {
        RasterPrintMessage message;
        {
            // Not smoothed: the page is a fraction of a pixel narrower than the label image,
            // and filtered resampling would grey the bar edges the scanner relies on.
            const QImage image = rasterizeFirstPage(pdfBytes, RasterOptions{.smooth = false});
            const std::span<const std::uint8_t> rgba(image.constBits(), static_cast<std::size_t>(image.sizeInBytes()));
            message.printerName = printerName.toStdString();
            message.pixels = rgbaToBgra(rgba, image.width(), image.height());
            message.widthPx = image.width();
            message.heightPx = image.height();
            message.dpi = kDpi;
        }
        const ChannelAnswer answer = co_await sendRaster(std::move(message));
        co_return resultOf(answer, "[PrinterPlatform] label rasterPrint error: ");
    } catch (const std::exception& error) {
        const QString text = QString::fromUtf8(error.what());
        qCWarning(lcPrinterPlatform).noquote().nospace() << "[PrinterPlatform] _windowsExactRasterPrint error: " << text;
        co_return PrintResult::error(text);
    }
}

}  // namespace zentill

// The receipt raster path on the event loop: rasterising an 80 mm × 600 mm page, the content
// scan and the BGRA conversion, and the ESC/POS encoding that runs on the channel thread.

#include "platform/escpos_raster.h"
#include "platform/printer_platform.h"

#include <QBuffer>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <benchmark/benchmark.h>

namespace {

using zentill::PrinterPlatform;

// Draws 40 lines of item text on one 80 × 600 mm PDF page with no margins; this page is the input
// every stage below starts from.
QByteArray receiptPage() {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QSizeF(80, 600), QPageSize::Millimeter));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    // At 254 dpi one painter unit is 0.1 mm, so the text starts 4 mm from the left edge and the
    // lines are 4.5 mm apart.
    writer.setResolution(254);
    QPainter painter(&writer);
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    for (int line = 0; line < 40; ++line) {
        painter.drawText(QPointF(40, 60 + line * 45), QStringLiteral("Item %1   2 x 45.00   90.00").arg(line));
    }
    painter.end();
    return bytes;
}

// A typical receipt: content in the top sixth of the 4795-row page.
QImage receiptRaster() {
    // Rasterised once on the first call and shared by the later stages, so only the Rasterize
    // benchmark pays for rasterising.
    static const QImage image = PrinterPlatform::rasterizeFirstPage(receiptPage());
    return image;
}

// The PDF is built outside the loop so that only rasterising is timed.
void Rasterize(benchmark::State& state) {
    const QByteArray pdf = receiptPage();
    for (auto _ : state) benchmark::DoNotOptimize(PrinterPlatform::rasterizeFirstPage(pdf));
}
BENCHMARK(Rasterize)->Unit(benchmark::kMillisecond);

// Converts only the rows that findContentHeight keeps. Set beside ConvertWholePage, it shows what
// trimming the blank bottom of the page saves.
void TrimAndConvert(benchmark::State& state) {
    const QImage image = receiptRaster();
    const std::span<const std::uint8_t> rgba(image.constBits(), static_cast<std::size_t>(image.sizeInBytes()));
    for (auto _ : state) {
        const int rows = PrinterPlatform::findContentHeight(rgba, image.width(), image.height());
        benchmark::DoNotOptimize(PrinterPlatform::rgbaToBgra(rgba, image.width(), rows));
    }
}
BENCHMARK(TrimAndConvert)->Unit(benchmark::kMillisecond);

void ConvertWholePage(benchmark::State& state) {
    const QImage image = receiptRaster();
    const std::span<const std::uint8_t> rgba(image.constBits(), static_cast<std::size_t>(image.sizeInBytes()));
    for (auto _ : state) benchmark::DoNotOptimize(PrinterPlatform::rgbaToBgra(rgba, image.width(), image.height()));
}
BENCHMARK(ConvertWholePage)->Unit(benchmark::kMillisecond);

// Times the ESC/POS encoding alone, on the whole untrimmed page; the BGRA buffer is built once,
// before the loop.
void EncodeEscPos(benchmark::State& state) {
    const QImage image = receiptRaster();
    const std::span<const std::uint8_t> rgba(image.constBits(), static_cast<std::size_t>(image.sizeInBytes()));
    const auto bgra = PrinterPlatform::rgbaToBgra(rgba, image.width(), image.height());
    for (auto _ : state) benchmark::DoNotOptimize(zentill::EscPosRaster::encode(bgra, image.width(), image.height()));
}
BENCHMARK(EncodeEscPos)->Unit(benchmark::kMillisecond);

}  // namespace

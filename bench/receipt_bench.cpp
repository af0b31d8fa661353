// A 25-line 80 mm receipt from print data to the bytes the printer channel gets: layout,
// rasterising at 203 dpi, trimming and the BGRA conversion. A 250 mm/s thermal printer needs
// about 600 ms for that paper; the software should stay a small fraction of it.

#include "models/invoice_data.h"
#include "platform/printer_platform.h"
#include "utils/receipt_builder.h"

#include <benchmark/benchmark.h>

#include <fstream>

namespace {

using namespace zentill;

InvoiceData receiptOf25Lines() {
    std::ifstream file(ZENTILL_FIXTURES_DIR "/print_data/invoice_basic.json");
    InvoiceData data = InvoiceData::fromJson(nlohmann::json::parse(file), "invoice");
    const std::vector<InvoiceItem> base = data.items;
    data.items.clear();
    for (int i = 0; data.items.size() < 25; ++i) data.items.push_back(base[i % base.size()]);
    return data;
}

void Layout(benchmark::State& state) {
    const InvoiceData data = receiptOf25Lines();
    for (auto _ : state) benchmark::DoNotOptimize(ReceiptBuilder::buildPdfSync(data, 80));
}
BENCHMARK(Layout)->Unit(benchmark::kMillisecond);

void LayoutRasterTrimConvert(benchmark::State& state) {
    const InvoiceData data = receiptOf25Lines();
    for (auto _ : state) {
        const QByteArray pdf = ReceiptBuilder::buildPdfSync(data, 80);
        const QImage page = PrinterPlatform::rasterizeFirstPage(pdf);
        const std::span<const std::uint8_t> rgba(page.constBits(), static_cast<std::size_t>(page.sizeInBytes()));
        const int rows = PrinterPlatform::findContentHeight(rgba, page.width(), page.height());
        benchmark::DoNotOptimize(PrinterPlatform::rgbaToBgra(rgba, page.width(), rows));
    }
}
BENCHMARK(LayoutRasterTrimConvert)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

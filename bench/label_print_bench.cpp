// Label printing end to end: 100 labels of 50 × 25 mm, one copy each, rendered, wrapped in
// their PDF page, rasterised and handed to a driver queue of a private cupsd whose printer is a
// capture listener. Target: the whole batch in under 1.5 s. The stage benchmarks below show
// where the time of one label goes.

#include "platform/printer_platform.h"
#include "support/cups_harness.h"
#include "utils/label_builder.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <qcorotask.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <QFile>

#include <memory>
#include <string>

namespace {

using namespace zentill;

constexpr int kLabels = 100;
const QString kPrinter = QStringLiteral("Label_Printer");

test::CupsHarness& cups() {
    static test::CupsHarness* harness = [] {
        auto* created = new test::CupsHarness;  // stopped in main, after the benchmarks
        created->addDriverPrinter(kPrinter);
        PrinterPlatform::setChannel(createPrinterChannel());
        return created;
    }();
    return *harness;
}

LabelSettings settings() {
    LabelSettings value;
    value.widthMm = 50;
    value.heightMm = 25;
    value.showShop = true;
    return value;
}

std::vector<LabelItem> batch() {
    std::vector<LabelItem> items;
    items.reserve(kLabels);
    for (int i = 0; i < kLabels; ++i) {
        LabelItem item;
        item.name = "Basmati Rice 1 kg pack " + std::to_string(i);
        item.price = 99 + i;
        item.mrp = 129 + i;
        item.shop = "Corner Store";
        item.barcode = "89012345" + std::to_string(10000 + i);
        item.copies = 1;
        items.push_back(std::move(item));
    }
    return items;
}

LabelItem oneItem() {
    return batch().front();
}

// CPU time of the spooler and of the backends it has reaped, in milliseconds.
double spoolerCpuMs() {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(cups().pid()));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Fields 14 to 17 of the stat line: utime, stime, cutime, cstime (here from index 11).
    double ticks = 0;
    for (int i = 11; i <= 14 && i < fields.size(); ++i) ticks += fields[i].toDouble();
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

QCoro::Task<PrintResult> printBatch(std::vector<LabelItem> items) {
    co_return co_await PrinterPlatform::printLabels(kPrinter, std::move(items), settings());
}

// Until the spooler has accepted every label: what the program waits for. The queue is held
// meanwhile, so the spooler's socket backend (a process of its own per job, some 25 ms of CPU
// to start on this machine) does not compete for the two cores; the labels are delivered
// after the clock stops.
void PrintHundredLabels(benchmark::State& state) {
    auto& capture = cups().capture(kPrinter);
    const auto items = batch();
    for (auto _ : state) {
        state.PauseTiming();
        cups().setEnabled(kPrinter, false);
        state.ResumeTiming();
        const PrintResult result = QCoro::waitFor(printBatch(items));
        if (!result.success) state.SkipWithError(result.errorMessage.value_or(QString()).toStdString().c_str());
        state.PauseTiming();
        cups().setEnabled(kPrinter, true);
        if (!capture.waitForJobs(kLabels, std::chrono::minutes(2))) state.SkipWithError("jobs went missing");
        capture.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(PrintHundredLabels)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Until the capture printer has received all 100 jobs, with the queue running: the spooler's
// own work per job included.
void PrintHundredLabelsDelivered(benchmark::State& state) {
    auto& capture = cups().capture(kPrinter);
    const auto items = batch();
    double spoolerMs = 0;
    for (auto _ : state) {
        const double spoolerBefore = spoolerCpuMs();
        const PrintResult result = QCoro::waitFor(printBatch(items));
        if (!result.success) state.SkipWithError(result.errorMessage.value_or(QString()).toStdString().c_str());
        if (!capture.waitForJobs(kLabels, std::chrono::minutes(2))) state.SkipWithError("jobs went missing");
        state.PauseTiming();
        spoolerMs += spoolerCpuMs() - spoolerBefore;
        capture.clear();
        state.ResumeTiming();
    }
    // What cupsd and its backends spent per label, beside this process's CPU.
    state.counters["spooler_cpu_ms_per_label"] = spoolerMs / static_cast<double>(state.iterations() * kLabels);
}
BENCHMARK(PrintHundredLabelsDelivered)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// ---- Stages of one label -----------------------------------------------------------------

void Render(benchmark::State& state) {
    const LabelItem item = oneItem();
    for (auto _ : state) benchmark::DoNotOptimize(LabelBuilder::buildSync(item, settings()));
}
BENCHMARK(Render)->Unit(benchmark::kMicrosecond);

void EncodePng(benchmark::State& state) {
    const QImage label = LabelBuilder::buildSync(oneItem(), settings());
    for (auto _ : state) benchmark::DoNotOptimize(LabelBuilder::encodePng(label));
}
BENCHMARK(EncodePng)->Unit(benchmark::kMicrosecond);

void BuildPdf(benchmark::State& state) {
    const QByteArray png = LabelBuilder::encodePng(LabelBuilder::buildSync(oneItem(), settings()));
    for (auto _ : state) benchmark::DoNotOptimize(PrinterPlatform::labelPdf(png, 50, 25));
}
BENCHMARK(BuildPdf)->Unit(benchmark::kMicrosecond);

void Rasterize(benchmark::State& state) {
    const QByteArray pdf =
        PrinterPlatform::labelPdf(LabelBuilder::encodePng(LabelBuilder::buildSync(oneItem(), settings())), 50, 25);
    for (auto _ : state)
        benchmark::DoNotOptimize(PrinterPlatform::rasterizeFirstPage(pdf, PrinterPlatform::RasterOptions{.smooth = false}));
}
BENCHMARK(Rasterize)->Unit(benchmark::kMicrosecond);

void ConvertToBgra(benchmark::State& state) {
    const QImage raster = PrinterPlatform::rasterizeFirstPage(
        PrinterPlatform::labelPdf(LabelBuilder::encodePng(LabelBuilder::buildSync(oneItem(), settings())), 50, 25),
        PrinterPlatform::RasterOptions{.smooth = false});
    const std::span<const std::uint8_t> rgba(raster.constBits(), static_cast<std::size_t>(raster.sizeInBytes()));
    for (auto _ : state) benchmark::DoNotOptimize(PrinterPlatform::rgbaToBgra(rgba, raster.width(), raster.height()));
}
BENCHMARK(ConvertToBgra)->Unit(benchmark::kMicrosecond);

// One rasterPrint call on the spooler, on the calling thread (the program runs it on a
// channel thread of its own): connection, queue lookup, PNG encoding, job submission.
void ChannelCall(benchmark::State& state) {
    auto& capture = cups().capture(kPrinter);
    const QImage raster = PrinterPlatform::rasterizeFirstPage(
        PrinterPlatform::labelPdf(LabelBuilder::encodePng(LabelBuilder::buildSync(oneItem(), settings())), 50, 25),
        PrinterPlatform::RasterOptions{.smooth = false});
    const std::span<const std::uint8_t> rgba(raster.constBits(), static_cast<std::size_t>(raster.sizeInBytes()));
    RasterPrintMessage message;
    message.printerName = kPrinter.toStdString();
    message.pixels = PrinterPlatform::rgbaToBgra(rgba, raster.width(), raster.height());
    message.widthPx = raster.width();
    message.heightPx = raster.height();
    const auto channel = createPrinterChannel();
    int sent = 0;
    for (auto _ : state) {
        if (channel->rasterPrint(message).kind != ChannelAnswer::Kind::Accepted) state.SkipWithError("not accepted");
        ++sent;
    }
    capture.waitForJobs(sent);
    capture.clear();
}
BENCHMARK(ChannelCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("zentill.printer_platform.info=false"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrinterPlatform::waitForChannelThreads(std::chrono::seconds(30));
    delete &cups();
    return 0;
}

// From POST /print (a real HTTP client) to the last byte of the job at a capture printer: the
// local server, the duplicate filter, the fetch worker against the fixture backend on loopback,
// the receipt layout, rasterising, and CUPS (a private cupsd, a raw ESC/POS queue on a socket).
// Each iteration is one job with an id of its own. Targets: median < 100 ms, p99 < 250 ms.

#include "platform/printer_channel.h"
#include "platform/printer_platform.h"
#include "services/embedded_print_service.h"
#include "services/print_settings.h"
#include "support/cups_harness.h"
#include "support/fixture_backend.h"
#include "support/print_service_support.h"
#include "support/settings_test_support.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <qcorotask.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace zentill;

namespace {

// One order as the backend sends it; every id gets it (the fixture's scripted answer).
constexpr const char* kOrder = R"({"data":{"id":1,"order_number":"ORD-BENCH","date":"2026-12-15 10:00:00",
 "vendor":{"name":"Bench Café","address":"1 Loop Road","phone":"080 1234 5678","gstin":"29ABCDE1234F1Z5"},
 "items":[{"name":"Masala Chai","qty":2,"price":40,"total":80},{"name":"Filter Coffee","qty":1,"price":60,"total":60},
          {"name":"Vada Pav","qty":3,"price":25,"total":75}],
 "subtotal":215,"tax":0,"total":215,"payment_method":"UPI"}})";

// Runs the event loop until `count` jobs have arrived, checking every millisecond (a coarser
// wait would add its own latency to every stage that needs the loop).
bool waitForJobs(test::CapturePrinter& printer, int count) {
    if (printer.jobCount() >= count) return true;
    QEventLoop loop;
    QTimer poll;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (printer.jobCount() >= count) loop.quit();
    });
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] { loop.quit(); });
    poll.start(1);
    limit.start(30000);
    loop.exec();
    return printer.jobCount() >= count;
}

void PostToCapturePrinter(benchmark::State& state) {
    test::ScopedDataFolder settings;
    test::FixtureBackend backend;
    test::CupsHarness cups;
    test::CapturePrinter& printer = cups.addRawPrinter(QStringLiteral("Receipt"));
    PrinterPlatform::setChannel(createPrinterChannel());
    QCoro::waitFor(PrintSettings::setPrintToken(backend.printToken()));
    QCoro::waitFor(PrintSettings::setWindowsPrinterName(QStringLiteral("Receipt")));
    backend.setFault({{"path", "/api/"}, {"status", 200}, {"body", kOrder}, {"content_type", "application/json"}});

    EmbeddedPrintService::Options options;
    options.port = test::freeLoopbackPort();
    EmbeddedPrintService service(options);
    service.setBaseUrl(backend.origin());
    int failures = 0;
    service.onStatus = [&](QString, bool isError) { failures += isError ? 1 : 0; };
    QCoro::waitFor(service.start());
    if (!service.isRunning()) {
        state.SkipWithError("the local print server did not start");
        return;
    }

    QNetworkAccessManager client;
    client.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/print").arg(options.port)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

    std::vector<double> latencies;
    std::int64_t id = 100000;
    for (auto _ : state) {
        const int expected = printer.jobCount() + 1;
        QElapsedTimer clock;
        clock.start();
        QNetworkReply* reply = client.post(request, QByteArray(R"({"type":"order","id":)") +
                                                        QByteArray::number(++id) + "}");
        QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
        if (!waitForJobs(printer, expected)) {
            state.SkipWithError("a job did not reach the printer");
            break;
        }
        const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        latencies.push_back(seconds * 1000);
    }

    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        const auto at = [&](double q) {
            return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))];
        };
        state.counters["median_ms"] = at(0.5);
        state.counters["p99_ms"] = at(0.99);
        state.counters["max_ms"] = latencies.back();
        state.counters["failures"] = failures;
    }
    QCoro::waitFor(service.dispose());
    PrinterPlatform::setChannel(nullptr);
}
BENCHMARK(PostToCapturePrinter)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

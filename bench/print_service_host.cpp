// A small runnable host of the print service for load tests from another process: the service
// on a loopback port, against the fixture backend, printing to a capture printer on a private
// cupsd. Prints "READY <port> <pid>" once serving; SIGTERM or SIGINT stop it cleanly (so the
// private cupsd goes with it).
//
//   print_service_host [port]        port 0 or none: a free one

#include "platform/printer_channel.h"
#include "platform/printer_platform.h"
#include "services/embedded_print_service.h"
#include "services/print_settings.h"
#include "support/cups_harness.h"
#include "support/fixture_backend.h"
#include "support/print_service_support.h"
#include "support/settings_test_support.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <qcorotask.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace zentill;

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    if (::pipe(g_signalPipe) != 0) return 1;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    QSocketNotifier stopper(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopper, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });

    test::ScopedDataFolder settings;
    test::FixtureBackend backend;
    if (!backend.isRunning()) {
        std::fprintf(stderr, "fixture backend: %s\n", qPrintable(backend.startError()));
        return 1;
    }
    test::CupsHarness cups;
    cups.addRawPrinter(QStringLiteral("Receipt"));
    PrinterPlatform::setChannel(createPrinterChannel());
    QCoro::waitFor(PrintSettings::setPrintToken(backend.printToken()));
    QCoro::waitFor(PrintSettings::setWindowsPrinterName(QStringLiteral("Receipt")));

    EmbeddedPrintService::Options options;
    options.port = argc > 1 ? static_cast<quint16>(QByteArray(argv[1]).toUShort()) : 0;
    if (options.port == 0) options.port = test::freeLoopbackPort();
    EmbeddedPrintService service(options);
    service.setBaseUrl(backend.origin());
    QCoro::waitFor(service.start());
    if (!service.isRunning()) {
        std::fprintf(stderr, "the print service did not start: %s\n",
                     qPrintable(service.startError().value_or(service.server().lastError().value_or(QString()))));
        return 1;
    }
    std::printf("READY %u %lld\n", unsigned{options.port}, static_cast<long long>(::getpid()));
    std::fflush(stdout);

    const int code = app.exec();
    QCoro::waitFor(service.dispose());
    PrinterPlatform::setChannel(nullptr);
    return code;
}

// Starting, restarting and stopping the print service against real sockets on loopback: our own
// LocalPrintServer, a second copy of the service, and other programs holding the port.

#include "services/embedded_print_service.h"
#include "services/print_settings.h"
#include "support/local_server_http.h"
#include "support/print_service_support.h"
#include "support/printing_fixtures.h"
#include "support/settings_test_support.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <qcoronetworkreply.h>
#include <qcorotask.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace zentill {
namespace {

// Each test gets its own free loopback port and its own settings folder through ScopedDataFolder.
// stateReports keeps every running flag a service reported, in order, keyed by that service's
// address.
class PrintServiceLifecycleTest : public ::testing::Test {
protected:
    // The port is picked once per test and shared by the service, any PortHolder and getHealth.
    // All of them must agree on it for a holder to actually block the service.
    PrintServiceLifecycleTest() : port(test::freeLoopbackPort()) {}

    // Short limits so a silent port costs milliseconds, not 16 seconds.
    std::unique_ptr<EmbeddedPrintService> makeService() {
        EmbeddedPrintService::Options options;
        options.port = port;
        // Each stage of the /health probe gets 300 ms. A holder that stays silent at connect, at
        // the headers or in the middle of the body fails fast at whichever stage it stalls.
        options.probeLimits.connect = 300ms;
        options.probeLimits.response = 300ms;
        options.probeLimits.body = 300ms;
        options.ghostPortPause = 10ms;
        auto service = std::make_unique<EmbeddedPrintService>(options);
        // The pointer into the map stays valid as later services are added, because std::map never
        // moves existing nodes. The map is a fixture member, so it outlives every service that a
        // test creates.
        auto* states = &stateReports[service.get()];
        // The loop tests make and destroy one service per case. A freed address can come back for
        // the next service, and without the clear its vector would still hold the earlier case's
        // flags. The ElementsAre(false) check would then fail.
        states->clear();  // a new service may reuse an address
        // Every report is appended, so the tests can compare the whole history of a service.
        // Restart checks, for example, expect a sequence such as (true, true, false, true).
        service->onServiceStateChanged = [states](bool running) { states->push_back(running); };
        return service;
    }

    // operator[] inserts an empty vector for a service that makeService never registered. Such a
    // service reads as having reported nothing.
    std::vector<bool>& states(EmbeddedPrintService& service) { return stateReports[&service]; }

    test::ScopedDataFolder settings;
    quint16 port;
    std::map<EmbeddedPrintService*, std::vector<bool>> stateReports;
};

// Sends a GET to /health on loopback and blocks on the event loop until the reply finishes. The
// raw body is returned for substring checks.
QByteArray getHealth(quint16 port) {
    QNetworkAccessManager manager;
    // Without NoProxy, a system proxy could take the loopback request and answer in place of the
    // service.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/health").arg(port))));
    QCoro::waitFor(qCoro(reply).waitForFinished());
    // deleteLater only frees the reply once control returns to the event loop, so readAll on the
    // next line still reads a live reply.
    reply->deleteLater();
    return reply->readAll();
}

// An empty "ghost port" console filter shows that start went straight to binding and never entered
// the busy-port retry path.
TEST_F(PrintServiceLifecycleTest, FreePortBindsAtOnceWithoutProbing) {
    test::ConsoleCapture console;
    auto service = makeService();
    QCoro::waitFor(service->start());

    EXPECT_TRUE(service->isRunning());
    EXPECT_EQ(service->startError(), std::nullopt);
    EXPECT_THAT(states(*service), ElementsAre(true));
    EXPECT_TRUE(console.lines().filter(QStringLiteral("ghost port")).isEmpty());
    EXPECT_THAT(getHealth(port).toStdString(), HasSubstr(R"("app":"zentill")"));
}

// The first service's /health names this app, so the second start treats the port as already
// served. It is not running itself, has no start or server error, and still reports true.
TEST_F(PrintServiceLifecycleTest, SecondCopyOnThePortIsRecognisedAsSuccess) {
    auto first = makeService();
    QCoro::waitFor(first->start());
    ASSERT_TRUE(first->isRunning());

    auto second = makeService();
    QCoro::waitFor(second->start());
    EXPECT_FALSE(second->isRunning());
    EXPECT_EQ(second->startError(), std::nullopt);
    EXPECT_EQ(second->server().lastError(), std::nullopt);
    EXPECT_THAT(states(*second), ElementsAre(true));
}

// Another program answers on the port: what its /health says decides the outcome.
TEST_F(PrintServiceLifecycleTest, OtherProgramOnThePort) {
    // The expected texts are built from the test's own port, so they match whichever free port was
    // picked.
    const QString inUse = QStringLiteral("Port %1 is already in use by another app").arg(port);
    const QString tail =
        QStringLiteral(" — printer changes made here will not take effect until that app is closed or uninstalled.");
    const QString stayedBusy =
        QStringLiteral("Could not start the local print service — port %1 stayed busy after 3 attempts. Tap the "
                       "status dot to retry, or restart the app.")
            .arg(port);
    // probes is the number of /health requests the holder must have received. It distinguishes a
    // single decisive probe from the three-attempt retry path.
    struct Case {
        const char* name;
        QByteArray response;
        QString startError;
        int probes;
    };
    // These are the expected outcomes for each answer. Any readable JSON object stops the service
    // after one probe with the in-use text, even under HTTP 503, and a string "app" is quoted into
    // it. An HTML page or a JSON array counts as silence and takes all 3 attempts.
    const std::vector<Case> cases = {
        {"named app", test::PortHolder::response(200, "application/json", R"({"app":"other","status":"ok"})"),
         inUse + QStringLiteral(" (\"other\")") + tail, 1},
        {"no app", test::PortHolder::response(200, "application/json", R"({"status":"ok"})"), inUse + tail, 1},
        {"app null", test::PortHolder::response(200, "application/json", R"({"app":null})"), inUse + tail, 1},
        {"error status still counts", test::PortHolder::response(503, "application/json", R"({"app":"nginx"})"),
         inUse + QStringLiteral(" (\"nginx\")") + tail, 1},
        {"html page counts as silent", test::PortHolder::response(200, "text/html", "<html><body>hi</body></html>"),
         stayedBusy, 3},
        {"json array counts as silent", test::PortHolder::response(200, "application/json", "[1]"), stayedBusy, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The holder lives only for one iteration. Its destructor frees the port before the next
        // case binds a new holder.
        test::PortHolder holder(port, c.response);
        ASSERT_TRUE(holder.isListening());
        auto service = makeService();
        QCoro::waitFor(service->start());
        EXPECT_FALSE(service->isRunning());
        EXPECT_EQ(service->startError(), c.startError);
        EXPECT_EQ(holder.requestCount(), c.probes);
        // A failed start reports false exactly once, with no true before it.
        EXPECT_THAT(states(*service), ElementsAre(false));
    }
}

TEST_F(PrintServiceLifecycleTest, SilentHolderGetsThreeAttemptsThenTheStayedBusyText) {
    struct Case {
        const char* name;
        QByteArray response;
        // Passed on to PortHolder together with the canned bytes, which are empty for the holder
        // that never answers.
        bool closeAfter;
    };
    // A holder that never answers, and one whose body never ends: both are silent.
    const std::vector<Case> cases = {
        {"never answers", {}, true},
        {"endless body", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"app\":", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PortHolder holder(port, c.response, c.closeAfter);
        ASSERT_TRUE(holder.isListening());
        // The capture starts after the holder is listening, so it holds only this case's lines.
        test::ConsoleCapture console;
        auto service = makeService();
        QCoro::waitFor(service->start());

        EXPECT_FALSE(service->isRunning());
        EXPECT_EQ(service->startError(),
                  QStringLiteral("Could not start the local print service — port %1 stayed busy after 3 attempts. "
                                 "Tap the status dot to retry, or restart the app.")
                      .arg(port));
        // Three attempts produce exactly two retry lines, one before each of attempts 2 and 3. No
        // line follows the last attempt.
        EXPECT_EQ(console.lines().filter(QStringLiteral("ghost port")),
                  (QStringList{QStringLiteral("[EmbeddedPrintService] Port %1 busy but unreachable (ghost port?) — "
                                              "retry 1/3 in 2s…")
                                   .arg(port),
                               QStringLiteral("[EmbeddedPrintService] Port %1 busy but unreachable (ghost port?) — "
                                              "retry 2/3 in 2s…")
                                   .arg(port)}));
        EXPECT_THAT(states(*service), ElementsAre(false));
    }
}

// The restart test checks that a restart while running reports true again with no false in
// between. After dispose, one restart against a holder fails and the next one, with the port free,
// succeeds.
TEST_F(PrintServiceLifecycleTest, RestartRebindsAndReportsOncePerRun) {
    auto service = makeService();
    QCoro::waitFor(service->start());
    ASSERT_TRUE(service->isRunning());

    QCoro::waitFor(service->restart());
    EXPECT_TRUE(service->isRunning());
    EXPECT_THAT(getHealth(port).toStdString(), HasSubstr(R"("app":"zentill")"));
    EXPECT_THAT(states(*service), ElementsAre(true, true));

    // After the holder lets go, a restart takes the port back.
    QCoro::waitFor(service->dispose());
    EXPECT_FALSE(service->isRunning());
    // dispose drops the browser controller as well as stopping the service.
    EXPECT_EQ(service->controller(), nullptr);
    {
        // The holder lives in its own block so its destructor frees the port before the restart
        // that follows the block.
        test::PortHolder holder(port, test::PortHolder::response(200, "application/json", R"({"app":"other"})"));
        QCoro::waitFor(service->restart());
        EXPECT_FALSE(service->isRunning());
        // Only presence is checked here; the exact in-use texts are covered by
        // OtherProgramOnThePort.
        ASSERT_TRUE(service->startError().has_value());
    }
    QCoro::waitFor(service->restart());
    EXPECT_TRUE(service->isRunning());
    EXPECT_EQ(service->startError(), std::nullopt);
    // dispose reports nothing; every run reported exactly once.
    EXPECT_THAT(states(*service), ElementsAre(true, true, false, true));
}

TEST_F(PrintServiceLifecycleTest, ServingThatEndsOnItsOwnIsReportedAsDown) {
    auto service = makeService();
    QCoro::waitFor(service->start());
    ASSERT_TRUE(service->isRunning());

    // Waits up to 5 s for a second state report. The result says whether it came in time.
    const bool reported = test::failAcceptUntil(port, [&] { return states(*service).size() == 2; }, 5s);

    ASSERT_TRUE(reported);
    EXPECT_THAT(states(*service), ElementsAre(true, false));
    EXPECT_FALSE(service->isRunning());
    // A service that stops on its own is reported as down. This is not a start failure, so
    // startError stays empty.
    EXPECT_EQ(service->startError(), std::nullopt);

    // The red dot's restart brings it back.
    QCoro::waitFor(service->restart());
    EXPECT_TRUE(service->isRunning());
    EXPECT_THAT(states(*service), ElementsAre(true, false, true));
}

// The printer name is stored before the service is built, so the service sees a configured printer
// from its first start. /health carries the same flag.
TEST_F(PrintServiceLifecycleTest, HealthReportsWhetherAReceiptPrinterIsStored) {
    QCoro::waitFor(PrintSettings::setWindowsPrinterName(QStringLiteral("Counter")));
    auto service = makeService();
    QCoro::waitFor(service->start());
    EXPECT_TRUE(service->printerConfigured());
    EXPECT_THAT(getHealth(port).toStdString(), HasSubstr(R"("printer_configured":true)"));
}

}  // namespace
}  // namespace zentill

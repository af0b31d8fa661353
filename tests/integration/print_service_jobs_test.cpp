// Print jobs end to end with the real parts: the fixture backend on loopback, the real fetch
// worker, the real LocalPrintServer, and PrinterPlatform on a private cupsd whose driver queues
// hand the submitted PNG to capture printers.

#include "platform/printer_channel.h"
#include "platform/printer_platform.h"
#include "services/app_logger.h"
#include "services/embedded_print_service.h"
#include "services/print_settings.h"
#include "support/cups_harness.h"
#include "support/fixture_backend.h"
#include "support/local_server_http.h"
#include "support/print_service_support.h"
#include "support/settings_test_support.h"
#include "utils/receipt_builder.h"

#include <QFile>
#include <QImage>
#include <qcorotask.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace zentill {
namespace {

using Status = std::pair<QString, bool>;

// Shares one fixture backend and one CUPS harness with Receipt and Office capture printers across
// the suite, with PrinterPlatform routed through a real printer channel. Per test it holds a
// scratch data folder, the clock value the duplicate filter reads, and the statuses the service
// reported.
class PrintServiceJobsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        backend = new test::FixtureBackend;
        cups = new test::CupsHarness;
        cups->addDriverPrinter(QStringLiteral("Receipt"));
        cups->addDriverPrinter(QStringLiteral("Office"));
        PrinterPlatform::setChannel(createPrinterChannel());
    }
    static void TearDownTestSuite() {
        // The channel is cleared first; the harness and backend are then destroyed in reverse
        // order of creation and the pointers nulled.
        PrinterPlatform::setChannel(nullptr);
        delete cups;
        delete backend;
        cups = nullptr;
        backend = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(backend->isRunning()) << backend->startError().toStdString();
        backend->reset();
        // The captures start empty in every test, so job counts and receipts() indexes count only
        // this test's jobs.
        cups->capture(QStringLiteral("Receipt")).clear();
        cups->capture(QStringLiteral("Office")).clear();
        // Settings live in the per-test data folder, so the token and the "Receipt" printer are
        // stored again before each test.
        QCoro::waitFor(PrintSettings::setPrintToken(backend->printToken()));
        QCoro::waitFor(PrintSettings::setWindowsPrinterName(QStringLiteral("Receipt")));
    }

    // Every receipt a test printed must have arrived before the next test clears the captures.
    void TearDown() override {
        // Waits up to 30 s until both capture printers together hold at least as many jobs as the
        // service reported sent.
        EXPECT_TRUE(test::waitUntil([this] {
            return cups->capture(QStringLiteral("Receipt")).jobCount() + cups->capture(QStringLiteral("Office")).jobCount() >=
                   printed;
        }, 30s));
    }

    // A service against the fixture backend whose duplicate filter reads `now` (or the real
    // clock).
    std::unique_ptr<EmbeddedPrintService> makeService(EmbeddedPrintService::Options options = {},
                                                      bool realClock = false) {
        // The filter clock returns the `now` field, so tests move time by assigning it; realClock
        // keeps the service's default clock.
        if (!realClock) options.clock = [this] { return now; };
        // The default local print port is swapped for a free loopback port.
        if (options.port == AppConfig::kLocalPrintPort) options.port = test::freeLoopbackPort();
        auto service = std::make_unique<EmbeddedPrintService>(std::move(options));
        service->setBaseUrl(backend->origin());
        // Every status is recorded in order, and a success is counted by its " sent to printer ✓"
        // ending for TearDown.
        service->onStatus = [this](QString message, bool isError) {
            if (message.endsWith(QStringLiteral(" sent to printer ✓"))) ++printed;
            statuses.emplace_back(message, isError);
        };
        return service;
    }

    // Counts jobs that passed the filter and the input checks, since each of them reports
    // "Fetching " first.
    int executions() const {
        return static_cast<int>(std::count_if(statuses.begin(), statuses.end(),
                                              [](const Status& s) { return s.first.startsWith("Fetching "); }));
    }

    std::vector<QByteArray> receipts() const { return cups->capture(QStringLiteral("Receipt")).jobs(); }

    // What the receipt printer must receive for a document: the raster of its layout, trimmed
    // below the content.
    static QSize expectedReceiptSize(const QString& type, std::int64_t id, int widthMm) {
        const auto fetched = QCoro::waitFor(
            fetchPrintData(backend->origin(), type, id, backend->printToken()));
        if (!fetched.printData) return {};
        const QImage raster = PrinterPlatform::rasterizeFirstPage(
            ReceiptBuilder::buildPdfSync(InvoiceData::fromJson(*fetched.printData, type.toStdString()), widthMm));
        const int height = PrinterPlatform::findContentHeight(
            {raster.constBits(), static_cast<std::size_t>(raster.sizeInBytes())}, raster.width(), raster.height());
        return {raster.width(), height};
    }

    static QSize pngSize(const QByteArray& png) { return QImage::fromData(png, "PNG").size(); }

    static inline test::FixtureBackend* backend = nullptr;
    static inline test::CupsHarness* cups = nullptr;

    test::ScopedDataFolder settings;
    // Value-initialised: the filter clock starts at the clock's epoch until a test moves it.
    EmbeddedPrintService::Clock::time_point now{};
    std::vector<Status> statuses;
    int printed = 0;
};

TEST_F(PrintServiceJobsTest, PageJobPrintsTheDocumentWithItsStatusesInOrder) {
    QCoro::waitFor(AppLogger::setEnabled(true));
    auto service = makeService();

    // The page's job JSON: "reference_id" gives the id, and the call's result is the job's
    // success.
    EXPECT_TRUE(QCoro::waitFor(service->handlePrintRequest(R"({"type":"order","reference_id":1002,"job_id":"x"})")));

    EXPECT_THAT(statuses, ElementsAre(Status{"Fetching order #1002…", false},
                                      Status{"Sending order #1002 to printer…", false},
                                      Status{"order #1002 sent to printer ✓", false}));
    const auto requests = backend->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/api/orders/1002");

    // waitForJobs blocks until the capture printer has received the job; only then is its PNG
    // compared.
    ASSERT_TRUE(cups->capture(QStringLiteral("Receipt")).waitForJobs(1));
    ASSERT_EQ(receipts().size(), 1u);
    const QSize expected = expectedReceiptSize(QStringLiteral("order"), 1002, 80);
    // Guards the comparison below: if orders 1001 and 1002 rendered to the same size, the size
    // check could not tell the documents apart.
    ASSERT_NE(expected, expectedReceiptSize(QStringLiteral("order"), 1001, 80)) << "documents must differ";
    EXPECT_EQ(pngSize(receipts()[0]), expected);
    // The service keeps the last job it ran as pendingJob.
    ASSERT_TRUE(service->pendingJob().has_value());
    EXPECT_EQ(service->pendingJob()->id, 1002);

    QFile log(*AppLogger::logFilePath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_THAT(QString::fromUtf8(log.readAll()).toStdString(), HasSubstr("[Print] fetch start — type=order ref=1002"));
    // Restores the logger so later tests do not write to this log.
    AppLogger::resetForTests();
}

TEST_F(PrintServiceJobsTest, LocalServerJobPrintsWithTheStoredPaperWidth) {
    QCoro::waitFor(PrintSettings::setPaperWidth(58));
    auto service = makeService();
    QCoro::waitFor(service->start());
    ASSERT_TRUE(service->isRunning());

    // The id as text is read as a whole number.
    EXPECT_EQ(test::postJson(service->server().port(), "/print", R"({"type":"invoice","id":" 5001 "})"), 202);
    ASSERT_TRUE(test::waitUntil([&] { return statuses.size() >= 3; }, 30s));
    EXPECT_THAT(statuses, ElementsAre(Status{"Fetching invoice #5001…", false},
                                      Status{"Sending invoice #5001 to printer…", false},
                                      Status{"invoice #5001 sent to printer ✓", false}));
    ASSERT_TRUE(cups->capture(QStringLiteral("Receipt")).waitForJobs(1));
    EXPECT_EQ(pngSize(receipts()[0]), expectedReceiptSize(QStringLiteral("invoice"), 5001, 58));

    // A real number is not a whole number: the job runs as id 0, which the backend does not have.
    statuses.clear();
    // 1001.0 is rejected as a whole number and read as 0, so the fetch gets the backend's 404.
    EXPECT_EQ(test::postJson(service->server().port(), "/print", R"({"type":"order","id":1001.0})"), 202);
    ASSERT_TRUE(test::waitUntil([&] { return statuses.size() >= 2; }, 30s));
    EXPECT_EQ(statuses[0], (Status{"Fetching order #0…", false}));
    EXPECT_EQ(statuses[1], (Status{"Print data fetch failed:\nHTTP 404 — {\"message\": \"Not Found\"}", true}));
}

// Each row is a sequence of arrivals (seconds on the monotonic clock, type, id) and whether each
// one ran. A repeat always answers true and shows nothing.
TEST_F(PrintServiceJobsTest, DuplicateFilter) {
    struct Arrival {
        double at;
        const char* type;
        std::int64_t id;
        bool runs;
    };
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
    };
    const std::vector<Case> cases = {
        {"twice within a second", {{0, "order", 1001, true}, {0.4, "order", 1001, false}}},
        {"exactly 5 s later is still a repeat", {{0, "order", 1001, true}, {5, "order", 1001, false}}},
        {"5.5 s later prints again", {{0, "order", 1001, true}, {5.5, "order", 1001, true}}},
        {"every 3 s: a dropped repeat does not renew the entry",
         {{0, "order", 1001, true}, {3, "order", 1001, false}, {6, "order", 1001, true}}},
        {"same id, other type", {{0, "invoice", 5001, true}, {0.2, "order", 5001, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = makeService();
        // Each case starts from the current `now`, and `now += 1h` after it keeps cases apart in
        // time.
        const auto start = now;
        int expectedRuns = 0;
        statuses.clear();
        for (const Arrival& a : c.arrivals) {
            // Seconds as double are converted to the clock's own duration, so 5.5 lands just past
            // a 5 s window and 5 lands on its inclusive edge.
            now = start + std::chrono::duration_cast<EmbeddedPrintService::Clock::duration>(
                              std::chrono::duration<double>(a.at));
            const std::size_t before = statuses.size();
            // Calls the filter directly with a type and id, bypassing the page's job parsing.
            const bool ok = QCoro::waitFor(service->dedupAndExecute(a.type, a.id));
            if (a.runs) {
                ++expectedRuns;
            } else {
                // A dropped repeat still answers true and must emit no status.
                EXPECT_TRUE(ok);
                EXPECT_EQ(statuses.size(), before) << "a repeat shows nothing";
            }
        }
        EXPECT_EQ(executions(), expectedRuns);
        now += 1h;
    }
}

TEST_F(PrintServiceJobsTest, BothRoadsShareOneDuplicateFilter) {
    auto service = makeService();
    QCoro::waitFor(service->start());
    // The first job arrives through the local server; the second, 2 s later, through the page with
    // no type, which defaults to "order" and so hits the same filter entry.
    ASSERT_EQ(test::postJson(service->server().port(), "/print", R"({"type":"order","id":1001})"), 202);
    ASSERT_TRUE(test::waitUntil([&] { return executions() == 1; }, 30s));

    now += 2s;
    EXPECT_TRUE(QCoro::waitFor(service->handlePrintRequest(R"({"reference_id":1001})")));
    // Waits for the first job's three statuses; the repeat adds none.
    ASSERT_TRUE(test::waitUntil([&] { return statuses.size() >= 3; }, 30s));
    EXPECT_EQ(executions(), 1);
    ASSERT_TRUE(cups->capture(QStringLiteral("Receipt")).waitForJobs(1));
    EXPECT_EQ(receipts().size(), 1u);
}

// The filter's default clock is monotonic: moving the local wall clock (here the time zone,
// as a daylight-saving change does) neither lets a repeat through nor drops a new job.
TEST_F(PrintServiceJobsTest, WallClockChangesDoNotAffectTheFilter) {
    // realClock: the service keeps its own monotonic clock, so `now` plays no part here.
    auto service = makeService({}, true);
    const QByteArray previousTz = qgetenv("TZ");
    const auto setZone = [](const char* zone) {
        qputenv("TZ", zone);
        tzset();
    };
    setZone("Pacific/Kiritimati");
    EXPECT_TRUE(QCoro::waitFor(service->dedupAndExecute("order", 1001)));
    setZone("Pacific/Pago_Pago");  // 25 hours earlier on the wall clock
    EXPECT_TRUE(QCoro::waitFor(service->dedupAndExecute("order", 1001)));
    setZone("Pacific/Kiritimati");
    EXPECT_TRUE(QCoro::waitFor(service->dedupAndExecute("order", 1001)));
    // TZ is restored, or removed if it was unset before, and tzset applies the change.
    if (previousTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", previousTz);
    tzset();
    // Three calls, each answering true, yet only the first ran.
    EXPECT_EQ(executions(), 1);
}

// The page's job message: what it asks for, or why it fails (before the filter, with nothing
// changed).
TEST_F(PrintServiceJobsTest, PageJobMessages) {
    struct Case {
        const char* job;
        const char* fetching;  // the first status, or nullptr when the job must fail
        const char* failure;   // the reason after "Print failed: "
    };
    const std::vector<Case> cases = {
        {R"({"reference_id":1001})", "Fetching order #1001…", nullptr},
        {R"({"type":null,"reference_id":1001.9})", "Fetching order #1001…", nullptr},
        {R"({"type":"receipt","id":5001})", "Fetching receipt #5001…", nullptr},
        {R"({"type":"invoice","reference_id":null,"id":5001})", "Fetching invoice #5001…", nullptr},
        {R"({"type":"invoice","reference_id":5001,"id":77})", "Fetching invoice #5001…", nullptr},
        {R"({"type":"order","reference_id":-3.7})", "Fetching order #-3…", nullptr},
        {R"({"type":"order","reference_id":"5"})", nullptr, "\"reference_id\" must be a number"},
        {R"({"type":"order","id":"1001"})", nullptr, "\"id\" must be a number"},
        {R"({"type":5,"id":1001})", nullptr, "\"type\" must be text"},
        {R"({"type":"order","id":1001,"paper_width":"80"})", nullptr, "\"paper_width\" must be a number"},
        {R"({"type":"order","reference_id":1e300})", nullptr, "\"reference_id\" is out of range"},
        {R"({"type":"order","id":null})", nullptr, "the job has no \"reference_id\" or \"id\""},
        {"{}", nullptr, "the job has no \"reference_id\" or \"id\""},
        {"[1001]", nullptr, "the job is not a JSON object"},
        {"order 1001", nullptr, "the job is not valid JSON"},
    };
    // One service for all cases; `now += 1h` before each job keeps the filter from dropping
    // repeats of 1001 or 5001.
    auto service = makeService();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        statuses.clear();
        now += 1h;
        // A rejected job must leave pendingJob as it was, checked below.
        const auto pendingBefore = service->pendingJob();
        const bool ok = QCoro::waitFor(service->handlePrintRequest(QString::fromUtf8(c.job)));
        ASSERT_FALSE(statuses.empty());
        // "reference_id" wins over "id", and a null or missing type becomes "order". Fractions are
        // truncated toward zero: 1001.9 gives 1001 and -3.7 gives -3.
        if (c.fetching) {
            EXPECT_EQ(statuses.front(), (Status{c.fetching, false}));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_THAT(statuses, ElementsAre(Status{QStringLiteral("Print failed: ") + c.failure, true}));
            EXPECT_EQ(service->pendingJob().has_value(), pendingBefore.has_value());
        }
    }
    // A "receipt" is fetched from the invoices path and keeps its own name.
    bool sawReceipt = false;
    // One matching request is enough; the receipt's status text above already shows it kept its
    // name.
    for (const auto& request : backend->requests())
        sawReceipt |= request["path"] == "/api/invoices/5001";
    EXPECT_TRUE(sawReceipt);
}

TEST_F(PrintServiceJobsTest, PaperWidthFromTheJobOrTheSettings) {
    auto service = makeService();
    // 58.9 is truncated to 58; none given uses the stored width, 80 when none is stored.
    EXPECT_TRUE(QCoro::waitFor(service->handlePrintRequest(R"({"reference_id":1001,"paper_width":58.9})")));
    now += 1h;
    EXPECT_TRUE(QCoro::waitFor(service->handlePrintRequest(R"({"reference_id":1001,"paper_width":null})")));
    ASSERT_TRUE(cups->capture(QStringLiteral("Receipt")).waitForJobs(2));
    EXPECT_EQ(pngSize(receipts()[0]), expectedReceiptSize(QStringLiteral("order"), 1001, 58));
    EXPECT_EQ(pngSize(receipts()[1]), expectedReceiptSize(QStringLiteral("order"), 1001, 80));
}

// Fetch failures reach the user with the fetch's own words; a token problem gets one refresh
// (which fails here: no browser) and no second fetch.
TEST_F(PrintServiceJobsTest, FetchFailures) {
    struct Case {
        const char* name;
        nlohmann::json fault;  // null: no fault
        bool clearToken;
        std::vector<Status> statuses;
        int apiRequests;
    };
    // With no token, the refresh is tried and no request is made. A 401 costs one request and one
    // refresh attempt but no second fetch. A 200 whose items are not an array fails after the
    // fetch with its own "malformed response" text.
    const std::vector<Case> cases = {
        {"server error", {{"status", 500}, {"body", "boom"}}, false,
         {{"Fetching order #1001…", false}, {"Print data fetch failed:\nHTTP 500 — boom", true}}, 1},
        {"expired token", nullptr, true,
         {{"Fetching order #1001…", false},
          {"Refreshing authentication token…", false},
          {"Print data fetch failed:\nno token stored — open the app and sign in", true}},
         0},
        {"401", {{"status", 401}, {"body", "{}"}}, false,
         {{"Fetching order #1001…", false},
          {"Refreshing authentication token…", false},
          {"Print data fetch failed:\n401 unauthenticated — session may be expired", true}},
         1},
        {"malformed print data", {{"status", 200}, {"body", R"({"items":5})"}, {"content_type", "application/json"}},
         false,
         {{"Fetching order #1001…", false},
          {"Print failed — malformed response: item list is number, expected array", true}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a clean backend, a fresh status list and a new service, so counts are per
        // case.
        backend->reset();
        statuses.clear();
        if (!c.fault.is_null()) backend->setFault(c.fault);
        if (c.clearToken) QCoro::waitFor(PrintSettings::removePrintToken());
        auto service = makeService();
        EXPECT_FALSE(QCoro::waitFor(service->dedupAndExecute("order", 1001)));
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(static_cast<int>(backend->requests().size()), c.apiRequests);
        // Stores the token again so the next case starts signed in.
        QCoro::waitFor(PrintSettings::setPrintToken(backend->printToken()));
    }
    // No case reached a printer.
    EXPECT_TRUE(receipts().empty());
}

TEST_F(PrintServiceJobsTest, PrinterFailures) {
    // A stored printer that is not installed: the platform's answer is shown.
    QCoro::waitFor(PrintSettings::setWindowsPrinterName(QStringLiteral("Gone")));
    auto service = makeService();
    EXPECT_FALSE(QCoro::waitFor(service->dedupAndExecute("order", 1001)));
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[1], (Status{"Sending order #1001 to printer…", false}));
    EXPECT_TRUE(statuses[2].second);
    EXPECT_THAT(statuses[2].first.toStdString(), StartsWith("Print failed — "));

    // Nothing stored and nothing installed.
    QCoro::waitFor(PrintSettings::setWindowsPrinterName(QString()));
    EmbeddedPrintService::Options options;
    // No stored name and an empty printer list: the job fails after its fetch, before any
    // "Sending" status.
    options.listPrinters = []() -> QCoro::Task<std::vector<PrinterEntry>> { co_return {}; };
    auto bare = makeService(options);
    statuses.clear();
    EXPECT_FALSE(QCoro::waitFor(bare->dedupAndExecute("order", 1001)));
    EXPECT_THAT(statuses, ElementsAre(Status{"Fetching order #1001…", false},
                                      Status{"No printer configured. Open Settings → Printer to choose one.", true}));
}

TEST_F(PrintServiceJobsTest, PrinterResolution) {
    struct Case {
        const char* name;
        const char* stored;
        std::vector<PrinterEntry> installed;
        bool listingFails;
        std::optional<QString> expected;
    };
    // With a stored name, that name is used. Otherwise the entry with its first flag set is
    // chosen, or the first entry when none has it set; an empty or failing listing gives no
    // printer.
    const std::vector<Case> cases = {
        {"stored wins", "Front", {{"A", true, true}}, false, QStringLiteral("Front")},
        {"default printer", "", {{"A", false, true}, {"B", true, true}}, false, QStringLiteral("B")},
        {"first when none is default", "", {{"A", false, true}, {"B", false, true}}, false, QStringLiteral("A")},
        {"none installed", "", {}, false, std::nullopt},
        {"listing fails", "", {{"A", true, true}}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QCoro::waitFor(PrintSettings::setWindowsPrinterName(QString::fromUtf8(c.stored)));
        EmbeddedPrintService::Options options;
        options.listPrinters = [installed = c.installed,
                                fails = c.listingFails]() -> QCoro::Task<std::vector<PrinterEntry>> {
            // The throw inside the coroutine must end in nullopt, not an exception out of
            // resolveWindowsPrinterName.
            if (fails) throw std::runtime_error("spooler not running");
            co_return installed;
        };
        auto service = makeService(options);
        EXPECT_EQ(QCoro::waitFor(service->resolveWindowsPrinterName()), c.expected);
        QCoro::waitFor(service->refreshPrinterConfiguredCache());
        // A printer found only by listing resolves a name but does not count as configured.
        EXPECT_EQ(service->printerConfigured(), *c.stored != '\0') << "only a stored name counts as configured";
    }

    // On the real spooler, with nothing stored, the job goes to the default queue.
    QCoro::waitFor(PrintSettings::setWindowsPrinterName(QString()));
    // With nothing stored and no listPrinters override, the job goes to the spooler's default
    // queue, Office, so Receipt gets nothing.
    cups->setDefault(QStringLiteral("Office"));
    auto service = makeService();
    EXPECT_TRUE(QCoro::waitFor(service->dedupAndExecute("order", 1001)));
    ASSERT_TRUE(cups->capture(QStringLiteral("Office")).waitForJobs(1));
    EXPECT_TRUE(receipts().empty());
}

// A receipt that cannot be laid out is thrown by the printing layer, not answered: every road
// reports it and the program goes on.
TEST_F(PrintServiceJobsTest, LayoutFailuresAreReportedOnEveryRoad) {
    auto service = makeService();
    // A 1 mm width cannot be laid out; the page's road answers false and reports the layout error.
    EXPECT_FALSE(QCoro::waitFor(service->handlePrintRequest(R"({"reference_id":1001,"paper_width":1})")));
    ASSERT_FALSE(statuses.empty());
    EXPECT_TRUE(statuses.back().second);
    EXPECT_THAT(statuses.back().first.toStdString(), StartsWith("Print failed: Paper width of 1 mm"));

    // The local server's job is not awaited by anyone.
    QCoro::waitFor(PrintSettings::setPaperWidth(1));
    QCoro::waitFor(service->start());
    statuses.clear();
    ASSERT_EQ(test::postJson(service->server().port(), "/print", R"({"type":"order","id":1002})"), 202);
    ASSERT_TRUE(test::waitUntil([&] { return !statuses.empty() && statuses.back().second; }, 30s));
    EXPECT_THAT(statuses.back().first.toStdString(), StartsWith("Print failed: Paper width of 1 mm"));
    // The failed job must not stop the local server.
    EXPECT_TRUE(service->isRunning());
}

TEST_F(PrintServiceJobsTest, SetBaseUrlDropsOneTrailingSlash) {
    EmbeddedPrintService service;
    // A new service starts from AppConfig's default origin.
    EXPECT_EQ(service.baseUrl(), AppConfig::defaultOrigin());
    EXPECT_EQ(service.setBaseUrl("https://pos.example/"), "https://pos.example");
    // Only one trailing slash is removed, so "//" leaves one behind; setBaseUrl returns the value
    // it stored.
    EXPECT_EQ(service.setBaseUrl("https://pos.example//"), "https://pos.example/");
    EXPECT_EQ(service.setBaseUrl("https://pos.example/shop"), "https://pos.example/shop");
    EXPECT_EQ(service.baseUrl(), "https://pos.example/shop");
}

}  // namespace
}  // namespace zentill

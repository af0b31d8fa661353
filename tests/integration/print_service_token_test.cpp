// The print service's token road with a real Chromium page signed in (or not) to the fixture
// backend: a job that lacks a token gets one through the page, and the "Refresh Token & Retry"
// action.

#include "platform/printer_channel.h"
#include "platform/printer_platform.h"
#include "services/embedded_print_service.h"
#include "services/print_settings.h"
#include "support/cups_harness.h"
#include "support/fixture_backend.h"
#include "support/print_service_support.h"
#include "support/settings_test_support.h"
#include "support/web_page_browser.h"

#include <qcorotask.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace zentill {
namespace {

using Status = std::pair<QString, bool>;

// The fixture backend and the CUPS harness are created once for the whole suite and shared by
// every test. The printer channel is installed only after the "Receipt" driver printer exists.
class PrintServiceTokenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        backend = new test::FixtureBackend;
        cups = new test::CupsHarness;
        cups->addDriverPrinter(QStringLiteral("Receipt"));
        PrinterPlatform::setChannel(createPrinterChannel());
    }
    static void TearDownTestSuite() {
        // The channel is cleared before the harness is deleted, so nothing holds on to a printer
        // that is being torn down.
        PrinterPlatform::setChannel(nullptr);
        delete cups;
        delete backend;
    }

    // Each test resets the backend's recorded requests and faults and empties the Receipt capture.
    // It also stores Receipt as the target printer and builds a fresh service on a new port,
    // pointed at the backend, with the page browser as controller.
    void SetUp() override {
        ASSERT_TRUE(backend->isRunning()) << backend->startError().toStdString();
        backend->reset();
        cups->capture(QStringLiteral("Receipt")).clear();
        QCoro::waitFor(PrintSettings::setWindowsPrinterName(QStringLiteral("Receipt")));
        EmbeddedPrintService::Options options;
        options.port = test::freeLoopbackPort();
        // The 10 s limit bounds each token fetch through the page, so a hung page fails the test
        // instead of blocking it.
        options.tokenLimit = 10s;
        service = std::make_unique<EmbeddedPrintService>(options);
        service->setBaseUrl(backend->origin());
        // Every status message is recorded in order, so tests can compare the exact sequence a job
        // produces.
        service->onStatus = [this](QString message, bool isError) { statuses.emplace_back(message, isError); };
        service->setController(&browser);
    }

    // The service is detached from the page browser before the fixture members are destroyed.
    void TearDown() override { service->setController(nullptr); }

    // Signs in through the real login form with the fixture backend's credentials. An ASSERT
    // inside a helper only leaves the helper, so a failed sign-in still lets the calling test run
    // on.
    void signIn() {
        ASSERT_TRUE(QCoro::waitFor(browser.load(QUrl(backend->origin() + QStringLiteral("/login")))));
        ASSERT_TRUE(QCoro::waitFor(browser.navigateByScript(QStringLiteral(
            "document.querySelector('[name=email]').value = 'vendor@example.com';"
            "document.querySelector('[name=password]').value = 'secret';"
            "document.forms[0].submit();"))));
        ASSERT_EQ(browser.url().path(), QStringLiteral("/vendor/dashboard"));
    }

    // Counts backend requests whose "path" starts with the prefix. For example, "/api/" matches
    // every print-data fetch made during the test.
    int requestsTo(const char* prefix) {
        int count = 0;
        for (const auto& request : backend->requests())
            count += request["path"].get<std::string>().starts_with(prefix) ? 1 : 0;
        return count;
    }

    static inline test::FixtureBackend* backend = nullptr;
    static inline test::CupsHarness* cups = nullptr;

    test::ScopedDataFolder settings;
    WebPageBrowser browser;
    std::unique_ptr<EmbeddedPrintService> service;
    std::vector<Status> statuses;
};

TEST_F(PrintServiceTokenTest, MissingTokenIsFetchedThroughThePageAndTheJobPrints) {
    signIn();
    // No token is stored at the start, so the job has to get one through the signed-in page.
    ASSERT_FALSE(QCoro::waitFor(PrintSettings::hasPrintToken()));

    EXPECT_TRUE(QCoro::waitFor(service->handlePrintRequest(R"({"type":"order","reference_id":1001})")));

    EXPECT_THAT(statuses, ElementsAre(Status{"Fetching order #1001…", false},
                                      Status{"Refreshing authentication token…", false},
                                      Status{"Sending order #1001 to printer…", false},
                                      Status{"order #1001 sent to printer ✓", false}));
    EXPECT_EQ(QCoro::waitFor(PrintSettings::getPrintToken()), backend->printToken());
    // The first fetch had no token and made no request.
    EXPECT_EQ(requestsTo("/vendor/print-token"), 1);
    // Exactly one print-data request is made, and it happens after the refresh.
    EXPECT_EQ(requestsTo("/api/"), 1);
    // Confirms that CUPS really received the rendered job, not just the success status.
    EXPECT_TRUE(cups->capture(QStringLiteral("Receipt")).waitForJobs(1));
}

// The stale token draws a 401 and one refresh through the page, then a second fetch that also
// draws 401. The job then stops with an error status, giving 1 token request and 2 fetches.
TEST_F(PrintServiceTokenTest, OneRefreshAndAtMostTwoFetchesPerJob) {
    signIn();
    QCoro::waitFor(PrintSettings::setPrintToken(QStringLiteral("1|stale")));
    // The fault matches every path under /api/, so the retried fetch fails too.
    backend->setFault({{"path", "/api/"}, {"status", 401}, {"body", "{}"}});

    EXPECT_FALSE(QCoro::waitFor(service->dedupAndExecute("order", 1001)));
    EXPECT_THAT(statuses,
                ElementsAre(Status{"Fetching order #1001…", false}, Status{"Refreshing authentication token…", false},
                            Status{"Print data fetch failed:\n401 unauthenticated — session may be expired", true}));
    EXPECT_EQ(requestsTo("/vendor/print-token"), 1);
    EXPECT_EQ(requestsTo("/api/"), 2);
}

TEST_F(PrintServiceTokenTest, RetryWithTokenRefresh) {
    // Nothing ran yet.
    QCoro::waitFor(service->retryWithTokenRefresh());
    EXPECT_THAT(statuses, ElementsAre(Status{"No pending print job to retry.", true}));

    // Signed out: the job fails for want of a token, and so does its retry.
    ASSERT_TRUE(QCoro::waitFor(browser.load(QUrl(backend->origin() + QStringLiteral("/vendor/dashboard")))));
    // Loading the dashboard while signed out lands on the login page. The job fails, but it
    // becomes the pending job for later retries.
    EXPECT_FALSE(QCoro::waitFor(service->dedupAndExecute("order", 1002)));
    statuses.clear();
    QCoro::waitFor(service->retryWithTokenRefresh());
    EXPECT_THAT(statuses, ElementsAre(Status{"Refreshing authentication token…", false},
                                      Status{"Session has expired — please log in again, then retry printing.", true}));
    // The status tells the user the session expired. The detailed reason is kept in
    // lastTokenError.
    EXPECT_EQ(service->lastTokenError(),
              QStringLiteral("Not signed in — the WebView is on the login page. Log in, then try again."));

    // Signed in: the retry prints the pending job, without asking the duplicate filter.
    signIn();
    statuses.clear();
    QCoro::waitFor(service->retryWithTokenRefresh());
    EXPECT_THAT(statuses, ElementsAre(Status{"Refreshing authentication token…", false},
                                      Status{"Token refreshed — retrying print job…", false},
                                      Status{"Fetching order #1002…", false},
                                      Status{"Sending order #1002 to printer…", false},
                                      Status{"order #1002 sent to printer ✓", false}));
    // The pending job stays: a second retry prints the same document again.
    QCoro::waitFor(service->retryWithTokenRefresh());
    EXPECT_EQ(statuses.back(), (Status{"order #1002 sent to printer ✓", false}));
    // Two jobs prove that both retries actually printed.
    EXPECT_TRUE(cups->capture(QStringLiteral("Receipt")).waitForJobs(2));

    // Without a browser there is no refresh.
    service->setController(nullptr);
    statuses.clear();
    QCoro::waitFor(service->retryWithTokenRefresh());
    // With no controller, the retry fails at once with this text and no other status.
    EXPECT_THAT(statuses, ElementsAre(Status{"WebView not available — cannot refresh token.\n"
                                             "Navigate within the app and try printing again.",
                                             true}));
}

// A paper width of 1 mm makes layout fail. The retry must still end with an error status carrying
// that failure.
TEST_F(PrintServiceTokenTest, RetryReportsALayoutFailureInsteadOfLosingIt) {
    signIn();
    // The request has no "type", yet it still becomes the pending job that the retry runs again.
    EXPECT_FALSE(QCoro::waitFor(service->handlePrintRequest(R"({"reference_id":1001,"paper_width":1})")));
    statuses.clear();
    QCoro::waitFor(service->retryWithTokenRefresh());
    ASSERT_FALSE(statuses.empty());
    EXPECT_TRUE(statuses.back().second);
    EXPECT_THAT(statuses.back().first.toStdString(), StartsWith("Print failed: Paper width of 1 mm"));
}

}  // namespace
}  // namespace zentill

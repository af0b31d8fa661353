// The print token bridge against the fixture backend, with the token fetched by a real
// Chromium page through the panel's cookie session.

#include "platform/secret_store.h"
#include "services/preferences_store.h"
#include "services/print_settings.h"
#include "services/print_token_bridge.h"
#include "support/fixture_backend.h"
#include "support/web_page_browser.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace zentill {
namespace {

// The token store for these tests: a plain value, read and written through the same interface
// as the real one.
struct MemoryTokens {
    // writes counts every store write. The failure tests use it to prove that no write happened at
    // all, not merely that the same value was written back.
    std::optional<QString> token;
    int writes = 0;
};

QCoro::Task<std::optional<QString>> readTokens(MemoryTokens* tokens) {
    // A copy: QCoro 0.8 moves from an lvalue given to co_return.
    std::optional<QString> token = tokens->token;
    co_return token;
}

// Stores the new token and counts the write before finishing.
QCoro::Task<> writeTokens(MemoryTokens* tokens, QString token) {
    tokens->token = std::move(token);
    ++tokens->writes;
    co_return;
}

// Both lambdas capture the raw pointer, so the MemoryTokens must outlive the bridge. In the
// fixture, tokens is declared before bridge and therefore destroyed after it.
PrintTokenStore storeOf(MemoryTokens* tokens) {
    return {[tokens] { return readTokens(tokens); }, [tokens](QString token) { return writeTokens(tokens, std::move(token)); }};
}

// A protected store that answers at once from memory.
class MemorySecrets : public SecretStore {
public:
    // The map belongs to the test. Every call answers through its callback before returning.
    explicit MemorySecrets(std::map<std::string, std::string>* values) : m_values(values) {}
    void read(const std::string& key, Callback done) override {
        const auto found = m_values->find(key);
        // A missing key answers NotFound with empty fields instead of failing.
        done(found == m_values->end() ? Answer{Status::NotFound, {}, {}} : Answer{Status::Ok, found->second, {}});
    }
    void write(const std::string& key, const std::string& value, Callback done) override {
        (*m_values)[key] = value;
        done({Status::Ok, {}, {}});
    }
    void remove(const std::string& key, Callback done) override {
        m_values->erase(key);
        done({Status::Ok, {}, {}});
    }

private:
    std::map<std::string, std::string>* m_values;
};

// Every console line of the process while it lives.
class ConsoleCapture {
public:
    // Qt takes a plain function pointer as the message handler. The static handle therefore
    // reaches this instance's list through the static s_lines.
    ConsoleCapture() {
        s_lines = &m_lines;
        // The previous handler is kept only to be restored. Messages logged during the capture are
        // not passed on to it.
        m_previous = qInstallMessageHandler(&ConsoleCapture::handle);
    }
    ~ConsoleCapture() {
        // The old handler is put back before s_lines is cleared, so no later message reaches a
        // dangling list.
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    QStringList lines() const {
        // The lock matches the one in handle, because Qt may call the handler from any thread that
        // logs.
        std::lock_guard lock(s_mutex);
        return m_lines;
    }

private:
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
        std::lock_guard lock(s_mutex);
        if (s_lines) s_lines->append(message);
    }
    static inline std::mutex s_mutex;
    static inline QStringList* s_lines = nullptr;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

// Passes everything to the page, and lets the test see what the bridge asked of it.
class ObservedController : public BrowserController {
public:
    // The wrapper holds a reference to the browser, so the browser must outlive it. The fixture
    // declares browser before controller to ensure this.
    explicit ObservedController(WebPageBrowser& browser) : m_browser(browser) {}

    // scriptRuns lets a test prove that the bridge never reached the page.
    void runScript(QString script, std::function<void(ScriptResult)> done) override {
        ++scriptRuns;
        m_browser.runScript(std::move(script), std::move(done));
    }
    void addScriptHandler(QString name, ScriptHandler handler) override {
        // The real handler is wrapped. Each message's requestId is recorded before the bridge sees
        // it, and afterwards a running waitForMessages loop is woken so it can recount.
        m_browser.addScriptHandler(name, [this, handler](QVariantList args, ScriptReply reply) {
            // Only messages with arguments are recorded. For these, requestId is read from the
            // first argument's map and becomes an empty string when the key is missing.
            if (!args.isEmpty()) requestIds.append(args.first().toMap().value(QStringLiteral("requestId")).toString());
            handler(std::move(args), std::move(reply));
            if (m_waiting) m_waiting->quit();
        });
    }
    void removeScriptHandler(QString name) override { m_browser.removeScriptHandler(std::move(name)); }
    QList<QNetworkCookie> cookiesForUrl(QUrl url) const override { return m_browser.cookiesForUrl(std::move(url)); }

    // Waits until the page has reported `count` messages in all.
    bool waitForMessages(int count, std::chrono::milliseconds limit = 10s) {
        // A nested event loop runs until either the limit timer fires or enough messages have
        // arrived. The event loop must run for page messages to be delivered at all.
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(limit);
        // m_waiting is set only during the wait, so the handler quits a loop only while one is
        // running.
        m_waiting = &loop;
        while (requestIds.size() < count && timer.isActive()) loop.exec();
        m_waiting = nullptr;
        return requestIds.size() >= count;
    }

    int scriptRuns = 0;
    QStringList requestIds;

private:
    WebPageBrowser& m_browser;
    QEventLoop* m_waiting = nullptr;
};

// The backend is shared by the suite, while each test gets fresh tokens, a browser and a bridge.
// The bridge's store points at this fixture's tokens.
class PrintTokenBridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { backend = std::make_unique<test::FixtureBackend>(); }
    static void TearDownTestSuite() { backend.reset(); }

    void SetUp() override {
        ASSERT_TRUE(backend->isRunning()) << backend->startError().toStdString();
        backend->reset();
        // Each test starts with the observing wrapper as the bridge's controller.
        bridge.setController(&controller);
    }

    QUrl url(const char* path) const { return QUrl(backend->origin() + QLatin1String(path)); }

    void signIn() {
        ASSERT_TRUE(QCoro::waitFor(browser.load(url("/login"))));
        ASSERT_TRUE(QCoro::waitFor(browser.navigateByScript(QStringLiteral(
            "document.querySelector('[name=email]').value = 'vendor@example.com';"
            "document.querySelector('[name=password]').value = 'secret';"
            "document.forms[0].submit();"))));
        ASSERT_EQ(browser.url().path(), QStringLiteral("/vendor/dashboard"));
    }

    // Blocks until the refresh finishes and returns whether a token was stored.
    bool refresh() { return QCoro::waitFor(bridge.refreshApiToken()); }

    static inline std::unique_ptr<test::FixtureBackend> backend;
    MemoryTokens tokens;
    WebPageBrowser browser;
    ObservedController controller{browser};
    PrintTokenBridge bridge{storeOf(&tokens)};
};

TEST_F(PrintTokenBridgeTest, SignedInSessionStoresTheTokenWithoutItReachingAnyOutput) {
    signIn();
    // The capture starts after sign-in, so it holds only the refresh's lines.
    ConsoleCapture console;

    ASSERT_TRUE(refresh()) << bridge.lastTokenError().value_or(QString()).toStdString();

    const QString token = backend->printToken();
    // The fixture token has the form "id|secret". The check proves that the secret section below
    // is not empty.
    ASSERT_THAT(token.toStdString(), HasSubstr("|"));
    EXPECT_EQ(tokens.token, token);
    EXPECT_EQ(bridge.lastTokenError(), std::nullopt);
    EXPECT_EQ(bridge.pendingTokenRequestCount(), 0);
    EXPECT_TRUE(QCoro::waitFor(bridge.hasPrintToken()));
    // Masking keeps the first 8 characters and adds an ellipsis.
    EXPECT_EQ(QCoro::waitFor(bridge.maskedPrintToken()), token.left(8) + QStringLiteral("…"));

    const QStringList lines = console.lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[EmbeddedPrintService] Refreshing print API token via WebView…")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[EmbeddedPrintService] Print API token refreshed ✓")));
    const auto response = std::find_if(lines.begin(), lines.end(), [](const QString& line) {
        return line.startsWith(QStringLiteral("[EmbeddedPrintService] Token bridge response: "));
    });
    ASSERT_NE(response, lines.end()) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_THAT(response->toStdString(), HasSubstr("\"status\":200"));
    EXPECT_THAT(response->toStdString(), HasSubstr("/vendor/print-token"));
    // The token's secret half is what must not leak; its id prefix alone would prove nothing.
    const QString secret = token.section(QLatin1Char('|'), 1);
    for (const QString& line : lines) EXPECT_THAT(line.toStdString(), Not(HasSubstr(secret.toStdString())));
    // The page's own console is checked as well, since the token passed through the page's script.
    for (const QString& line : browser.consoleMessages())
        EXPECT_THAT(line.toStdString(), Not(HasSubstr(secret.toStdString())));
}

// APPDATA points at a temporary folder, and the protected store is an in-memory map. A
// default-built bridge uses the program's own settings store, whose placement this test checks
// directly.
TEST_F(PrintTokenBridgeTest, RefreshedTokenIsKeptByTheSettingsStoreOutsideThePreferencesFile) {
    QTemporaryDir appData;
    ASSERT_TRUE(appData.isValid());
    const QByteArray previousAppData = qgetenv("APPDATA");
    qputenv("APPDATA", QFile::encodeName(appData.path()));
    std::map<std::string, std::string> secrets;
    PreferencesStore::reset(std::make_unique<MemorySecrets>(&secrets));
    PrintTokenBridge settingsBridge;  // the program's own store
    settingsBridge.setController(&controller);
    signIn();

    EXPECT_FALSE(QCoro::waitFor(settingsBridge.hasPrintToken()));
    ASSERT_TRUE(QCoro::waitFor(settingsBridge.refreshApiToken()));

    const QString token = backend->printToken();
    EXPECT_EQ(QCoro::waitFor(PrintSettings::getPrintToken()), token);
    EXPECT_EQ(QCoro::waitFor(settingsBridge.maskedPrintToken()), token.left(8) + QStringLiteral("…"));
    // Exactly one secret entry shows that the token went to the protected store.
    EXPECT_EQ(secrets.size(), 1u);
    QFile preferences(QDir(appData.path()).filePath(QStringLiteral("ZENTILL/preferences.json")));
    // If no preferences file was written there is nothing to search, so the check is skipped.
    if (preferences.open(QIODevice::ReadOnly)) {
        EXPECT_THAT(preferences.readAll().toStdString(), Not(HasSubstr(token.toStdString())));
    }

    PreferencesStore::reset();
    // qgetenv returns a null array when the variable was unset. This is how "unset" is told apart
    // from "set but empty" when restoring.
    if (previousAppData.isNull()) {
        qunsetenv("APPDATA");
    } else {
        qputenv("APPDATA", previousAppData);
    }
}

// fault is the backend's fault description without a path; the test adds the path. lastTokenError
// is the exact text expected afterwards.
struct FailingAnswer {
    const char* name;
    nlohmann::json fault;
    const char* lastTokenError;
};

class PrintTokenBridgeFailureTest : public PrintTokenBridgeTest, public ::testing::WithParamInterface<FailingAnswer> {};

// A token is stored before the failing refresh. Every failing answer must leave it in place and
// write nothing.
TEST_P(PrintTokenBridgeFailureTest, AnswerThatGivesNoUsableTokenKeepsTheStoredOne) {
    signIn();
    tokens.token = QStringLiteral("7|previous");
    nlohmann::json fault = GetParam().fault;
    // The fault is pinned to the token route only, so sign-in and other requests are unaffected.
    fault["path"] = "/vendor/print-token";
    backend->setFault(fault);

    EXPECT_FALSE(refresh());
    EXPECT_EQ(bridge.lastTokenError(), QString::fromUtf8(GetParam().lastTokenError));
    EXPECT_EQ(tokens.token, QStringLiteral("7|previous"));
    EXPECT_EQ(tokens.writes, 0);
    EXPECT_EQ(bridge.pendingTokenRequestCount(), 0);
}

// The cases cover a token without a bar, a missing route, an HTML page, a 403, truncated JSON, a
// missing content type, a number instead of text, and a dropped connection. Each name becomes the
// test's suffix, so the names must stay valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Answers, PrintTokenBridgeFailureTest,
    ::testing::Values(
        FailingAnswer{"TokenWithoutBar",
                      {{"status", 200}, {"content_type", "application/json"}, {"body", R"({"data":{"token":"abcdef"}})"}},
                      "HTTP 200 — token missing from response."},
        FailingAnswer{"NotFound",
                      {{"status", 404}, {"content_type", "application/json"}, {"body", R"({"message":"Not Found"})"}},
                      "HTTP 404 — /vendor/print-token route not found on this server. Has this backend change been "
                      "deployed?"},
        FailingAnswer{"ExpiredPageHtml",
                      {{"status", 419}, {"content_type", "text/html; charset=utf-8"}, {"body", "<h1>Page Expired</h1>"}},
                      "HTTP 419 — server returned non-JSON (likely redirected to a login/HTML page)."},
        FailingAnswer{"Forbidden",
                      {{"status", 403}, {"content_type", "application/json"}, {"body", R"({"message":"Forbidden"})"}},
                      "HTTP 403 — not authenticated on this server."},
        FailingAnswer{"BrokenJson",
                      {{"status", 500}, {"content_type", "application/json"}, {"body", "{\"data\": "}},
                      "HTTP 500 — token missing from response."},
        FailingAnswer{"NoContentType", {{"status", 200}, {"content_type", nullptr}, {"body", "ok"}},
                      "HTTP 200 — server returned non-JSON (likely redirected to a login/HTML page)."},
        FailingAnswer{"TokenNotText",
                      {{"status", 200}, {"content_type", "application/json"}, {"body", R"({"data":{"token":12345}})"}},
                      "Token refresh error: the token in the answer is not text"},
        FailingAnswer{"ConnectionDropped", {{"close", true}}, "Network error: TypeError: Failed to fetch"}),
    [](const ::testing::TestParamInfo<FailingAnswer>& info) { return std::string(info.param.name); });

TEST_F(PrintTokenBridgeTest, SignedOutSessionEndsOnTheLoginPage) {
    // Opening the dashboard while signed out redirects to /login. The assertion checks this before
    // the refresh is tried.
    ASSERT_TRUE(QCoro::waitFor(browser.load(url("/vendor/dashboard"))));
    ASSERT_EQ(browser.url().path(), QStringLiteral("/login"));

    EXPECT_FALSE(refresh());
    EXPECT_EQ(bridge.lastTokenError(),
              QStringLiteral("Not signed in — the WebView is on the login page. Log in, then try again."));
    EXPECT_EQ(tokens.token, std::nullopt);
}

TEST_F(PrintTokenBridgeTest, PageThatNeverAnswersTimesOutAndItsLateAnswerIsDropped) {
    signIn();
    // The limit is far below the backend's 1500 ms delay, so the refresh times out while the fetch
    // is still running.
    bridge.setTokenLimit(400ms);
    backend->setFault({{"path", "/vendor/print-token"}, {"delay_ms", 1500}, {"status", 200},
                       {"content_type", "application/json"}, {"body", R"({"data":{"token":"9|late"}})"}});

    EXPECT_FALSE(refresh());
    EXPECT_EQ(bridge.lastTokenError(), QStringLiteral("Timed out waiting for the WebView to respond (10s)."));
    EXPECT_EQ(bridge.pendingTokenRequestCount(), 0);

    // The late message still reaches the wrapper. The token and error staying the same show that
    // the bridge ignores an answer for a request it has already given up on.
    ASSERT_TRUE(controller.waitForMessages(1));  // the late answer does arrive...
    EXPECT_EQ(tokens.token, std::nullopt);       // ...and changes nothing
    EXPECT_EQ(bridge.lastTokenError(), QStringLiteral("Timed out waiting for the WebView to respond (10s)."));
}

TEST_F(PrintTokenBridgeTest, RendererThatNeverRunsTheScriptTimesOut) {
    signIn();
    bridge.setTokenLimit(400ms);
    // An endless script keeps the page's renderer busy. The bridge's script can then never run,
    // and its callback never comes.
    browser.runScript(QStringLiteral("for (;;) {}"), [](ScriptResult) {});

    EXPECT_FALSE(refresh());
    EXPECT_EQ(bridge.lastTokenError(), QStringLiteral("Timed out waiting for the WebView to respond (10s)."));
    EXPECT_EQ(bridge.pendingTokenRequestCount(), 0);
}

TEST_F(PrintTokenBridgeTest, OrdinaryBrowserWithoutTheBridgeTimesOut) {
    // This browser has no message bridge, so no answer can ever come back. The refresh can only
    // end by timing out.
    WebPageBrowser ordinary(WebPageBrowser::Bridge::None);
    PrintTokenBridge plainBridge(storeOf(&tokens));
    plainBridge.setController(&ordinary);
    plainBridge.setTokenLimit(400ms);
    ASSERT_TRUE(QCoro::waitFor(ordinary.load(url("/login"))));

    EXPECT_FALSE(QCoro::waitFor(plainBridge.refreshApiToken()));
    EXPECT_EQ(plainBridge.lastTokenError(), QStringLiteral("Timed out waiting for the WebView to respond (10s)."));
    EXPECT_EQ(plainBridge.pendingTokenRequestCount(), 0);
}

// With no controller, the refresh fails at once. scriptRuns staying 0 proves that no script was
// run.
TEST_F(PrintTokenBridgeTest, NoControllerAnswersAtOnceWithoutRunningAnything) {
    bridge.clearController();

    EXPECT_FALSE(refresh());
    EXPECT_EQ(bridge.lastTokenError(), QStringLiteral("WebView not ready yet — wait for the app to finish loading."));
    EXPECT_EQ(controller.scriptRuns, 0);
    EXPECT_EQ(bridge.pendingTokenRequestCount(), 0);
}

// The backend fails only the first token fetch that reaches it. If the answers were crossed, both
// refreshes would get the same outcome instead of one true and one false.
TEST_F(PrintTokenBridgeTest, ConcurrentRefreshesAreEachAnsweredByTheirOwnMessage) {
    signIn();
    // The first fetch to reach the backend fails, the second gets the token: crossed answers
    // would give both refreshes the same outcome.
    backend->setFault({{"path", "/vendor/print-token"}, {"times", 1}, {"status", 404},
                       {"content_type", "application/json"}, {"body", "{}"}});

    auto first = bridge.refreshApiToken();
    auto second = bridge.refreshApiToken();
    // Both requests are pending before either is awaited, so they really overlap.
    EXPECT_EQ(bridge.pendingTokenRequestCount(), 2);
    const bool firstResult = QCoro::waitFor(first);
    const bool secondResult = QCoro::waitFor(second);

    EXPECT_NE(firstResult, secondResult);
    EXPECT_EQ(tokens.token, backend->printToken());
    ASSERT_EQ(controller.requestIds.size(), 2);
    // Distinct request ids are what let each message find its own refresh.
    EXPECT_NE(controller.requestIds[0], controller.requestIds[1]);
    EXPECT_EQ(bridge.pendingTokenRequestCount(), 0);
}

// For masking, nothing stored and an empty string both count as no token. A string up to 8
// characters is kept whole before the ellipsis, and "123|abcdefgh" becomes "123|abcd…". With nine
// emoji, 8 are kept although each is two UTF-16 units, so the cut counts characters, not units.
TEST_F(PrintTokenBridgeTest, StoredTokenIsShownMaskedOnly) {
    struct Case {
        std::optional<QString> stored;
        bool has;
        std::optional<QString> masked;
    };
    const Case cases[] = {
        {std::nullopt, false, std::nullopt},
        {QString(), false, std::nullopt},
        {QStringLiteral("1|ab"), true, QStringLiteral("1|ab…")},
        {QStringLiteral("123|abcdefgh"), true, QStringLiteral("123|abcd…")},
        {QStringLiteral("\U0001F9FE\U0001F9FE\U0001F9FE\U0001F9FE\U0001F9FE\U0001F9FE\U0001F9FE\U0001F9FE\U0001F9FE|x"), true,
         QStringLiteral("\U0001F9FE\U0001F9FE\U0001F9FE\U0001F9FE\U0001F9FE\U0001F9FE\U0001F9FE\U0001F9FE…")},
    };
    for (const Case& c : cases) {
        tokens.token = c.stored;
        EXPECT_EQ(QCoro::waitFor(bridge.hasPrintToken()), c.has) << c.stored.value_or(QStringLiteral("<none>")).toStdString();
        EXPECT_EQ(QCoro::waitFor(bridge.maskedPrintToken()), c.masked) << c.stored.value_or(QStringLiteral("<none>")).toStdString();
    }
}

}  // namespace
}  // namespace zentill

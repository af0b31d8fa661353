/*
 * Drives a real, windowless Chromium page for tests through the BrowserController interface. The
 * constructor builds an off-the-record profile and a page subclass that records console lines. The
 * profile's cookie signals keep a local jar in step. Unless the bridge is turned off, it also adds
 * a web channel and a document-creation script that expose the handler host to page script. The
 * three navigation methods start waiting for loadFinished before they trigger the load. runScript
 * files each callback under a rising id, so failPendingScripts can answer every outstanding one
 * with an error when the renderer ends or the object is destroyed.
 */
#include "support/web_page_browser.h"

#include "services/script_handler_host.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QWebChannel>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <qcoro/qcorosignal.h>

#include <unistd.h>

namespace zentill {

void prepareWebEngineTestEnvironment() {
    // WebEngine shares one GL context with the application; the attribute must precede the app.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Chromium will not start its sandbox as root, so root test runs switch it off unless the
    // caller already set this variable.
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    // Without a runtime directory, one is made per user id under the temp folder. It is limited to
    // the owner, for example "zentill-test-runtime-1000" for uid 1000.
    if (!qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) {
        const QString dir = QDir::temp().filePath(QStringLiteral("zentill-test-runtime-%1").arg(::geteuid()));
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir));
    }
}

// Exists only to catch console output. Each line is stored as "source:line: message", for example
// "app.js:12: hello".
class WebPageBrowser::Page : public QWebEnginePage {
public:
    Page(QWebEngineProfile* profile, WebPageBrowser* owner) : QWebEnginePage(profile, owner), m_owner(owner) {}

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                  const QString& source) override {
        m_owner->m_consoleMessages.append(QStringLiteral("%1:%2: %3").arg(source).arg(line).arg(message));
    }

private:
    WebPageBrowser* m_owner;
};

WebPageBrowser::WebPageBrowser(Bridge bridgeMode, QObject* parent) : QObject(parent) {
    m_profile = new QWebEngineProfile(this);  // no storage name: off the record
    // Both handlers copy every change into m_cookies, so cookiesForUrl can answer synchronously
    // from that copy.
    connect(m_profile->cookieStore(), &QWebEngineCookieStore::cookieAdded, this,
            [this](const QNetworkCookie& cookie) { m_cookies.insertCookie(cookie); });
    connect(m_profile->cookieStore(), &QWebEngineCookieStore::cookieRemoved, this,
            [this](const QNetworkCookie& cookie) { m_cookies.deleteCookie(cookie); });

    m_page = new Page(m_profile, this);
    // Answers every runScript callback that is still waiting with a failure, instead of leaving
    // tests to wait on a renderer that is gone.
    connect(m_page, &QWebEnginePage::renderProcessTerminated, this,
            [this] { failPendingScripts(QStringLiteral("the page's renderer ended")); });
    // With Bridge::None, m_host and m_channel stay null. addScriptHandler and removeScriptHandler
    // then do nothing.
    if (bridgeMode == Bridge::None) return;

    m_host = new ScriptHandlerHost(this);
    m_channel = new QWebChannel(this);
    m_channel->registerObject(QLatin1String(ScriptHandlerHost::kChannelObjectName), m_host);
    m_page->setWebChannel(m_channel, QWebEngineScript::MainWorld);

    QWebEngineScript bridge;
    bridge.setName(QStringLiteral("zentill-script-bridge"));
    // Injected at document creation in the main world and the top frame only, so the bridge exists
    // before any of the page's own scripts run.
    bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge.setWorldId(QWebEngineScript::MainWorld);
    bridge.setRunsOnSubFrames(false);
    bridge.setSourceCode(ScriptHandlerHost::userScript());
    m_page->scripts().insert(bridge);
}

WebPageBrowser::~WebPageBrowser() {
    // Runs before the page is deleted, so callers get an error result rather than a callback from
    // a dead page.
    failPendingScripts(QStringLiteral("the page is gone"));
    // The page must go before its profile.
    delete m_page;
    // Deleted explicitly because QObject children die in creation order, which would destroy
    // m_profile first.
    m_page = nullptr;
}

QWebEnginePage* WebPageBrowser::page() const { return m_page; }

QUrl WebPageBrowser::url() const { return m_page->url(); }

// qCoro with a timeout yields an empty optional once `limit` passes; that case and a failed load
// both end as false.
QCoro::Task<bool> WebPageBrowser::load(QUrl url, std::chrono::milliseconds limit) {
    // Started (and connected) before the load, so a fast finish cannot be missed.
    auto finished = qCoro(m_page, &QWebEnginePage::loadFinished, limit);
    m_page->load(url);
    const std::optional<bool> ok = co_await finished;
    co_return ok.value_or(false);
}

// The script gets no result callback. Only a load it triggers resolves the task, so a script that
// does not navigate returns false after `limit`.
QCoro::Task<bool> WebPageBrowser::navigateByScript(QString script, std::chrono::milliseconds limit) {
    auto finished = qCoro(m_page, &QWebEnginePage::loadFinished, limit);
    m_page->runJavaScript(script, QWebEngineScript::MainWorld);
    const std::optional<bool> ok = co_await finished;
    co_return ok.value_or(false);
}

QCoro::Task<bool> WebPageBrowser::setHtml(QString html, QUrl baseUrl, std::chrono::milliseconds limit) {
    auto finished = qCoro(m_page, &QWebEnginePage::loadFinished, limit);
    m_page->setHtml(html, baseUrl);
    const std::optional<bool> ok = co_await finished;
    co_return ok.value_or(false);
}

void WebPageBrowser::runScript(QString script, std::function<void(ScriptResult)> done) {
    // Ids start at 1 and only grow, so a late callback can never pick up a newer script's entry.
    const std::uint64_t id = ++m_nextScriptId;
    m_pendingScripts.insert(id, std::move(done));
    // The QPointer stops the callback from touching a destroyed browser. take() removes the entry,
    // so each done runs at most once. If failPendingScripts already emptied the map, nothing runs.
    m_page->runJavaScript(scriptWithErrorCapture(script), QWebEngineScript::MainWorld,
                          [self = QPointer(this), id](const QVariant& value) {
                              if (!self) return;
                              auto callback = self->m_pendingScripts.take(id);
                              if (callback) callback(scriptResultFromCapturedValue(value));
                          });
}

void WebPageBrowser::addScriptHandler(QString name, ScriptHandler handler) {
    if (m_host) m_host->addHandler(std::move(name), std::move(handler));
}

void WebPageBrowser::removeScriptHandler(QString name) {
    if (m_host) m_host->removeHandler(std::move(name));
}

QList<QNetworkCookie> WebPageBrowser::cookiesForUrl(QUrl url) const { return m_cookies.cookiesForUrl(url); }

void WebPageBrowser::failPendingScripts(const QString& why) {
    // The map is swapped out before any callback runs. A callback that calls runScript again adds
    // to the fresh map and is not failed by this loop.
    const auto pending = std::exchange(m_pendingScripts, {});
    for (const auto& callback : pending) callback(ScriptResult{false, {}, why});
}

}  // namespace zentill

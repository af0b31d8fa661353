#pragma once

#include "services/browser_controller.h"

#include <QHash>
#include <QNetworkCookieJar>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>

class QWebChannel;
class QWebEnginePage;
class QWebEngineProfile;

namespace zentill {

class ScriptHandlerHost;

// Sets what Chromium needs in a test process; call before the application object exists.
// Leaves values that the caller's environment already set.
void prepareWebEngineTestEnvironment();

// A real Chromium page without a window, with the script-handler bridge installed: the test
// stand-in for the main browser. Own off-the-record profile, so cookies never leak between tests.
class WebPageBrowser : public QObject, public BrowserController {
    Q_OBJECT

public:
    // Without the bridge it stands for an ordinary browser: pages find no window.zentill.
    enum class Bridge { Installed, None };

    explicit WebPageBrowser(QObject* parent = nullptr) : WebPageBrowser(Bridge::Installed, parent) {}
    explicit WebPageBrowser(Bridge bridge, QObject* parent = nullptr);
    ~WebPageBrowser() override;

    QWebEnginePage* page() const;
    QUrl url() const;  // of the page shown now

    // Navigates and waits for the load to finish (false on a failed load or after `limit`).
    QCoro::Task<bool> load(QUrl url, std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Runs a script that navigates (a form submit, a location change) and waits for that load.
    QCoro::Task<bool> navigateByScript(QString script, std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Shows `html` as if it came from `baseUrl`.
    QCoro::Task<bool> setHtml(QString html, QUrl baseUrl, std::chrono::milliseconds limit = std::chrono::seconds(15));

    // Lines that page script wrote to its console, for diagnosis and for checking what leaked.
    QStringList consoleMessages() const { return m_consoleMessages; }

    void runScript(QString script, std::function<void(ScriptResult)> done) override;
    void addScriptHandler(QString name, ScriptHandler handler) override;
    void removeScriptHandler(QString name) override;
    QList<QNetworkCookie> cookiesForUrl(QUrl url) const override;

private:
    class Page;

    void failPendingScripts(const QString& why);

    QWebEngineProfile* m_profile = nullptr;
    Page* m_page = nullptr;
    QWebChannel* m_channel = nullptr;
    QPointer<ScriptHandlerHost> m_host;
    QNetworkCookieJar m_cookies;  // mirrors the profile's store, which cannot be read back
    QStringList m_consoleMessages;
    std::uint64_t m_nextScriptId = 0;
    QHash<std::uint64_t, std::function<void(ScriptResult)>> m_pendingScripts;
};

}  // namespace zentill

#pragma once

#include "services/browser_controller.h"
#include "services/one_shot.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

namespace zentill {

// Where the print token is kept. Reads answer nullopt when no token is stored.
struct PrintTokenStore {
    std::function<QCoro::Task<std::optional<QString>>()> read;
    std::function<QCoro::Task<>(QString)> write;

    // The program's own: PrintSettings, which keeps the token in protected storage.
    static PrintTokenStore printSettings();
};

// Obtains the print token through the panel's logged-in web session: a script in the main page
// fetches the token route with the session's cookies and reports through the "TokenBridgeResult"
// handler. The print service owns one and delegates its token operations to it.
class PrintTokenBridge : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kHandlerName = "TokenBridgeResult";
    static constexpr const char* kTokenRoute = "/vendor/print-token";
    static constexpr std::chrono::milliseconds kDefaultTokenLimit{10000};

    // With the token kept by PrintSettings.
    explicit PrintTokenBridge(QObject* parent = nullptr);
    explicit PrintTokenBridge(PrintTokenStore store, QObject* parent = nullptr);

    // Holds `controller` without owning it and registers the result handler on it. The owner
    // calls clearController() before the controller goes away.
    void setController(BrowserController* controller);
    void clearController();
    BrowserController* controller() const { return m_controller; }

    // True when a new token was stored; otherwise lastTokenError() says why.
    QCoro::Task<bool> refreshApiToken();

    QCoro::Task<bool> hasPrintToken();
    // The token's first 8 characters and "…"; nullopt when none is stored.
    QCoro::Task<std::optional<QString>> maskedPrintToken();

    std::optional<QString> lastTokenError() const { return m_lastTokenError; }
    int pendingTokenRequestCount() const { return static_cast<int>(m_pendingTokenRequests.size()); }

    // One limit over running the page script and waiting for its answer. For tests.
    void setTokenLimit(std::chrono::milliseconds limit) { m_tokenLimit = limit; }

    // The shown form of a stored token: nullopt for none or empty text. Pure.
    static std::optional<QString> maskToken(const std::optional<QString>& token);

    // The page script for one refresh, with the request id written in as a quoted script string.
    static QString pageScript(const QString& requestId);

private:
    struct ScriptFailed {
        QString description;
    };
    struct TimedOut {};
    using Outcome = std::variant<QVariantMap, ScriptFailed, TimedOut>;

    QString takeRequestId();
    void onTokenBridgeResult(QVariantList args);
    bool failWithError(QString description);

    PrintTokenStore m_store;
    BrowserController* m_controller = nullptr;
    QHash<QString, OneShot<Outcome>> m_pendingTokenRequests;
    std::optional<QString> m_lastTokenError;
    std::chrono::milliseconds m_tokenLimit = kDefaultTokenLimit;
    std::int64_t m_lastRequestId = 0;
};

}  // namespace zentill

/*
 * Obtains a print token by running a script inside the embedded web page and handling its answer.
 * refreshApiToken takes a unique request id, registers a one-shot waiter under it, starts a timer,
 * and injects pageScript. The page fetches the token route with its own cookies and reports back
 * through the handler registered in setController, which routes the message by requestId to the
 * waiter. judge then classifies the message as a token to store, a failure text for the user, or
 * an unreadable message. m_lastTokenError keeps the last failure, and token reads and writes go
 * through an injectable PrintTokenStore that defaults to PrintSettings.
 */
#include "services/print_token_bridge.h"

#include "services/print_settings.h"
#include "services/script_handler_host.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>

#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>

namespace zentill {

namespace {

Q_LOGGING_CATEGORY(lcToken, "zentill.printservice.token")

const QString kNotReady = QStringLiteral("WebView not ready yet — wait for the app to finish loading.");
const QString kTimedOut = QStringLiteral("Timed out waiting for the WebView to respond (10s).");

// std::to_chars ignores the locale. The 24-byte buffer holds any int64, whose longest form is 20
// characters including the sign.
QString decimal(std::int64_t value) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return QString::fromLatin1(buffer, static_cast<int>(end - buffer));
}

// Only numeric variant types count. A string such as "401" is rejected, and judge then reports the
// status as not a number.
bool isNumber(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// Both an absent key (an invalid variant) and a JSON null count as null.
bool isNull(const QVariant& value) { return !value.isValid() || value.typeId() == QMetaType::Nullptr; }

bool containsJson(const QString& contentType) {
    // Media types are case-insensitive; the page script tests the same way.
    return contentType.contains(QLatin1String("application/json"), Qt::CaseInsensitive);
}

// What a TokenBridgeResult message amounts to: a usable token, the user-facing failure text, or
// a message this program cannot read at all (`unreadable` then describes it).
struct Verdict {
    std::optional<QString> token;
    QString failure;
    QString unreadable;
};

// The checks run in a fixed order. A text token containing '|' wins whatever the status. After
// that, status 0 means the fetch itself failed, followed by a /login URL, 401 or 403, 404,
// non-JSON content, and finally the generic missing-token text.
Verdict judge(const QVariantMap& message) {
    const QVariant token = message.value(QStringLiteral("token"));
    if (!isNull(token) && token.typeId() != QMetaType::QString)
        return {{}, {}, QStringLiteral("the token in the answer is not text")};
    const QString tokenText = token.typeId() == QMetaType::QString ? token.toString() : QString();
    // A token without '|' is not accepted. It falls through to the status checks and, for a JSON
    // 200 answer, ends as "token missing".
    if (!tokenText.isEmpty() && tokenText.contains(QLatin1Char('|'))) return {tokenText, {}, {}};

    // A message with no status keeps 0 and is therefore reported as a network error.
    std::int64_t status = 0;
    const QVariant statusValue = message.value(QStringLiteral("status"));
    if (statusValue.isValid()) {
        if (!isNumber(statusValue)) return {{}, {}, QStringLiteral("the status in the answer is not a number")};
        // The fraction is dropped, so 401.7 is treated as 401. NaN and infinities fail isfinite,
        // and the 1e15 bound keeps the cast to int64 within range.
        const double whole = std::trunc(statusValue.toDouble());
        if (!std::isfinite(whole) || std::fabs(whole) > 1e15)
            return {{}, {}, QStringLiteral("the status in the answer is out of range")};
        status = static_cast<std::int64_t>(whole);
    }
    const QVariant urlValue = message.value(QStringLiteral("url"));
    const QString url = isNull(urlValue) ? QString() : urlValue.toString();

    if (status == 0) {
        const QVariant error = message.value(QStringLiteral("error"));
        const QString errorText = isNull(error) ? QString() : error.toString();
        return {{}, QStringLiteral("Network error: ") + (errorText.isEmpty() ? QStringLiteral("request failed") : errorText), {}};
    }
    // The login URL is checked before the status codes, so a fetch that ended on the login page is
    // reported as such whatever its status.
    if (url.contains(QLatin1String("/login")))
        return {{}, QStringLiteral("Not signed in — the WebView is on the login page. Log in, then try again."), {}};
    if (status == 401 || status == 403)
        return {{}, QStringLiteral("HTTP ") + decimal(status) + QStringLiteral(" — not authenticated on this server."), {}};
    if (status == 404)
        return {{},
                QStringLiteral("HTTP 404 — /vendor/print-token route not found on this server. Has this backend "
                               "change been deployed?"),
                {}};
    const QVariant contentType = message.value(QStringLiteral("contentType"));
    if (isNull(contentType) || !containsJson(contentType.toString()))
        return {{},
                QStringLiteral("HTTP ") + decimal(status) +
                    QStringLiteral(" — server returned non-JSON (likely redirected to a login/HTML page)."),
                {}};
    return {{}, QStringLiteral("HTTP ") + decimal(status) + QStringLiteral(" — token missing from response."), {}};
}

// The map is taken by value, so the token can be removed before logging without changing the
// caller's message; the token never reaches the log line.
QString withoutToken(QVariantMap message) {
    message.remove(QStringLiteral("token"));
    return QString::fromUtf8(QJsonDocument::fromVariant(message).toJson(QJsonDocument::Compact));
}

}  // namespace

// Binds the store to PrintSettings' static token getter and setter. Other pairs can be supplied
// through the second constructor.
PrintTokenStore PrintTokenStore::printSettings() {
    return {&PrintSettings::getPrintToken, &PrintSettings::setPrintToken};
}

PrintTokenBridge::PrintTokenBridge(QObject* parent) : PrintTokenBridge(PrintTokenStore::printSettings(), parent) {}

PrintTokenBridge::PrintTokenBridge(PrintTokenStore store, QObject* parent)
    : QObject(parent), m_store(std::move(store)) {}

void PrintTokenBridge::setController(BrowserController* controller) {
    m_controller = controller;
    if (!controller) return;
    // The handler holds a QPointer, so a message that arrives after the bridge is destroyed is
    // ignored instead of calling into a dead object. The reply argument is not used.
    controller->addScriptHandler(QLatin1String(kHandlerName), [self = QPointer(this)](QVariantList args, ScriptReply) {
        if (self) self->onTokenBridgeResult(std::move(args));
    });
}

// Only forgets the controller and leaves the registered handler in place. From then on
// refreshApiToken answers with the not-ready text.
void PrintTokenBridge::clearController() { m_controller = nullptr; }

QString PrintTokenBridge::takeRequestId() {
    // Wall-clock microseconds, but strictly increasing: two refreshes within one microsecond (or
    // across a clock step back) must never share a waiter.
    using namespace std::chrono;
    const std::int64_t now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // If the clock reads 1000 and the last id was 1000, the id becomes 1001. If the clock then
    // steps back to 900, the id still becomes 1002.
    m_lastRequestId = std::max(now, m_lastRequestId + 1);
    return decimal(m_lastRequestId);
}

// Each placeholder is filled with a script string literal, so the id, handler name and route reach
// the page as quoted strings. Status 0 with an error text is sent only when fetch rejects. A
// non-JSON response or a body that fails to parse sends a null token.
QString PrintTokenBridge::pageScript(const QString& requestId) {
    // Everything the page reports stays inside this function; no global is touched except the
    // bridge object it looks up. A throwing bridge must not turn a report into a second report.
    return QStringLiteral(
               "(function () {\n"
               "  var requestId = %1;\n"
               "  var report = function (message) {\n"
               "    var bridge = window.%2;\n"
               "    if (!bridge || typeof bridge.callHandler !== 'function') return;\n"
               "    try { bridge.callHandler(%3, message); } catch (e) {}\n"
               "  };\n"
               "  fetch(%4, { credentials: 'same-origin' }).then(function (response) {\n"
               "    var contentType = response.headers.get('content-type') || '';\n"
               "    var send = function (token) {\n"
               "      report({ requestId: requestId, ok: response.ok, status: response.status,\n"
               "               url: response.url, contentType: contentType, token: token });\n"
               "    };\n"
               "    if (contentType.toLowerCase().indexOf('application/json') === -1) { send(null); return; }\n"
               "    return response.json().then(function (body) {\n"
               "      send(body && body.data && body.data.token ? body.data.token : null);\n"
               "    }, function () { send(null); });\n"
               "  }, function (error) {\n"
               "    report({ requestId: requestId, ok: false, status: 0, error: String(error) });\n"
               "  });\n"
               "})();\n")
        .arg(scriptStringLiteral(requestId), QLatin1String(ScriptHandlerHost::kPageObjectName),
             scriptStringLiteral(QLatin1String(kHandlerName)), scriptStringLiteral(QLatin1String(kTokenRoute)));
}

// A message that is not a map, or that carries no requestId, cannot be matched to a waiter and is
// dropped silently.
void PrintTokenBridge::onTokenBridgeResult(QVariantList args) {
    if (args.isEmpty() || args.first().typeId() != QMetaType::QVariantMap) return;
    QVariantMap message = args.first().toMap();
    const QVariant requestId = message.value(QStringLiteral("requestId"));
    if (isNull(requestId)) return;
    const auto waiter = m_pendingTokenRequests.find(requestId.toString());
    // No waiter: that refresh has already answered (timed out); the late message is dropped.
    if (waiter == m_pendingTokenRequests.end()) return;
    // The waiter is copied out before its entry is erased, so completing it does not touch the
    // erased map entry.
    const OneShot<Outcome> outcome = *waiter;
    m_pendingTokenRequests.erase(waiter);
    outcome.complete(std::move(message));
}

bool PrintTokenBridge::failWithError(QString description) {
    m_lastTokenError = QStringLiteral("Token refresh error: ") + description;
    qCWarning(lcToken).noquote() << "[EmbeddedPrintService] Token refresh error:" << description;
    return false;
}

QCoro::Task<bool> PrintTokenBridge::refreshApiToken() {
    if (!m_controller) {
        m_lastTokenError = kNotReady;
        co_return false;
    }
    // After every await, self tells whether the bridge was destroyed while the coroutine was
    // suspended. Once it is gone, no member may be touched.
    QPointer self(this);
    qCInfo(lcToken).noquote() << "[EmbeddedPrintService] Refreshing print API token via WebView…";

    const QString requestId = takeRequestId();
    OneShot<Outcome> outcome;
    // The waiter is registered before the script runs, so even an immediate answer from the page
    // finds its entry.
    m_pendingTokenRequests.insert(requestId, outcome);

    // One limit over both running the script and the page's answer: a renderer that never runs
    // the script is as stuck as a page that never answers.
    QTimer limit;
    limit.setSingleShot(true);
    // The timer, the script callback and the page's handler all complete this same outcome, and
    // whichever does so first resumes the wait below. The connection's context is the timer, so
    // the lambda is disconnected when limit leaves scope.
    connect(&limit, &QTimer::timeout, &limit, [outcome] { outcome.complete(TimedOut{}); });
    limit.start(m_tokenLimit);
    m_controller->runScript(pageScript(requestId), [outcome](ScriptResult result) {
        // Success only means the fetch has started; the answer comes through the handler.
        if (!result.ok) outcome.complete(ScriptFailed{result.error});
    });

    Outcome result = co_await outcome.wait();
    if (!self) co_return false;
    // The timeout and script-failure paths still have an entry to drop here. When the handler
    // answered, it has already erased the entry, and this remove does nothing.
    m_pendingTokenRequests.remove(requestId);

    if (std::holds_alternative<TimedOut>(result)) {
        m_lastTokenError = kTimedOut;
        qCWarning(lcToken).noquote() << "[EmbeddedPrintService]" << kTimedOut;
        co_return false;
    }
    if (const auto* failed = std::get_if<ScriptFailed>(&result)) co_return failWithError(failed->description);

    const QVariantMap& message = std::get<QVariantMap>(result);
    qCInfo(lcToken).noquote() << "[EmbeddedPrintService] Token bridge response:" << withoutToken(message);
    Verdict verdict = judge(message);
    // An unreadable message is stored with the "Token refresh error:" prefix, while an ordinary
    // verdict failure is stored as its plain text.
    if (!verdict.unreadable.isEmpty()) co_return failWithError(verdict.unreadable);
    if (!verdict.token) {
        m_lastTokenError = verdict.failure;
        qCWarning(lcToken).noquote() << "[EmbeddedPrintService] Token refresh failed:" << verdict.failure;
        co_return false;
    }
    try {
        // Only a completed write clears m_lastTokenError and returns true. An exception from the
        // store is turned into a refresh error carrying its text.
        co_await m_store.write(*verdict.token);
    } catch (const std::exception& error) {
        // Checked again because the bridge may have been destroyed while the write was suspended.
        if (!self) co_return false;
        co_return failWithError(QString::fromUtf8(error.what()));
    }
    if (!self) co_return false;
    m_lastTokenError.reset();
    qCInfo(lcToken).noquote() << "[EmbeddedPrintService] Print API token refreshed ✓";
    co_return true;
}

QCoro::Task<bool> PrintTokenBridge::hasPrintToken() {
    const std::optional<QString> token = co_await m_store.read();
    // An empty token also counts as none, since the injected store may hand one back.
    co_return token && !token->isEmpty();
}

QCoro::Task<std::optional<QString>> PrintTokenBridge::maskedPrintToken() {
    const std::optional<QString> token = co_await m_store.read();
    std::optional<QString> masked = maskToken(token);
    co_return masked;
}

// An empty or absent token maps to nullopt. Otherwise, for example, "12|abcdefghijk" masks to
// "12|abcde…".
std::optional<QString> PrintTokenBridge::maskToken(const std::optional<QString>& token) {
    if (!token || token->isEmpty()) return std::nullopt;
    return PrintSettings::maskToken(*token);
}

}  // namespace zentill

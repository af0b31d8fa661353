#pragma once

#include <QList>
#include <QNetworkCookie>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace zentill {

// What became of a script run in a page. `value` is the script's completion value (invalid for
// undefined); on failure `error` says why (the script threw, the page went away).
struct ScriptResult {
    bool ok = false;
    QVariant value;
    QString error;
};

// The one reply of a handler call. Copies share it, so a coroutine handler can keep it across
// its waits. The page's promise resolves with the first send(); when every copy is gone without
// a send(), it resolves with no value, so a handler that gives no reply need do nothing.
class ScriptReply {
public:
    using Sender = std::function<void(std::optional<QVariantMap>)>;

    explicit ScriptReply(Sender sender);

    // Later calls after the first are ignored.
    void send(QVariantMap reply) const;
    void sendNothing() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// A named handler that page script calls through the bridge object. `args` holds the call's
// arguments as the channel decoded them (objects as QVariantMap, arrays as QVariantList).
// Runs on the event loop; whatever must happen "right after the reply" goes after reply.send().
using ScriptHandler = std::function<void(QVariantList args, ScriptReply reply)>;

// The main browser as the services see it. Production implements it with the object that the
// QML view binds to; tests implement it on a bare page. Everything is called on the UI thread.
class BrowserController {
public:
    virtual ~BrowserController() = default;

    // Runs `script` in the main world of the page shown now. `done` is called at most once, on
    // the event loop, never from inside this call. A renderer that never runs the script never
    // calls it: callers bound their wait (see runScriptWithin).
    virtual void runScript(QString script, std::function<void(ScriptResult)> done) = 0;

    // Makes `handler` answer calls of `name` from every page of this browser; replaces a handler
    // of the same name.
    virtual void addScriptHandler(QString name, ScriptHandler handler) = 0;
    virtual void removeScriptHandler(QString name) = 0;

    // The browser's cookies that a request to `url` would carry.
    virtual QList<QNetworkCookie> cookiesForUrl(QUrl url) const = 0;
};

// Runs a script and waits at most `limit` for the browser to report it. A late report is dropped
// and the answer is a failure saying the browser did not respond. The controller is used only
// before the first wait, so it may go away during it.
QCoro::Task<ScriptResult> runScriptWithin(BrowserController* controller, QString script,
                                          std::chrono::milliseconds limit);

// Shared by the implementations: a script wrapped so that an exception it throws comes back as
// a marked value instead of vanishing (the browser reports a throwing script like one whose
// value is undefined). Top-level let/const of the script end up block-scoped.
QString scriptWithErrorCapture(const QString& script);
// Reads a value that came back from a script made by scriptWithErrorCapture.
ScriptResult scriptResultFromCapturedValue(const QVariant& value);

// `text` as a double-quoted script string literal, safe inside any script and inside HTML.
QString scriptStringLiteral(const QString& text);

}  // namespace zentill

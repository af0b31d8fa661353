/*
 * Builds the page-side script of the handler bridge and dispatches page calls to named handlers.
 * userScript() puts qwebchannel.js and the bridge source inside one function, so neither leaves a
 * global behind. The bridge waits for the channel, gives each callHandler a new call id and keeps
 * that promise's resolve and reject under it. invoke() looks up the handler by name and answers
 * through replied() or rejected() with the same id, which the page's settle() matches back to its
 * promise and then forgets.
 */
#include "services/script_handler_host.h"

#include <QFile>
#include <QLoggingCategory>
#include <QPointer>

#include <exception>

namespace zentill {

namespace {

Q_LOGGING_CATEGORY(lcBridge, "zentill.scriptbridge")

// Runs inside the wrapper of userScript(), after qwebchannel.js, so QWebChannel is a local name.
// Call ids start with a random per-document prefix: an answer that the shell sends late, after
// the page has navigated, can never resolve a promise of the next document.
constexpr const char* kBridgeScript = R"JS(
  if (typeof qt === 'undefined' || !qt.webChannelTransport || window[PAGE_OBJECT]) return;
  var prefix = Date.now().toString(36) + '-' + Math.random().toString(36).slice(2) + '-';
  var nextCall = 0;
  var pending = new Map();
  var settle = function (callId, action, value) {
    var entry = pending.get(callId);
    if (!entry) return;
    pending.delete(callId);
    entry[action](value);
  };
  var hostReady = new Promise(function (resolve) {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      var host = channel.objects[CHANNEL_OBJECT];
      host.replied.connect(function (callId, reply) {
        settle(callId, 'resolve', reply === null ? undefined : reply);
      });
      host.rejected.connect(function (callId, error) {
        settle(callId, 'reject', new Error(error));
      });
      resolve(host);
    });
  });
  var bridge = Object.freeze({
    callHandler: function (name) {
      var args = Array.prototype.slice.call(arguments, 1);
      return hostReady.then(function (host) {
        return new Promise(function (resolve, reject) {
          var callId = prefix + (++nextCall);
          pending.set(callId, { resolve: resolve, reject: reject });
          host.invoke(callId, String(name), args);
        });
      });
    }
  });
  Object.defineProperty(window, PAGE_OBJECT, { value: bridge, enumerable: false, configurable: false, writable: false });
)JS";

}  // namespace

ScriptHandlerHost::ScriptHandlerHost(QObject* parent) : QObject(parent) {}

void ScriptHandlerHost::addHandler(QString name, ScriptHandler handler) {
    m_handlers.insert(std::move(name), std::move(handler));
}

void ScriptHandlerHost::removeHandler(QString name) { m_handlers.remove(name); }

QString ScriptHandlerHost::userScript() {
    QFile channelScript(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!channelScript.open(QIODevice::ReadOnly)) {
        qCWarning(lcBridge) << "[ScriptHandlerHost] qwebchannel.js resource missing: no bridge in pages";
        return {};
    }
    QString bridge = QString::fromUtf8(kBridgeScript);
    // The placeholders become the names passed through scriptStringLiteral, so the bridge uses
    // them as the keys of window[...] and channel.objects[...].
    bridge.replace(QLatin1String("PAGE_OBJECT"), scriptStringLiteral(QLatin1String(kPageObjectName)));
    bridge.replace(QLatin1String("CHANNEL_OBJECT"), scriptStringLiteral(QLatin1String(kChannelObjectName)));
    // The surrounding function is what lets the bridge's early return work and keeps QWebChannel a
    // local name instead of a global.
    return QStringLiteral("(function () {\n") + QString::fromUtf8(channelScript.readAll()) + QLatin1Char('\n') +
           bridge + QStringLiteral("})();\n");
}

void ScriptHandlerHost::invoke(QString callId, QString name, QVariantList args) {
    const auto found = m_handlers.constFind(name);
    if (found == m_handlers.constEnd()) {
        // An unknown name is answered at once with a rejection, so the page's promise fails with
        // an Error carrying this text instead of waiting.
        Q_EMIT rejected(callId, QStringLiteral("No handler named ") + name);
        return;
    }
    // Copied: the handler may replace or remove itself while it runs.
    const ScriptHandler handler = *found;
    // The reply holds only a QPointer to the host, so an answer given after the host is gone is
    // dropped. A nullopt answer goes out as a null QVariant, which the page's replied handler
    // turns into undefined.
    ScriptReply reply([self = QPointer(this), callId](std::optional<QVariantMap> answer) {
        if (!self) return;
        Q_EMIT self->replied(callId, answer ? QVariant(*answer) : QVariant());
    });
    // An exception from the handler is only logged; nothing is sent to the page from here, so the
    // promise settles only if the handler already used its reply.
    try {
        handler(std::move(args), reply);
    } catch (const std::exception& error) {
        qCWarning(lcBridge) << "[ScriptHandlerHost] handler" << name << "failed:" << error.what();
    }
}

}  // namespace zentill

#pragma once

#include "services/browser_controller.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

namespace zentill {

// The shell's side of the script-handler bridge. One host per browser: the browser registers it
// on the page's QWebChannel under kChannelObjectName and injects userScript() at document
// creation in the main world of the main frame. Page script then finds one object,
// window.zentill, whose callHandler(name, ...args) returns a Promise of the handler's reply.
//
// Everything this object publishes is reachable by page script over the channel (QWebChannel
// also publishes QObject's own deleteLater): hold it through a QPointer, never own it plainly.
class ScriptHandlerHost : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kPageObjectName = "zentill";
    static constexpr const char* kChannelObjectName = "zentillHost";

    explicit ScriptHandlerHost(QObject* parent = nullptr);

    void addHandler(QString name, ScriptHandler handler);
    void removeHandler(QString name);

    // qwebchannel.js (a resource of Qt WebChannel, which every browser build links) and the
    // bridge object, as one script that leaves no other global behind. Empty when the resource
    // is missing.
    static QString userScript();

    // Page script's entry. `callId` is the page's own key for the promise it keeps; the answer
    // comes back through replied() or rejected() with the same key.
    Q_INVOKABLE void invoke(QString callId, QString name, QVariantList args);

Q_SIGNALS:
    // `reply` is a QVariantMap, or null for a handler that gave no reply.
    void replied(QString callId, QVariant reply);
    void rejected(QString callId, QString error);

private:
    QHash<QString, ScriptHandler> m_handlers;
};

}  // namespace zentill

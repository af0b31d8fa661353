#include "services/browser_controller.h"

#include "services/one_shot.h"

#include <QTimer>

namespace zentill {

namespace {
// Unlikely to collide with a key of a real result; the page cannot fake more than a failure.
constexpr auto kErrorKey = "__zentillScriptError";
}  // namespace

struct ScriptReply::State {
    Sender sender;
    bool sent = false;

    void deliver(std::optional<QVariantMap> reply) {
        if (sent) return;
        sent = true;
        if (sender) sender(std::move(reply));
    }
    ~State() { deliver(std::nullopt); }
};

ScriptReply::ScriptReply(Sender sender) : m_state(std::make_shared<State>()) {
    m_state->sender = std::move(sender);
}

void ScriptReply::send(QVariantMap reply) const { m_state->deliver(std::move(reply)); }

void ScriptReply::sendNothing() const { m_state->deliver(std::nullopt); }

QCoro::Task<ScriptResult> runScriptWithin(BrowserController* controller, QString script,
                                          std::chrono::milliseconds limit) {
    OneShot<ScriptResult> outcome;
    controller->runScript(std::move(script), [outcome](ScriptResult result) { outcome.complete(std::move(result)); });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &timer, [outcome] {
        outcome.complete(ScriptResult{false, {}, QStringLiteral("the browser did not run the script in time")});
    });
    timer.start(limit);
    co_return co_await outcome.wait();
}

QString scriptWithErrorCapture(const QString& script) {
    // A try statement's completion value is its block's, so the script's value comes through.
    return QStringLiteral("try {\n") + script +
           QStringLiteral("\n} catch (e) { ({ \"%1\": String(e) }) }").arg(QLatin1String(kErrorKey));
}

ScriptResult scriptResultFromCapturedValue(const QVariant& value) {
    if (value.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = value.toMap();
        const auto error = map.constFind(QLatin1String(kErrorKey));
        if (error != map.constEnd() && map.size() == 1) {
            QString text = error->toString();
            if (text.isEmpty()) text = QStringLiteral("the script threw");
            return {false, {}, text};
        }
    }
    return {true, value, {}};
}

QString scriptStringLiteral(const QString& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'"': out += QLatin1String("\\\""); break;
        case u'\\': out += QLatin1String("\\\\"); break;
        case u'\n': out += QLatin1String("\\n"); break;
        case u'\r': out += QLatin1String("\\r"); break;
        case u'\t': out += QLatin1String("\\t"); break;
        default:
            // Control characters, the two line terminators that end a string literal in older
            // engines, "<" ">" "&" so the literal can never close a surrounding <script>, and
            // surrogates so a lone one cannot be mangled on its way through UTF-8.
            if (u < 0x20 || u == 0x7f || u == 0x2028 || u == 0x2029 || u == u'<' || u == u'>' || u == u'&' ||
                (u >= 0xd800 && u <= 0xdfff)) {
                out += QLatin1String("\\u");
                for (int shift = 12; shift >= 0; shift -= 4) out += QLatin1Char(kHex[(u >> shift) & 0xf]);
            } else {
                out += c;
            }
        }
    }
    out += u'"';
    return out;
}

}  // namespace zentill

#pragma once

#include "services/browser_controller.h"

#include <QEventLoop>
#include <QList>
#include <QTimer>
#include <QVariantList>

#include <chrono>
#include <memory>
#include <optional>

namespace zentill {

// Records the calls page script makes to one named handler, so a test can wait for the next
// one. The handler gives no reply unless `reply` is set.
class HandlerCalls {
public:
    HandlerCalls(BrowserController& browser, QString name, std::optional<QVariantMap> reply = std::nullopt)
        : m_state(std::make_shared<State>()) {
        browser.addScriptHandler(std::move(name), [state = m_state, reply](QVariantList args, ScriptReply answer) {
            if (reply) answer.send(*reply);
            state->calls.append(std::move(args));
            if (state->loop) state->loop->quit();
        });
    }

    // The next call's arguments, or nullopt when none arrives within `limit`.
    std::optional<QVariantList> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (m_state->calls.isEmpty()) {
            QEventLoop loop;
            QTimer timer;
            timer.setSingleShot(true);
            QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
            timer.start(limit);
            m_state->loop = &loop;
            loop.exec();
            m_state->loop = nullptr;
        }
        if (m_state->calls.isEmpty()) return std::nullopt;
        return m_state->calls.takeFirst();
    }

    int pending() const { return static_cast<int>(m_state->calls.size()); }

private:
    struct State {
        QList<QVariantList> calls;
        QEventLoop* loop = nullptr;
    };
    std::shared_ptr<State> m_state;
};

}  // namespace zentill

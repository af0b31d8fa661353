#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace zentill {

// A value that arrives once, from whichever source is first (an answer, a failure, a timer),
// awaited by one coroutine. Copies share the value. Later complete() calls are ignored, which
// is how a late answer is dropped.
//
// The waiting coroutine is resumed from the event loop, not from inside complete(): the caller
// of complete() is often a timer or a callback that lives in the coroutine's own frame, and
// resuming there could end the coroutine and destroy that object mid-call.
template <typename T>
class OneShot {
public:
    bool isDone() const { return m_state->value.has_value(); }

    // Answers false when a value had already arrived.
    bool complete(T value) const {
        if (m_state->value) return false;
        m_state->value = std::move(value);
        if (auto waiting = std::exchange(m_state->waiting, {})) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [waiting] { waiting.resume(); }, Qt::QueuedConnection);
        }
        return true;
    }

    // One coroutine awaits it, once.
    auto wait() const {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const noexcept { return state->value.has_value(); }
            void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiting = handle; }
            T await_resume() { return std::move(*state->value); }
        };
        return Awaiter{m_state};
    }

private:
    struct State {
        std::optional<T> value;
        std::coroutine_handle<> waiting;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace zentill

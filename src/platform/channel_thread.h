#pragma once

#include <QObject>
#include <qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

namespace zentill {

namespace detail {
class ChannelCallWaiter;
}

// Runs blocking platform calls (spooler, GDI) on a dedicated thread each, so the event loop
// never waits on them. Not the global thread pool: it has two threads here, and a hung
// spooler would starve everything else queued on it.
class ChannelThreads {
public:
    // Starts `work` on a new thread and waits at most `limit` for it on the event loop.
    // Answers true when it ended in time; an exception it threw is rethrown here. On false the
    // work keeps running to its end and its outcome is dropped: `work` must own (or share)
    // everything it touches.
    static QCoro::Task<bool> run(std::function<void()> work, std::chrono::milliseconds limit);

    // The plain half of run(): starts the thread; the waiter's finished() fires on the event
    // loop when the work has ended, unless the waiter is gone by then.
    static std::unique_ptr<detail::ChannelCallWaiter> start(std::function<void()> work);

    // Waits up to `limit` for every thread started by run(); answers whether all ended.
    static bool waitIdle(std::chrono::milliseconds limit);
};

namespace detail {
struct ChannelCallState;

// Lives on the event loop's thread; the worker's answer reaches the waiting coroutine through it.
class ChannelCallWaiter : public QObject {
    Q_OBJECT
public:
    explicit ChannelCallWaiter(std::shared_ptr<ChannelCallState> state) : m_state(std::move(state)) {}
    // Rethrows what the work threw, once finished() has fired.
    void rethrowFailure() const;

Q_SIGNALS:
    void finished();

private:
    std::shared_ptr<ChannelCallState> m_state;
};
}  // namespace detail

}  // namespace zentill

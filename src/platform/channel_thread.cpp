#include "platform/channel_thread.h"

#include <QCoreApplication>
#include <QPointer>
#include <qcorosignal.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace zentill {

namespace {

// Never destroyed: a thread still blocked in a spooler call at exit may touch it after static
// destructors have run.
struct ThreadBook {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    bool closed = false;  // the application is going away: answers are no longer posted
    bool postRoutineAdded = false;
};

ThreadBook& book() {
    static auto* instance = new ThreadBook;
    return *instance;
}

// At exit: give running calls a moment to end, then stop posting answers to an application
// that is being destroyed.
void closeAtExit() {
    ChannelThreads::waitIdle(std::chrono::seconds(3));
    std::lock_guard lock(book().mutex);
    book().closed = true;
}

}  // namespace

namespace detail {
struct ChannelCallState {
    QPointer<ChannelCallWaiter> waiter;  // read and written on the event loop's thread only
    std::exception_ptr error;            // written by the worker before it posts
};

void ChannelCallWaiter::rethrowFailure() const {
    if (m_state->error) std::rethrow_exception(m_state->error);
}
}  // namespace detail

std::unique_ptr<detail::ChannelCallWaiter> ChannelThreads::start(std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app) throw std::runtime_error("No application object for the printer channel");
    {
        std::lock_guard lock(book().mutex);
        if (book().closed) throw std::runtime_error("The application is shutting down");
        if (!book().postRoutineAdded) {
            qAddPostRoutine(closeAtExit);
            book().postRoutineAdded = true;
        }
        ++book().running;
    }
    auto state = std::make_shared<detail::ChannelCallState>();
    auto waiter = std::make_unique<detail::ChannelCallWaiter>(state);
    state->waiter = waiter.get();

    std::thread([state, app, work = std::move(work)]() mutable {
        try {
            work();
        } catch (...) {
            state->error = std::current_exception();
        }
        work = nullptr;  // release what the call held before reporting
        std::lock_guard lock(book().mutex);
        if (!book().closed) {
            // A waiter gone (timed out) means nobody listens any more: the answer is dropped.
            QMetaObject::invokeMethod(
                app,
                [state] {
                    if (state->waiter) Q_EMIT state->waiter->finished();
                },
                Qt::QueuedConnection);
        }
        --book().running;
        book().idle.notify_all();
    }).detach();
    return waiter;
}

QCoro::Task<bool> ChannelThreads::run(std::function<void()> work, std::chrono::milliseconds limit) {
    const std::unique_ptr<detail::ChannelCallWaiter> waiter = start(std::move(work));
    const auto finished = co_await qCoro(waiter.get(), &detail::ChannelCallWaiter::finished, limit);
    if (!finished) co_return false;
    waiter->rethrowFailure();
    co_return true;
}

bool ChannelThreads::waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(book().mutex);
    return book().idle.wait_for(lock, limit, [] { return book().running == 0; });
}

}  // namespace zentill

// How the channel's answers become PrintResults. The channel here is a stand-in: CUPS never
// declines, and the Windows spooler cannot run on this machine.

#include "platform/printer_platform.h"
#include "support/printer_platform_access.h"
#include "support/printing_fixtures.h"

#include <QCoreApplication>
#include <qcorotask.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace zentill {
namespace {

using namespace std::chrono_literals;

// A scripted channel: each rasterPrint counts the call and records the size and dpi it was sent,
// then answers according to the behaviour fixed at construction. listPrinters always throws, so
// listing failures can be tested.
class ScriptedChannel : public PrinterChannel {
public:
    enum class Behaviour { Accept, Decline, Fail, Throw, BlockUntilReleased };
    explicit ScriptedChannel(Behaviour behaviour) : m_behaviour(behaviour) {}

    ChannelAnswer rasterPrint(const RasterPrintMessage& message) override {
        ++calls;
        lastWidth = message.widthPx;
        lastHeight = message.heightPx;
        lastDpi = message.dpi;
        switch (m_behaviour) {
        case Behaviour::Accept:
            return ChannelAnswer::accepted();
        case Behaviour::Decline:
            return ChannelAnswer::declined();
        case Behaviour::Fail:
            return ChannelAnswer::error("NOT_FOUND", "No such printer");
        case Behaviour::Throw:
            throw std::runtime_error("driver exploded");
        // Holds the calling thread until release(), so the answer can arrive after the platform's
        // timeout.
        case Behaviour::BlockUntilReleased: {
            std::unique_lock lock(m_mutex);
            m_released.wait(lock, [this] { return m_release; });
            return ChannelAnswer::accepted();
        }
        }
        // Reached only if Behaviour gains a value that the switch does not handle.
        return ChannelAnswer::declined();
    }
    std::vector<PrinterEntry> listPrinters() override { throw std::runtime_error("no printers today"); }

    // The flag is set under the mutex before notifying, so a waiter that checks the predicate
    // cannot miss the release.
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_release = true;
        }
        m_released.notify_all();
    }

    // These are atomic because rasterPrint runs on a channel thread while the test reads the
    // values.
    std::atomic<int> calls{0};
    std::atomic<int> lastWidth{0}, lastHeight{0}, lastDpi{0};

private:
    Behaviour m_behaviour;
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_release = false;
};

// Sends the PDF through the Windows raster path under the printer name Receipt and blocks until a
// PrintResult arrives.
PrintResult print(const QByteArray& pdf) {
    return QCoro::waitFor(PrinterPlatformTestAccess::windowsRasterPrint(QStringLiteral("Receipt"), pdf));
}

class PrinterPlatformOutcomes : public ::testing::Test {
protected:
    // Waits for every channel thread to finish, then processes queued events so that any late
    // answer is delivered and dropped before the next test. The timeout and channel are reset
    // because they are static PrinterPlatform state shared by all tests.
    void TearDown() override {
        EXPECT_TRUE(PrinterPlatform::waitForChannelThreads(10s));
        QCoreApplication::processEvents();
        PrinterPlatform::setChannelTimeout(30s);
        PrinterPlatform::setChannel(nullptr);
    }
    std::shared_ptr<ScriptedChannel> use(ScriptedChannel::Behaviour behaviour) {
        auto channel = std::make_shared<ScriptedChannel>(behaviour);
        PrinterPlatform::setChannel(channel);
        return channel;
    }
    // One rectangle on a 58 by 40 page whose ink ends 10 mm down, which gives the expected trimmed
    // height below.
    const QByteArray m_pdf = test::makePdf(QSizeF(58, 40), {QRectF(5, 5, 20, 5)});
};

TEST_F(PrinterPlatformOutcomes, AnswersBecomeResults) {
    struct Case {
        ScriptedChannel::Behaviour behaviour;
        bool success;
        const char* message;
    };
    for (const Case c : {Case{ScriptedChannel::Behaviour::Accept, true, nullptr},
                         Case{ScriptedChannel::Behaviour::Decline, false, "rasterPrint returned false"},
                         Case{ScriptedChannel::Behaviour::Fail, false, "NOT_FOUND: No such printer"},
                         Case{ScriptedChannel::Behaviour::Throw, false, "driver exploded"}}) {
        SCOPED_TRACE(static_cast<int>(c.behaviour));
        auto channel = use(c.behaviour);
        const PrintResult result = print(m_pdf);
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.errorMessage, c.message ? std::optional<QString>(QString::fromUtf8(c.message)) : std::nullopt);
        EXPECT_EQ(channel->calls, 1);
        EXPECT_EQ(channel->lastDpi, 203);
        // Trimmed: the ink ends 10 mm down (row 79 or 80), then 30 blank rows; the page is 319 rows.
        EXPECT_GE(channel->lastHeight, 110);
        EXPECT_LE(channel->lastHeight, 111);
    }
}

// The PDF is rejected before anything reaches the channel, and the failure still carries a
// non-empty message.
TEST_F(PrinterPlatformOutcomes, UnreadablePdfFailsWithoutCallingTheChannel) {
    auto channel = use(ScriptedChannel::Behaviour::Accept);
    const PrintResult result = print(QByteArray("not a pdf"));
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.errorMessage.value_or(QString()).isEmpty());
    EXPECT_EQ(channel->calls, 0);
}

// With no channel, printing reports a failure and device listing returns empty.
TEST_F(PrinterPlatformOutcomes, NoChannelIsAFailureNotACrash) {
    PrinterPlatform::setChannel(nullptr);
    EXPECT_FALSE(print(m_pdf).success);
    EXPECT_TRUE(QCoro::waitFor(PrinterPlatform::getDevices()).isEmpty());
}

// This channel's listPrinters throws; both getDevices and listPrinters must turn that into an
// empty result.
TEST_F(PrinterPlatformOutcomes, ListingFailureIsAnEmptyList) {
    use(ScriptedChannel::Behaviour::Accept);
    EXPECT_TRUE(QCoro::waitFor(PrinterPlatform::getDevices()).isEmpty());
    EXPECT_TRUE(QCoro::waitFor(PrinterPlatform::listPrinters()).empty());
}

// The answer that comes after the caller gave up lands nowhere: no crash, no second result.
TEST_F(PrinterPlatformOutcomes, LateAnswerIsDropped) {
    auto channel = use(ScriptedChannel::Behaviour::BlockUntilReleased);
    // The 50 ms limit makes the blocked call time out quickly, and the failure message must
    // mention it.
    PrinterPlatform::setChannelTimeout(50ms);
    const PrintResult result = print(m_pdf);
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.errorMessage.value_or(QString()).contains(QStringLiteral("timed out")));

    PrinterPlatform::setChannel(nullptr);  // the running call keeps its own reference
    // Releasing lets the blocked thread return its accepted answer after the failure was already
    // delivered.
    channel->release();
    EXPECT_TRUE(PrinterPlatform::waitForChannelThreads(10s));
    QCoreApplication::processEvents();
    // The count staying at 1 shows that the timeout did not trigger a second attempt.
    EXPECT_EQ(channel->calls, 1);
}

}  // namespace
}  // namespace zentill

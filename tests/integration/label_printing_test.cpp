// Label printing against a private cupsd: label printers are driver queues, so each copy
// arrives at the capture printer as the PNG of exactly the raster that was sent.

#include "platform/printer_platform.h"
#include "support/cups_harness.h"
#include "support/printing_fixtures.h"
#include "utils/label_builder.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QPdfDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <qcorotask.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace zentill {
namespace {

using namespace std::chrono_literals;

// Must match the queue that the fixture adds to the harness and the name printed in the console
// lines checked below.
const QString kPrinter = QStringLiteral("Label_Printer");

// The real CUPS channel, counting what it is given; call number `failOn` (from 1) answers
// `failure` instead of reaching the spooler, since CUPS cannot be made to fail mid-batch.
class CountingChannel : public PrinterChannel {
public:
    // None never fails, even on call number failOn.
    enum class Failure { None, Error, Decline, Throw };
    // Calls are counted from 1, so the default failOn of 0 never matches and every call reaches
    // CUPS.
    CountingChannel(int failOn = 0, Failure failure = Failure::None)
        : m_cups(createPrinterChannel()), m_failOn(failOn), m_failure(failure) {}

    ChannelAnswer rasterPrint(const RasterPrintMessage& message) override {
        // The call is counted before any failure, so the failing call itself is included: with
        // failOn 2 the counter ends at 2.
        const int call = ++calls;
        if (call == m_failOn) {
            switch (m_failure) {
            case Failure::None:
                break;
            case Failure::Error:
                return ChannelAnswer::error("OFFLINE", "Printer is offline");
            case Failure::Decline:
                return ChannelAnswer::declined();
            case Failure::Throw:
                throw std::runtime_error("driver exploded");
            }
        }
        // Every other call goes to the real channel, so each one becomes a job at the capture
        // printer.
        return m_cups->rasterPrint(message);
    }
    std::vector<PrinterEntry> listPrinters() override { return m_cups->listPrinters(); }

    std::atomic<int> calls{0};

private:
    std::unique_ptr<PrinterChannel> m_cups;
    int m_failOn;
    Failure m_failure;
};

// Price and MRP are fixed; only the name, barcode and copies vary between tests.
LabelItem item(std::string name, std::optional<std::string> barcode, int copies = 1) {
    LabelItem label;
    label.name = std::move(name);
    label.price = 99;
    label.mrp = 129;
    label.barcode = std::move(barcode);
    label.copies = copies;
    return label;
}

// Every other label setting keeps its default.
LabelSettings labelSize(double widthMm, double heightMm) {
    LabelSettings settings;
    settings.widthMm = widthMm;
    settings.heightMm = heightMm;
    return settings;
}

// Wrapping the call in a coroutine lets QCoro::waitFor drive it to completion from a plain test
// function.
QCoro::Task<PrintResult> awaitLabels(std::vector<LabelItem> items, LabelSettings settings) {
    co_return co_await PrinterPlatform::printLabels(kPrinter, std::move(items), settings);
}

PrintResult printLabels(std::vector<LabelItem> items, LabelSettings settings = labelSize(50, 25)) {
    return QCoro::waitFor(awaitLabels(std::move(items), settings));
}

// Gives a failure's message, or "(no message)" when none was set, as extra text for failed
// assertions.
std::string describe(const PrintResult& result) {
    return result.success ? "success" : result.errorMessage.value_or(QStringLiteral("(no message)")).toStdString();
}

// Decodes from memory; bytes that are not a PNG give a null image, which the callers' checks then
// catch.
QImage decodePng(QByteArray bytes) {
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer, "png");
    return reader.read();
}

// What zbarimg reads in the PNG, "" when it finds no barcode.
QString scan(const QByteArray& png) {
    // The directory and the PNG written into it are removed when scan returns.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("label.png"));
    QFile file(path);
    // Failures give bracketed text that never equals a barcode value, so the comparison fails and
    // shows why.
    if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size()) return QStringLiteral("(unwritable)");
    file.close();
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), path});
    // A process still running after 30 s yields a marker string rather than partial output.
    if (!zbar.waitForFinished(30000)) return QStringLiteral("(zbarimg did not finish)");
    // Trimmed so that the trailing newline of the raw output does not spoil the comparison with
    // the expected value.
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

class LabelPrinting : public ::testing::Test {
protected:
    // A generous time limit so that only the hung-spooler test, which lowers it to 300 ms, ever
    // reaches it.
    void SetUp() override { PrinterPlatform::setChannelTimeout(30s); }
    // Channel threads are waited for and pending events delivered before the channel is cleared,
    // so the next test starts with no channel set and no work left over from this one.
    void TearDown() override {
        EXPECT_TRUE(PrinterPlatform::waitForChannelThreads(30s));
        QCoreApplication::processEvents();
        PrinterPlatform::setChannel(nullptr);
    }
    // Shared ownership lets the test read calls while the platform also holds the channel.
    std::shared_ptr<CountingChannel> useChannel(int failOn = 0,
                                                CountingChannel::Failure failure = CountingChannel::Failure::None) {
        auto channel = std::make_shared<CountingChannel>(failOn, failure);
        PrinterPlatform::setChannel(channel);
        return channel;
    }
    // On a shortfall this reports the CUPS error log and returns nothing, so the callers' size
    // assertions fail; otherwise it decodes every captured job, not just the expected number.
    std::vector<QImage> capturedImages(int expected) {
        std::vector<QImage> images;
        if (!m_capture.waitForJobs(expected)) {
            ADD_FAILURE() << "fewer than " << expected << " jobs arrived\n" << m_cups.errorLog().toStdString();
            return images;
        }
        for (const QByteArray& job : m_capture.jobs()) images.push_back(decodePng(job));
        return images;
    }

    // Declared before m_capture because members are built in declaration order and m_capture is a
    // reference into this harness.
    test::CupsHarness m_cups;
    test::CapturePrinter& m_capture = m_cups.addDriverPrinter(kPrinter);
};

// Every copy is a job of its own with the same pixels: the whole label, untrimmed, at 203 dpi.
TEST_F(LabelPrinting, CopiesArriveAsIdenticalWholeLabels) {
    auto channel = useChannel();
    // Only a name: everything below the first line is blank and must still be sent.
    LabelItem nameOnly = item("Tea 250 g", std::nullopt, 3);
    LabelSettings settings = labelSize(50, 25);
    settings.showPrice = false;

    test::ConsoleCapture console;
    const PrintResult result = printLabels({nameOnly}, settings);
    ASSERT_TRUE(result.success) << describe(result);
    // Three copies give three channel calls and, below, three separate jobs.
    EXPECT_EQ(channel->calls, 3);
    // Exactly one console line for the whole batch, with no line per copy.
    EXPECT_EQ(console.lines(),
              QStringList{QStringLiteral("[PrinterPlatform] printLabels → Label_Printer (50.0x25.0mm, 1 item(s))")});

    const auto images = capturedImages(3);
    ASSERT_EQ(images.size(), 3u);
    // Both sides are converted to RGB32 so that pixel formats cannot make equal pictures compare
    // unequal.
    const QImage label = LabelBuilder::buildSync(nameOnly, settings).convertToFormat(QImage::Format_RGB32);
    for (const QImage& image : images) {
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(400, 200));  // 399.6 × 199.8 rounded: no rows removed
        // 203 dpi divided by 0.0254 m per inch is about 7992 dots per metre.
        EXPECT_EQ(image.dotsPerMeterX(), 7992);
        EXPECT_EQ(image.convertToFormat(QImage::Format_RGB32), images.front().convertToFormat(QImage::Format_RGB32));
    }
    // The page is as large as the image to a fraction of a pixel: unsmoothed, every pixel survives.
    EXPECT_EQ(images.front().convertToFormat(QImage::Format_RGB32), label);
    // With print-scaling set to none, CUPS must not fit or resize the page.
    EXPECT_EQ(m_cups.lastJobAttribute(kPrinter, QStringLiteral("print-scaling")), QStringLiteral("none"));
}

TEST_F(LabelPrinting, CopiesAreHeldBetweenOneAndNinetyNine) {
    struct Case {
        int copies;
        int jobs;
    };
    // Copies are clamped: 0 and -2 each send one job, and 250 sends 99.
    for (const Case c : {Case{0, 1}, Case{-2, 1}, Case{250, 99}}) {
        SCOPED_TRACE(c.copies);
        // The capture is cleared per case so that job counts cover only this case.
        m_capture.clear();
        auto channel = useChannel();
        const PrintResult result = printLabels({item("Rice", "8901234567890", c.copies)});
        ASSERT_TRUE(result.success) << describe(result);
        EXPECT_EQ(channel->calls, c.jobs);
        // The long wait is for the 99-job case.
        EXPECT_TRUE(m_capture.waitForJobs(c.jobs, 120s)) << m_capture.jobCount();
        EXPECT_EQ(m_capture.jobCount(), c.jobs);
    }
}

// The first failure ends the batch: copies and items after it are never sent.
TEST_F(LabelPrinting, FirstFailureEndsTheBatch) {
    struct Case {
        CountingChannel::Failure failure;
        const char* message;
        const char* line;  // nullptr: no console line beyond printLabels'
    };
    for (const Case c :
         {Case{CountingChannel::Failure::Error, "OFFLINE: Printer is offline",
               "[PrinterPlatform] label rasterPrint error: OFFLINE — Printer is offline"},
          Case{CountingChannel::Failure::Decline, "rasterPrint returned false", nullptr},
          Case{CountingChannel::Failure::Throw, "driver exploded",
               "[PrinterPlatform] _windowsExactRasterPrint error: driver exploded"}}) {
        SCOPED_TRACE(c.message);
        m_capture.clear();
        // With failOn 2 the first copy of the first item is sent, and its second copy is the one
        // that fails.
        auto channel = useChannel(2, c.failure);
        const LabelItem first = item("Soap", "4006381333931", 3);
        const LabelItem second = item("Comb", "1234567890128", 2);

        test::ConsoleCapture console;
        const PrintResult result = printLabels({first, second});
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.errorMessage, QString::fromUtf8(c.message));
        EXPECT_EQ(channel->calls, 2);  // the first copy, then the failing second: nothing after it

        QStringList expectedLines{QStringLiteral("[PrinterPlatform] printLabels → Label_Printer (50.0x25.0mm, 2 item(s))")};
        // A decline carries no extra console line, only the message "rasterPrint returned false".
        if (c.line) expectedLines << QString::fromUtf8(c.line);
        EXPECT_EQ(console.lines(), expectedLines);

        ASSERT_TRUE(m_capture.waitForJobs(1)) << m_cups.errorLog().toStdString();
        EXPECT_EQ(m_capture.jobCount(), 1);
        // Scanning the only job proves it is the first item's copy, not the second item's.
        EXPECT_EQ(scan(m_capture.jobs().at(0)), QStringLiteral("4006381333931"));
    }
}

TEST_F(LabelPrinting, EmptyListSendsNothing) {
    auto channel = useChannel();
    test::ConsoleCapture console;
    // Even with nothing to print, the batch line is logged, with the width shown to one decimal.
    const PrintResult result = printLabels({}, labelSize(37.6, 25));
    EXPECT_TRUE(result.success) << describe(result);
    EXPECT_EQ(channel->calls, 0);
    EXPECT_EQ(console.lines(),
              QStringList{QStringLiteral("[PrinterPlatform] printLabels → Label_Printer (37.6x25.0mm, 0 item(s))")});
}

// What reaches the printer is what a scanner must read: Code 128 set C digits, set B text and
// a value that switches between them, on the two common label widths.
TEST_F(LabelPrinting, BarcodesInThePrintedRasterScan) {
    auto channel = useChannel();
    const std::vector<QString> values = {QStringLiteral("12345678"), QStringLiteral("Tea-Pack b"),
                                         QStringLiteral("SKU-0012345678")};
    std::vector<LabelItem> items;
    for (const QString& value : values) items.push_back(item("Item", value.toStdString()));

    int expectedJobs = 0;
    // 50 mm at 203 dpi is 399.6 pixels, which rounds to 400; 38 mm is 303.7, which rounds to 304.
    for (const double widthMm : {50.0, 38.0}) {
        SCOPED_TRACE(widthMm);
        const PrintResult result = printLabels(items, labelSize(widthMm, 25));
        ASSERT_TRUE(result.success) << describe(result);
        // The capture is not cleared between widths, so the expected count grows by three per
        // width.
        expectedJobs += static_cast<int>(values.size());
        ASSERT_TRUE(m_capture.waitForJobs(expectedJobs)) << m_cups.errorLog().toStdString();
        const auto jobs = m_capture.jobs();
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The last three jobs are this width's, in the order the items were given.
            const QByteArray& job = jobs.at(jobs.size() - values.size() + i);
            EXPECT_EQ(decodePng(job).width(), widthMm == 50.0 ? 400 : 304);
            EXPECT_EQ(scan(job), values[i]);
        }
    }
}

TEST_F(LabelPrinting, RenderingFailureIsAnsweredAndSendsNothing) {
    auto channel = useChannel();
    test::ConsoleCapture console;
    // 0.01 mm is less than a pixel: there is nothing to draw.
    const PrintResult result = printLabels({item("Tiny", "123")}, labelSize(0.01, 25));
    EXPECT_FALSE(result.success);
    ASSERT_TRUE(result.errorMessage.has_value());
    EXPECT_FALSE(result.errorMessage->isEmpty());
    // Rendering fails before any channel call, so nothing reaches the spooler.
    EXPECT_EQ(channel->calls, 0);
    EXPECT_EQ(console.lines(),
              (QStringList{QStringLiteral("[PrinterPlatform] printLabels → Label_Printer (0.01x25.0mm, 1 item(s))"),
                           QStringLiteral("[PrinterPlatform] _windowsLabelPrint error: ") + *result.errorMessage}));
}

// A spooler that never answers ends the label in the time limit, like a receipt.
TEST_F(LabelPrinting, HungSpoolerEndsInTheTimeLimit) {
    auto channel = useChannel();
    // Lowered after SetUp's 30 s so that the paused spooler exceeds the limit quickly.
    PrinterPlatform::setChannelTimeout(300ms);
    m_cups.pause();
    test::ConsoleCapture console;
    const PrintResult result = printLabels({item("Oil", "5012345678900", 2)});
    // Resumed straight after the call and before any check, so no assertion can leave the harness
    // paused.
    m_cups.resume();
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.errorMessage.value_or(QString()).contains(QStringLiteral("timed out"))) << describe(result);
    // The first of the two copies times out and ends the batch, so the second is never attempted.
    EXPECT_EQ(channel->calls, 1);
    EXPECT_TRUE(console.contains(QStringLiteral("[PrinterPlatform] _windowsExactRasterPrint error: ") +
                                 result.errorMessage.value_or(QString())))
        << console.lines().join('\n').toStdString();
}

// The label page: exactly the label's size in points, the image over all of it.
TEST(LabelPdf, PageHasTheLabelsExactSize) {
    struct Case {
        double widthMm, heightMm, widthPt, heightPt;
    };
    // Points are mm × 72 / 25.4: 50 mm gives 141.73 and 25 mm gives 70.87; the third case swaps
    // the sides to show that width and height are kept apart.
    for (const Case c : {Case{50, 25, 141.73, 70.87}, Case{38, 25, 107.72, 70.87}, Case{25, 50, 70.87, 141.73}}) {
        SCOPED_TRACE(c.widthMm);
        const LabelSettings settings = labelSize(c.widthMm, c.heightMm);
        const QByteArray png = LabelBuilder::encodePng(LabelBuilder::buildSync(item("Salt", "42"), settings));
        QByteArray pdf = PrinterPlatform::labelPdf(png, c.widthMm, c.heightMm);
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::ReadOnly);
        QPdfDocument document;
        document.load(&buffer);
        ASSERT_EQ(document.status(), QPdfDocument::Status::Ready);
        ASSERT_EQ(document.pageCount(), 1);
        EXPECT_NEAR(document.pagePointSize(0).width(), c.widthPt, 0.01);
        EXPECT_NEAR(document.pagePointSize(0).height(), c.heightPt, 0.01);
    }
}

// Bytes that are not a PNG, a zero width and a NaN height must each throw rather than yield a PDF.
TEST(LabelPdf, UnreadableImageOrEmptyPageThrows) {
    EXPECT_THROW(PrinterPlatform::labelPdf(QByteArray("not a png"), 50, 25), std::runtime_error);
    const QByteArray png = LabelBuilder::encodePng(LabelBuilder::buildSync(item("Salt", "42"), labelSize(50, 25)));
    EXPECT_THROW(PrinterPlatform::labelPdf(png, 0, 25), std::runtime_error);
    EXPECT_THROW(PrinterPlatform::labelPdf(png, 50, std::nan("")), std::runtime_error);
}

}  // namespace
}  // namespace zentill

// Receipt raster printing and printer listing against a private cupsd with capture printers.

#include "platform/printer_platform.h"
#include "support/cups_harness.h"
#include "support/escpos_decoder.h"
#include "support/printer_platform_access.h"
#include "support/printing_fixtures.h"

#include <QBuffer>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTimer>
#include <qcorotask.h>

#include <gtest/gtest.h>

namespace zentill {
namespace {

using namespace std::chrono_literals;

// An 80 mm × 100 mm receipt page inked from 10 to 20 mm down: 639 × 799 at 203 dpi (640 × 798
// here, as QPdfWriter rounds the page to whole points), whose lowest inked row is about 160
// (20 mm), so about 190 rows are sent.
QByteArray receiptPdf() {
    // The ink spans 10 to 70 mm across, centred on the 40 mm midline, which is about pixel 320. At
    // 203 dpi its top and bottom edges fall near rows 80 and 160, so row 150 is inked and row 20
    // is blank margin.
    return test::makePdf(QSizeF(80, 100), {QRectF(10, 10, 60, 10)});
}

// QCoro::waitFor spins an event loop until the task ends, so timers and queued signals still run
// during the call, which the hung-spooler test counts on.
PrintResult print(const QString& printer, const QByteArray& pdf) {
    return QCoro::waitFor(PrinterPlatformTestAccess::windowsRasterPrint(printer, pdf));
}

// The image the channel should have been sent: page 0 trimmed and composited onto white.
QImage expectedOpaqueImage(const QByteArray& pdf) {
    // The expected image is built the way the print path builds it: rasterize, measure the content
    // height, convert only those rows, then copy().
    const QImage rgba = PrinterPlatform::rasterizeFirstPage(pdf);
    const std::span<const std::uint8_t> bytes(rgba.constBits(), static_cast<std::size_t>(rgba.sizeInBytes()));
    const int rows = PrinterPlatform::findContentHeight(bytes, rgba.width(), rgba.height());
    const auto bgra = PrinterPlatform::rgbaToBgra(bytes, rgba.width(), rows);
    // The QImage only wraps bgra's buffer, which is destroyed at return, so copy() makes an image
    // that owns its pixels. The stride width × 4 is correct because each pixel takes 4 bytes.
    return QImage(bgra.data(), rgba.width(), rows, rgba.width() * 4, QImage::Format_RGB32).copy();
}

// A fresh channel and a 30 s limit are set for each test. m_cups lives from before SetUp until
// after TearDown.
class PrinterPlatformCups : public ::testing::Test {
protected:
    void SetUp() override {
        PrinterPlatform::setChannel(createPrinterChannel());
        PrinterPlatform::setChannelTimeout(30s);
    }
    void TearDown() override {
        // A test may leave cupsd paused. Resuming it first lets channel threads blocked on it
        // finish, so the wait below can succeed before the harness shuts down.
        m_cups.resume();
        EXPECT_TRUE(PrinterPlatform::waitForChannelThreads(30s));
        // Restores the limit lowered by HungSpoolerEndsInTheTimeLimit, because the channel setting
        // outlives the test.
        PrinterPlatform::setChannelTimeout(30s);
    }

    test::CupsHarness m_cups;
};

TEST_F(PrinterPlatformCups, DriverQueueGetsTheTrimmedImageAsA203DpiPng) {
    auto& capture = m_cups.addDriverPrinter(QStringLiteral("Office_Printer"));
    const QByteArray pdf = receiptPdf();

    // Capture starts before printing so that the log lines checked at the end are recorded.
    test::ConsoleCapture console;
    const PrintResult result = print(QStringLiteral("Office_Printer"), pdf);
    ASSERT_TRUE(result.success) << result.errorMessage.value_or(QString()).toStdString();
    ASSERT_TRUE(capture.waitForJobs(1)) << m_cups.errorLog().toStdString();

    QByteArray job = capture.jobs().at(0);
    QBuffer buffer(&job);
    QImageReader reader(&buffer, "png");
    const QImage png = reader.read();
    ASSERT_FALSE(png.isNull()) << "not a PNG: " << job.left(16).toHex().toStdString();
    // 639 and 640 are the two widths the receipt page can round to (see receiptPdf).
    EXPECT_TRUE(png.width() == 639 || png.width() == 640) << png.width();
    // The content height is about 160 rows plus the bottom margin kept after the ink. The range
    // 185 to 195 allows for rounding.
    EXPECT_GE(png.height(), 185);
    EXPECT_LE(png.height(), 195);
    EXPECT_EQ(png.dotsPerMeterX(), 7992);  // 203 dpi
    EXPECT_EQ(png.dotsPerMeterY(), 7992);
    EXPECT_EQ(m_cups.lastJobAttribute(QStringLiteral("Office_Printer"), QStringLiteral("print-scaling")),
              QStringLiteral("none"));
    EXPECT_EQ(png.pixelColor(320, 150), QColor(Qt::black));  // the ink
    EXPECT_EQ(png.pixelColor(320, 20), QColor(Qt::white));   // the margin above it, kept
    // The decoded PNG may come back in a different pixel format, so it is converted to RGB32
    // before the exact comparison.
    EXPECT_EQ(png.convertToFormat(QImage::Format_RGB32), expectedOpaqueImage(pdf));

    const QImage raster = PrinterPlatform::rasterizeFirstPage(pdf);
    EXPECT_TRUE(raster.height() == 798 || raster.height() == 799) << raster.height();
    const QStringList lines = console.lines();
    // The log reports the full raster size, while the PNG carries only the trimmed height logged
    // on the next line.
    EXPECT_TRUE(lines.contains(QStringLiteral("[PrinterPlatform] Raster: %1×%2px").arg(raster.width()).arg(raster.height()))) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("[PrinterPlatform] Content height: %1 px").arg(png.height())));
    EXPECT_TRUE(lines.contains(QStringLiteral("[PrinterPlatform] Sending rasterPrint to \"Office_Printer\"…")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[PrinterPlatform] rasterPrint succeeded ✓")));
}

TEST_F(PrinterPlatformCups, RawQueueGetsEscPosBandsOfTheCentreCroppedImage) {
    struct Case {
        double paperMm;
        int head;
    };
    // Paper width in mm and head width in dots for each roll. Each case uses its own queue, so
    // every capture holds exactly one job.
    for (const Case c : {Case{80, 576}, Case{58, 384}}) {
        SCOPED_TRACE(c.paperMm);
        const QString name = QStringLiteral("Receipt%1").arg(static_cast<int>(c.paperMm));
        auto& capture = m_cups.addRawPrinter(name);
        // Ink right up to both edges of the paper: what falls outside the head is cut off evenly.
        const QByteArray pdf = test::makePdf(QSizeF(c.paperMm, 400), {QRectF(0, 5, c.paperMm, 3), QRectF(20, 300, 10, 5)});

        const PrintResult result = print(name, pdf);
        ASSERT_TRUE(result.success) << result.errorMessage.value_or(QString()).toStdString();
        ASSERT_TRUE(capture.waitForJobs(1)) << m_cups.errorLog().toStdString();

        const auto document = test::decodeEscPos(capture.jobs().at(0));
        EXPECT_TRUE(document.startsWithReset);
        EXPECT_TRUE(document.endsWithCut);
        EXPECT_GT(document.bands, 1);  // 2400+ rows cannot go in one command
        EXPECT_LE(document.largestBandRows, 2303);
        // The expected dots are derived from the same trimmed opaque image, centre-cropped to the
        // head width.
        const QImage expected = test::expectedEscPosDots(expectedOpaqueImage(pdf), c.head);
        ASSERT_EQ(document.image.size(), expected.size());
        EXPECT_EQ(document.image, expected);
        // Row 50 lies inside the bar drawn from 5 to 8 mm (about rows 40 to 64). Both ends of that
        // row being black shows the crop removed equal amounts from each side.
        EXPECT_EQ(document.image.pixel(0, 50), qRgb(0, 0, 0));           // the full-width bar reaches the head's edge
        EXPECT_EQ(document.image.pixel(c.head - 1, 50), qRgb(0, 0, 0));
    }
}

TEST_F(PrinterPlatformCups, UnknownPrinterIsNotFound) {
    m_cups.addRawPrinter(QStringLiteral("Receipt"));
    const PrintResult result = print(QStringLiteral("Nope"), receiptPdf());
    EXPECT_FALSE(result.success);
    // An unknown queue yields a NOT_FOUND code followed by the requested name.
    EXPECT_EQ(result.errorMessage, QStringLiteral("NOT_FOUND: No such printer: Nope"));
}

TEST_F(PrinterPlatformCups, QueueRefusingJobsIsASpoolerError) {
    auto& capture = m_cups.addRawPrinter(QStringLiteral("Receipt"));
    m_cups.setAccepting(QStringLiteral("Receipt"), false);
    const PrintResult result = print(QStringLiteral("Receipt"), receiptPdf());
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.errorMessage.value_or(QString()).startsWith(QStringLiteral("SPOOLER: ")))
        << result.errorMessage.value_or(QString()).toStdString();
    // The refusal comes from the spooler, so no job reaches the capture.
    EXPECT_EQ(capture.jobCount(), 0);
}

TEST_F(PrinterPlatformCups, ListsEveryQueueWithTheDefault) {
    m_cups.addRawPrinter(QStringLiteral("Receipt"));
    m_cups.addDriverPrinter(QStringLiteral("Office_Printer"));
    m_cups.addRawPrinter(QStringLiteral("Stopped"));
    m_cups.setAccepting(QStringLiteral("Stopped"), false);
    m_cups.setDefault(QStringLiteral("Office_Printer"));

    // A stopped queue is still listed but marked unavailable, and only the queue set as default
    // has isDefault.
    const auto entries = QCoro::waitFor(PrinterPlatform::listPrinters());
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.isDefault, entry.name == "Office_Printer");
        EXPECT_EQ(entry.available, entry.name != "Stopped");
    }

    // Capture starts after listPrinters, so the "Found 3 printers" line must come from getDevices.
    test::ConsoleCapture console;
    const QList<PrinterDevice> devices = QCoro::waitFor(PrinterPlatform::getDevices());
    QStringList names;
    for (const auto& device : devices) {
        EXPECT_EQ(device.displayName, device.name);
        names << device.name;
    }
    // Sorted first because the spooler's order is not part of the contract.
    names.sort();
    EXPECT_EQ(names, (QStringList{"Office_Printer", "Receipt", "Stopped"}));
    EXPECT_TRUE(console.contains(QStringLiteral("[PrinterPlatform] Found 3 printers"))) << console.lines().join('\n').toStdString();
}

// A spooler that accepts connections but never answers must not freeze the program: the call
// ends in the time limit while the event loop keeps running, and the late answer is dropped.
TEST_F(PrinterPlatformCups, HungSpoolerEndsInTheTimeLimit) {
    auto& capture = m_cups.addRawPrinter(QStringLiteral("Receipt"));
    // The harness stays paused for well over 300 ms, so the print must fail with the channel
    // timeout.
    PrinterPlatform::setChannelTimeout(300ms);
    m_cups.pause();

    int ticks = 0;
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, &heartbeat, [&ticks] { ++ticks; });
    // At 10 ms per tick, a blocked event loop would leave ticks near zero across the 300 ms wait.
    // Over 5 ticks shows the loop kept running.
    heartbeat.start(10ms);

    const PrintResult result = print(QStringLiteral("Receipt"), receiptPdf());
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.errorMessage.value_or(QString()).contains(QStringLiteral("timed out")))
        << result.errorMessage.value_or(QString()).toStdString();
    EXPECT_GT(ticks, 5);

    // While the spooler is still paused, the listing gives up and comes back empty.
    const auto entries = QCoro::waitFor(PrinterPlatform::getDevices());
    EXPECT_TRUE(entries.isEmpty());

    // Once the spooler wakes up the abandoned call finishes; its answer reaches nobody.
    m_cups.resume();
    EXPECT_TRUE(PrinterPlatform::waitForChannelThreads(30s));
    // The abandoned print still reaches the queue once cupsd resumes.
    EXPECT_TRUE(capture.waitForJobs(1));
    // Delivers any late queued answer while the test's objects still exist, so dropping it is
    // exercised here.
    QCoreApplication::processEvents();
}

// No scheduler at all: the listing is empty and a print is refused at once with a code.
TEST(PrinterPlatformNoSpooler, ListsNothingAndRefusesPrints) {
    QTemporaryDir nowhere;
    // Points CUPS_SERVER at a socket path in an empty temporary directory, so nothing listens
    // there. The channel is recreated afterwards, with the variable already set.
    const QByteArray previous = qgetenv("CUPS_SERVER");
    qputenv("CUPS_SERVER", QFile::encodeName(nowhere.path() + "/cups.sock"));
    PrinterPlatform::setChannel(createPrinterChannel());

    EXPECT_TRUE(QCoro::waitFor(PrinterPlatform::getDevices()).isEmpty());
    const PrintResult result = print(QStringLiteral("Receipt"), receiptPdf());
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.errorMessage.value_or(QString()).startsWith(QStringLiteral("SPOOLER: ")))
        << result.errorMessage.value_or(QString()).toStdString();

    // qgetenv returns empty for an unset variable, so an empty previous value is restored by
    // unsetting it.
    if (previous.isEmpty()) {
        qunsetenv("CUPS_SERVER");
    } else {
        qputenv("CUPS_SERVER", previous);
    }
}

}  // namespace
}  // namespace zentill

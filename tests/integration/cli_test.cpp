// zentill-cli end to end: the real executable, real files and a private cupsd with capture
// printers.

#include "support/cups_harness.h"
#include "support/escpos_decoder.h"
#include "support/receipt_pdf_tools.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace zentill::test {
namespace {

// The result of one run: the exit code, or -1 when the process did not exit normally; stdout; and
// stderr split into non-empty lines.
struct CliRun {
    int exitCode = -1;
    QString out;
    QStringList errLines;
};

class CliTest : public ::testing::Test {
protected:
    // Three queues on the private CUPS server: two with a driver and one raw. Counter58 is the
    // default, so printers must mark it.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_receipt = &m_cups.addDriverPrinter(QStringLiteral("Receipt80"));
        m_raw = &m_cups.addRawPrinter(QStringLiteral("Counter58"));
        m_labels = &m_cups.addDriverPrinter(QStringLiteral("Labels"));
        m_cups.setDefault(QStringLiteral("Counter58"));
    }

    // Runs the tool with a data folder of its own, so the stored settings are the defaults.
    CliRun cli(const QStringList& arguments) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // APPDATA inside the temporary folder gives each run fresh settings, and CUPS_SERVER
        // points the tool at the harness socket instead of the system scheduler.
        environment.insert(QStringLiteral("APPDATA"), m_dir.filePath(QStringLiteral("appdata")));
        environment.insert(QStringLiteral("CUPS_SERVER"), m_cups.serverSocket());
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(m_dir.path());
        process.start(QStringLiteral(ZENTILL_CLI_PATH), arguments);
        // A run that takes longer than 60 s is a test failure, but whatever output was read is
        // still returned.
        EXPECT_TRUE(process.waitForFinished(60000));
        CliRun run;
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        // Splits on "\n" and drops empty pieces, so a trailing newline adds no line.
        for (const QString& line : QString::fromUtf8(process.readAllStandardError()).split('\n')) {
            if (!line.isEmpty()) run.errLines << line;
        }
        return run;
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    // The fixtures folder comes from a compile-time definition.
    static QString fixture(const char* name) { return QStringLiteral(ZENTILL_FIXTURES_DIR "/") + QLatin1String(name); }

    void writeText(const QString& name, const QByteArray& text) {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    QTemporaryDir m_dir;
    CupsHarness m_cups;
    CapturePrinter* m_receipt = nullptr;
    CapturePrinter* m_raw = nullptr;
    CapturePrinter* m_labels = nullptr;
};

TEST_F(CliTest, ReceiptMakesPdfImageAndPrintedJobAlike) {
    const CliRun run = cli({"receipt", "--data", fixture("print_data/invoice_basic.json"), "--type", "invoice",
                            "--pdf", "r.pdf", "--png", "r.png", "--printer", "Receipt80"});
    ASSERT_EQ(run.exitCode, 0) << run.errLines.join('\n').toStdString();
    EXPECT_TRUE(run.errLines.isEmpty()) << run.errLines.join('\n').toStdString();

    QFile pdf(path("r.pdf"));
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    // Text lines recovered from the PDF, each compared as a whole line.
    const QStringList lines = ReceiptPdf(pdf.readAll()).lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("INVOICE")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Thank you for your business!")));

    // The image is the one the printer gets: trimmed, 203 dpi, opaque.
    const QImage image(path("r.png"));
    ASSERT_FALSE(image.isNull());
    // 639 dots is about 80 mm at 203 dpi; one dot of rounding is allowed.
    EXPECT_NEAR(image.width(), 639, 1);
    EXPECT_LT(image.height(), 4795);
    EXPECT_FALSE(image.hasAlphaChannel());
    // Dots per metre times 0.0254 metres per inch gives dots per inch.
    EXPECT_EQ(qRound(image.dotsPerMeterX() * 0.0254), 203);

    ASSERT_TRUE(m_receipt->waitForJobs(1));
    const QImage printed = QImage::fromData(m_receipt->jobs().at(0), "PNG");
    ASSERT_FALSE(printed.isNull());
    // Both images are converted to RGB32 so that pixels are compared, not the stored format.
    EXPECT_EQ(printed.convertToFormat(QImage::Format_RGB32), image.convertToFormat(QImage::Format_RGB32));
}

TEST_F(CliTest, TestReceiptOnARawQueueArrivesAsEscPos) {
    const CliRun run = cli({"test-receipt", "--store", "Café Madras", "--width", "58", "--png", "t.png",
                            "--printer", "Counter58"});
    ASSERT_EQ(run.exitCode, 0) << run.errLines.join('\n').toStdString();
    ASSERT_TRUE(m_raw->waitForJobs(1));
    const EscPosDocument document = decodeEscPos(m_raw->jobs().at(0));
    EXPECT_TRUE(document.startsWithReset);
    EXPECT_TRUE(document.endsWithCut);
    // The raster sent to the raw queue must match, at 384 dots wide, the PNG saved by the same
    // run.
    EXPECT_EQ(document.image, expectedEscPosDots(QImage(path("t.png")), 384));
}

TEST_F(CliTest, PrintersListsEveryQueueAndMarksTheDefault) {
    const CliRun run = cli({"printers"});
    ASSERT_EQ(run.exitCode, 0);
    // Sorted before comparing, so the order in which the tool lists queues does not matter.
    QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    lines.sort();
    EXPECT_EQ(lines, (QStringList{"Counter58  (default)", "Labels", "Receipt80"}));
}

TEST_F(CliTest, LabelRequestBecomesImagesAndCopies) {
    // Two copies of the first item and one of the second: two images but three printed jobs.
    writeText("labels.json", R"({"items":[
        {"name":"Basmati Rice 1kg","price":120,"mrp":150,"barcode":"8901234567890","sku":"RICE-1","copies":2},
        {"name":"Tata Salt","price":28,"barcode":"SALT-01","copies":1}],
        "settings":{"show_sku":true}})");
    const CliRun run = cli({"label", "--request", "labels.json", "--png-dir", "out", "--printer", "Labels"});
    ASSERT_EQ(run.exitCode, 0) << run.errLines.join('\n').toStdString();

    // Stored label size: 50 x 25 mm at 8 px/mm.
    for (const char* name : {"out/label-1.png", "out/label-2.png"}) {
        const QImage label(path(QLatin1String(name)));
        ASSERT_FALSE(label.isNull()) << name;
        EXPECT_EQ(label.size(), QSize(400, 200)) << name;
    }
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {"--raw", "-q", path("out/label-2.png")});
    ASSERT_TRUE(zbar.waitForFinished(30000));
    // The second image carries the second item's barcode, so the images are one per item while
    // copies only multiply the printed jobs.
    EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), QStringLiteral("SALT-01"));

    ASSERT_TRUE(m_labels->waitForJobs(3));
    EXPECT_EQ(m_labels->jobCount(), 3);
}

// Bad input: one clear line, a failing exit, and nothing written or printed.
TEST_F(CliTest, BadInputGivesOneLineAndTouchesNothing) {
    // Files for the malformed-input cases; missing.json is never written.
    writeText("items_not_array.json", R"({"items":{"name":"x"}})");
    writeText("not_json.json", "<html>");
    writeText("labels_empty.json", R"({"items":[]})");
    writeText("labels_bad.json", R"({"items":"x"})");

    struct Case {
        QStringList arguments;
        QString line;  // the whole line, or its start when it ends with "…"
    };
    const std::vector<Case> cases = {
        {{"receipt", "--data", "missing.json", "--png", "x.png"}, "Cannot read missing.json: …"},
        {{"receipt", "--data", "items_not_array.json", "--png", "x.png"}, "Print failed — malformed response: …"},
        {{"receipt", "--data", "not_json.json", "--png", "x.png"},
         "Print failed — malformed response: the print data is not a JSON object"},
        {{"receipt", "--data", fixture("print_data/order_minimal.json"), "--printer", "NoSuchQueue"},
         "Print failed — NOT_FOUND: …"},
        {{"receipt", "--data", fixture("print_data/order_minimal.json"), "--width", "wide", "--png", "x.png"},
         "--width needs a whole number of millimetres, not \"wide\""},
        {{"label", "--request", "labels_empty.json", "--png-dir", "x"}, "Nothing selected to print."},
        {{"label", "--request", "labels_bad.json", "--png-dir", "x"}, "Malformed label data: …"},
        {{"frobnicate"}, "Unknown command \"frobnicate\""},
    };
    for (const Case& c : cases) {
        const CliRun run = cli(c.arguments);
        const std::string label = c.arguments.join(' ').toStdString();
        EXPECT_NE(run.exitCode, 0) << label;
        ASSERT_FALSE(run.errLines.isEmpty()) << label;
        if (c.line.endsWith(QStringLiteral("…"))) {
            // chopped(1) drops the ellipsis, leaving a prefix to match.
            EXPECT_TRUE(run.errLines.first().startsWith(c.line.chopped(1))) << label << ": " << run.errLines.first().toStdString();
        } else {
            EXPECT_EQ(run.errLines.first(), c.line) << label;
        }
        // The unknown command is exempt from the one-line rule; only its first line is checked.
        if (c.arguments.first() != QLatin1String("frobnicate")) {
            EXPECT_EQ(run.errLines.size(), 1) << label;
        }
        // Checked after every case, so no case may leave behind the output file or folder.
        EXPECT_FALSE(QFile::exists(path("x.png"))) << label;
        EXPECT_FALSE(QDir(path("x")).exists()) << label;
    }
    // No job reached any of the three queues in any case.
    EXPECT_EQ(m_receipt->jobCount() + m_raw->jobCount() + m_labels->jobCount(), 0);
}

}  // namespace
}  // namespace zentill::test

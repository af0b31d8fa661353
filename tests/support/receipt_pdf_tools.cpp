/*
 * Wraps poppler's command-line tools to read PDF bytes as an outside reader would. The constructor
 * stores the bytes in a temporary file, each query runs one tool on that path and returns its
 * stdout, and the destructor deletes the file. A tool that fails is recorded as a non-fatal test
 * failure and gives empty output, so the test goes on and fails on its own assertions.
 */
#include "support/receipt_pdf_tools.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

namespace zentill::test {

ReceiptPdf::ReceiptPdf(const QByteArray& pdf) {
    QTemporaryFile file(QDir::tempPath() + "/receipt-XXXXXX.pdf");
    // The file is kept after the QTemporaryFile object goes, so the tools can open it by name; the
    // destructor removes it.
    file.setAutoRemove(false);
    if (!file.open())
        ADD_FAILURE() << "cannot create a temporary PDF file";
    file.write(pdf);
    // The file closes when it leaves scope here, flushing the bytes before any tool runs.
    m_path = file.fileName();
}

ReceiptPdf::~ReceiptPdf() { QFile::remove(m_path); }

QString ReceiptPdf::run(const QString& program, QStringList arguments) const {
    QProcess process;
    process.start(program, arguments);
    // Running past 30 seconds, crashing or exiting non-zero all count as failure.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " failed: " << process.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

QString ReceiptPdf::layoutText() const { return run("pdftotext", {"-layout", "-enc", "UTF-8", m_path, "-"}); }

QStringList ReceiptPdf::lines() const {
    QStringList result;
    for (const QString& line : layoutText().split('\n')) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            result << trimmed;
    }
    return result;
}

QString ReceiptPdf::fonts() const { return run("pdffonts", {m_path}); }

QString ReceiptPdf::info() const { return run("pdfinfo", {"-box", m_path}); }

std::vector<PdfWord> ReceiptPdf::words() const {
    std::vector<PdfWord> result;
    // With -bbox, pdftotext writes an HTML page in which each word element carries its box in
    // xMin, yMin, xMax and yMax attributes.
    QXmlStreamReader xml(run("pdftotext", {"-bbox", "-enc", "UTF-8", m_path, "-"}));
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("word")) {
            const auto attributes = xml.attributes();
            PdfWord word;
            word.xMin = attributes.value("xMin").toDouble();
            word.yMin = attributes.value("yMin").toDouble();
            word.xMax = attributes.value("xMax").toDouble();
            word.yMax = attributes.value("yMax").toDouble();
            word.text = xml.readElementText();
            result.push_back(word);
        }
    }
    return result;
}

PdfWord ReceiptPdf::word(const QString& text) const {
    for (const PdfWord& w : words())
        if (w.text == text)
            return w;
    // Returns a default word so that the test can go on and report further failures.
    ADD_FAILURE() << "no word " << text.toStdString() << " in the PDF";
    return {};
}

}  // namespace zentill::test

#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace zentill::test {

// One word of a PDF page as poppler sees it, in points from the page's top left.
struct PdfWord {
    QString text;
    double xMin, yMin, xMax, yMax;
    double centreY() const { return (yMin + yMax) / 2; }
};

// Inspects PDF bytes with poppler-utils, the way a reader other than our own code sees them.
class ReceiptPdf {
public:
    explicit ReceiptPdf(const QByteArray& pdf);
    ~ReceiptPdf();

    QString layoutText() const;         // pdftotext -layout
    QStringList lines() const;          // layoutText, each line trimmed, blank lines dropped
    QString fonts() const;              // pdffonts
    QString info() const;               // pdfinfo -box
    std::vector<PdfWord> words() const; // pdftotext -bbox
    // The first word equal to text; fails the calling test when there is none.
    PdfWord word(const QString& text) const;

private:
    QString run(const QString& program, QStringList arguments) const;
    QString m_path;
};

}  // namespace zentill::test

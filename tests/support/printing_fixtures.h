#pragma once

#include <QByteArray>
#include <QRectF>
#include <QSizeF>
#include <QStringList>

#include <vector>

namespace zentill::test {

// A one-page PDF of `pageMm` with black rectangles (in millimetres from the top left).
QByteArray makePdf(QSizeF pageMm, const std::vector<QRectF>& blackRectsMm);

// Collects the console lines written while it lives.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    QStringList lines() const;
    bool contains(const QString& line) const { return lines().contains(line); }
};

}  // namespace zentill::test

/*
 * Test helpers for printing. makePdf draws black rectangles onto a one-page PDF held in memory.
 * ConsoleCapture installs a Qt message handler that copies each message into a list and passes it
 * on to the handler it replaced. The list and the previous handler are file-level globals behind
 * one mutex, so one capture owns them at a time.
 */
#include "support/printing_fixtures.h"

#include <QBuffer>
#include <QMutex>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

namespace zentill::test {

QByteArray makePdf(QSizeF pageMm, const std::vector<QRectF>& blackRectsMm) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(pageMm, QPageSize::Millimeter));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        writer.setResolution(254);  // 10 device units per millimetre
        QPainter painter(&writer);
        for (const QRectF& mm : blackRectsMm) {
            // A rectangle at 5 mm, 5 mm, 10 mm wide and 2 mm high becomes 50, 50, 100, 20 device
            // units.
            painter.fillRect(QRectF(mm.x() * 10, mm.y() * 10, mm.width() * 10, mm.height() * 10), Qt::black);
        }
    }
    return bytes;
}

namespace {
QMutex consoleMutex;
QStringList* consoleLines = nullptr;
QtMessageHandler previousHandler = nullptr;

void collect(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
        QMutexLocker lock(&consoleMutex);
        if (consoleLines) consoleLines->append(message);
    }
    // Chained so that captured messages still reach the console.
    if (previousHandler) previousHandler(type, context, message);
}
}  // namespace

ConsoleCapture::ConsoleCapture() {
    QMutexLocker lock(&consoleMutex);
    consoleLines = new QStringList;
    previousHandler = qInstallMessageHandler(collect);
}

ConsoleCapture::~ConsoleCapture() {
    // The handler is uninstalled before the list is deleted, so no message is appended to freed
    // memory.
    qInstallMessageHandler(previousHandler);
    QMutexLocker lock(&consoleMutex);
    delete consoleLines;
    consoleLines = nullptr;
}

QStringList ConsoleCapture::lines() const {
    QMutexLocker lock(&consoleMutex);
    return consoleLines ? *consoleLines : QStringList();
}

}  // namespace zentill::test

/*
 * Turns receipt-printer bytes back into a picture and builds the picture those bytes should show,
 * so tests can compare them dot for dot. decodeEscPos walks the stream command by command,
 * accepting only reset, feed, cut and raster-image commands and throwing on anything else or on
 * truncation; raster bands are stacked into one grayscale image with black for set dots, and it
 * records whether the stream starts with a reset and ends with a cut. expectedEscPosDots crops a
 * source picture centred to the head width and thresholds its luminance at 128.
 */
#include "support/escpos_decoder.h"

#include <QPainter>

#include <stdexcept>
#include <vector>

namespace zentill::test {

EscPosDocument decodeEscPos(const QByteArray& bytes) {
    EscPosDocument document;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype size = bytes.size();
    int width = -1;
    std::vector<std::vector<bool>> rows;
    qsizetype at = 0;
    bool lastWasCut = false;
    // Throws unless at least count bytes remain from the current offset.
    auto need = [&](qsizetype count) {
        if (at + count > size) throw std::runtime_error("ESC/POS: truncated command");
    };
    while (at < size) {
        // Cleared before each command, so endsWithCut holds only when the very last command is a
        // cut.
        lastWasCut = false;
        need(2);
        const unsigned char a = data[at], b = data[at + 1];
        if (a == 0x1B && b == 0x40) {
            if (at == 0) document.startsWithReset = true;
            at += 2;
        } else if (a == 0x1B && (b == 'd' || b == 'J')) {
            need(3);
            at += 3;
        } else if (a == 0x1D && b == 'V') {
            need(3);
            // Cut modes 65 and 66 carry one extra byte, making the command four bytes; other modes
            // take three. Example: 1D 56 42 n is four bytes.
            at += (data[at + 2] == 65 || data[at + 2] == 66) ? 4 : 3;
            if (at > size) throw std::runtime_error("ESC/POS: truncated cut");
            lastWasCut = true;
        } else if (a == 0x1D && b == 'v') {
            need(8);
            // Only raster mode 0 of the '0' form is accepted.
            if (data[at + 2] != '0' || data[at + 3] != 0) throw std::runtime_error("ESC/POS: unexpected raster mode");
            // Both sizes are low byte first: 48 00 gives 72 bytes per row, so 576 dots wide.
            const int bytesPerRow = data[at + 4] | (data[at + 5] << 8);
            const int bandRows = data[at + 6] | (data[at + 7] << 8);
            at += 8;
            need(static_cast<qsizetype>(bytesPerRow) * bandRows);
            // Every band must share one width, since all rows go into one image.
            if (width >= 0 && width != bytesPerRow * 8) throw std::runtime_error("ESC/POS: raster width changes");
            width = bytesPerRow * 8;
            for (int y = 0; y < bandRows; ++y) {
                std::vector<bool> row(static_cast<std::size_t>(width));
                // The high bit is the leftmost dot: dot 9 reads byte 1 with mask 0x40.
                for (int x = 0; x < width; ++x) row[static_cast<std::size_t>(x)] = data[at + x / 8] & (0x80 >> (x % 8));
                rows.push_back(std::move(row));
                at += bytesPerRow;
            }
            ++document.bands;
            document.largestBandRows = std::max(document.largestBandRows, bandRows);
        } else {
            throw std::runtime_error("ESC/POS: unexpected bytes at offset " + std::to_string(at));
        }
    }
    document.endsWithCut = lastWasCut;
    // A stream without raster data leaves the image null.
    if (width > 0 && !rows.empty()) {
        document.image = QImage(width, static_cast<int>(rows.size()), QImage::Format_Grayscale8);
        for (int y = 0; y < document.image.height(); ++y) {
            uchar* line = document.image.scanLine(y);
            for (int x = 0; x < width; ++x) line[x] = rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] ? 0 : 255;
        }
    }
    return document;
}

QImage expectedEscPosDots(const QImage& image, int headWidth) {
    const QImage source = image.convertToFormat(QImage::Format_RGBA8888);
    QImage dots(headWidth, source.height(), QImage::Format_Grayscale8);
    dots.fill(255);
    // A 600-wide source on a 576-dot head starts at column 12; a 500-wide one gives -38, and
    // columns mapping outside the source stay white.
    const int offset = (source.width() - headWidth) / 2;
    for (int y = 0; y < source.height(); ++y) {
        const uchar* in = source.constScanLine(y);
        uchar* out = dots.scanLine(y);
        for (int x = 0; x < headWidth; ++x) {
            const int sx = x + offset;
            if (sx < 0 || sx >= source.width()) continue;
            const uchar* p = in + sx * 4;
            // Integer luminance with weights 0.299, 0.587 and 0.114; alpha is ignored, so
            // transparent pixels count by their colour.
            const int luma = (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000;
            out[x] = luma < 128 ? 0 : 255;
        }
    }
    return dots;
}

}  // namespace zentill::test

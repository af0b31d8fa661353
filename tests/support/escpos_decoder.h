#pragma once

// Reads back what the raw printer queue sends, so tests can compare it with the image.

#include <QByteArray>
#include <QImage>

#include <optional>
#include <string>

namespace zentill::test {

struct EscPosDocument {
    bool startsWithReset = false;  // ESC @ first
    bool endsWithCut = false;      // GS V as the last command
    int bands = 0;                 // GS v 0 commands
    int largestBandRows = 0;
    QImage image;                  // the printed dots, Format_Grayscale8: 0 printed, 255 blank
};

// Decodes ESC @, GS v 0 (mode 0) rasters stacked top to bottom, ESC d / ESC J feeds and GS V
// cuts. Throws std::runtime_error on any other byte sequence or a raster of changing width.
EscPosDocument decodeEscPos(const QByteArray& bytes);

// The dots a head of `headWidth` would print for a BGRA-equivalent image: thresholded at luma
// 128 and centre-cropped or centred.
QImage expectedEscPosDots(const QImage& image, int headWidth);

}  // namespace zentill::test

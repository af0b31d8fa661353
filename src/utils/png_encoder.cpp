#include "utils/png_encoder.h"

#include <QBuffer>
#include <QImageWriter>

#include <array>
#include <cstdint>
#include <cstring>

namespace zentill {

namespace {

// CRC-32 of PNG chunks (ISO 3309), table built at compile time.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

void appendBigEndian(QByteArray& out, std::uint32_t value) {
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

void appendChunk(QByteArray& png, const char* type, const QByteArray& data) {
    appendBigEndian(png, static_cast<std::uint32_t>(data.size()));
    const qsizetype start = png.size();
    png.append(type, 4);
    png.append(data);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (qsizetype i = start; i < png.size(); ++i)
        crc = kCrcTable[(crc ^ static_cast<uchar>(png[i])) & 0xFF] ^ (crc >> 8);
    appendBigEndian(png, crc ^ 0xFFFFFFFFu);
}

// A grey image written straight to PNG: libpng's filter search per row costs several times
// the drawing itself, and unfiltered rows of flat black and white deflate just as well.
QByteArray greyPng(const QImage& grey, int dotsPerMeterX, int dotsPerMeterY) {
    const int width = grey.width(), height = grey.height();
    QByteArray rows(static_cast<qsizetype>(height) * (width + 1), Qt::Uninitialized);
    char* out = rows.data();
    for (int y = 0; y < height; ++y) {
        *out++ = 0;  // filter type None
        std::memcpy(out, grey.constScanLine(y), static_cast<std::size_t>(width));
        out += width;
    }
    // qCompress puts the uncompressed length in front of the zlib stream; PNG wants the stream.
    const QByteArray deflated = qCompress(rows, 1).mid(4);

    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray header;
    appendBigEndian(header, static_cast<std::uint32_t>(width));
    appendBigEndian(header, static_cast<std::uint32_t>(height));
    header.append("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no filtering extras, no interlace
    appendChunk(png, "IHDR", header);
    if (dotsPerMeterX > 0 && dotsPerMeterY > 0) {
        QByteArray physical;
        appendBigEndian(physical, static_cast<std::uint32_t>(dotsPerMeterX));
        appendBigEndian(physical, static_cast<std::uint32_t>(dotsPerMeterY));
        physical.append('\x01');  // unit: metre
        appendChunk(png, "pHYs", physical);
    }
    appendChunk(png, "IDAT", deflated);
    appendChunk(png, "IEND", {});
    return png;
}

}  // namespace

QByteArray PngEncoder::encode(const QImage& image) {
    if (image.isNull()) return {};
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);  // shares when it already is
    QImage grey(rgba.size(), QImage::Format_Grayscale8);
    bool opaqueGrey = !grey.isNull();
    for (int y = 0; y < rgba.height() && opaqueGrey; ++y) {
        const uchar* in = rgba.constScanLine(y);
        uchar* out = grey.scanLine(y);
        for (int x = 0; x < rgba.width(); ++x, in += 4) {
            if (in[3] != 255 || in[0] != in[1] || in[1] != in[2]) {
                opaqueGrey = false;
                break;
            }
            out[x] = in[0];
        }
    }
    if (opaqueGrey) return greyPng(grey, image.dotsPerMeterX(), image.dotsPerMeterY());

    // Anything else through Qt, keeping every pixel: no alpha channel when all
    // is opaque.
    bool opaque = true;
    for (int y = 0; y < rgba.height() && opaque; ++y) {
        const uchar* in = rgba.constScanLine(y);
        for (int x = 0; x < rgba.width() && opaque; ++x) opaque = in[4 * x + 3] == 255;
    }
    const QImage stored = opaque ? rgba.convertToFormat(QImage::Format_RGB32) : rgba;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(stored)) return {};
    return bytes;
}

}  // namespace zentill

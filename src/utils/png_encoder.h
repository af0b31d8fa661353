#pragma once

#include <QByteArray>
#include <QImage>

namespace zentill {

class PngEncoder {
public:
    // Lossless PNG of the image, with its dots per metre. Stored as 8-bit grey, written
    // directly with fast deflate, when every pixel is opaque grey (labels, receipts), which
    // keeps the file and the work of whoever decodes it small; anything else through Qt,
    // without an alpha channel when all is opaque. Empty on failure.
    static QByteArray encode(const QImage& image);
};

}  // namespace zentill

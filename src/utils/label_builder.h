#pragma once

#include "models/label_print_request.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <qcorotask.h>

#include <stdexcept>

class QPainter;

namespace zentill {

// Raised when a label cannot be drawn (a size of no pixels, a drawing surface that cannot be
// allocated). A barcode value that Code 128 cannot hold is not an error: the label is drawn
// without bars.
class LabelRenderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LabelSettings {
    double widthMm = 50;
    double heightMm = 25;
    bool showPrice = true;
    bool showBarcode = true;
    bool showSku = false;
    bool showShop = false;
    double marginTopMm = 1.5;
    double marginRightMm = 1.5;
    double marginBottomMm = 1.5;
    double marginLeftMm = 1.5;

    // The flags of a request on a label of the given size, with the usual 1.5 mm margins.
    static LabelSettings fromOptions(const LabelDisplayOptions& options, double widthMm, double heightMm) {
        LabelSettings settings;
        settings.widthMm = widthMm;
        settings.heightMm = heightMm;
        settings.showPrice = options.showPrice;
        settings.showBarcode = options.showBarcode;
        settings.showSku = options.showSku;
        settings.showShop = options.showShop;
        return settings;
    }
};

// Draws one product label at 8 pixels per millimetre (203.2 dpi), black on white. Must run on
// the thread of the QGuiApplication (text layout needs it).
class LabelBuilder {
public:
    static constexpr double kPixelsPerMm = 8.0;
    static constexpr int kMaxWidthPx = 1200;

    // An opaque Format_RGBA8888 image of imageSize(settings), 8000 dots per metre. The task
    // throws LabelRenderError.
    static QCoro::Task<QImage> build(LabelItem item, LabelSettings settings);
    static QImage buildSync(const LabelItem& item, const LabelSettings& settings);

    // Width rounded half away from zero, raised to a multiple of 8 and held to 1200; height
    // rounded. Throws LabelRenderError for a size of no pixels. Public for tests.
    static QSize imageSize(const LabelSettings& settings);

    // Lossless PNG of the image: stored as grey when every pixel is grey, which is what a label
    // is, so the file and the work of whoever decodes it stay small. Empty on failure.
    static QByteArray encodePng(const QImage& image);

    // "Rs. 99.00": two decimals, "." as the point, no grouping; NaN, Infinity and magnitudes
    // from 1e21 on as JavaScript's toFixed writes them. Public for tests.
    static QString amountText(double value);

private:
    enum class TextStyle : int;
    struct Canvas;
    static double drawCentered(Canvas& canvas, const QString& text, TextStyle style, double top);
    static double drawPrice(Canvas& canvas, const LabelItem& item, double top);
    static void drawBarcode(Canvas& canvas, const std::string& value, double left, double top, double width,
                            double height);
};

}  // namespace zentill

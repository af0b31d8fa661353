#include "utils/label_builder.h"

#include "utils/code128.h"
#include "utils/number_text.h"
#include "utils/png_encoder.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <limits>
#include <vector>

namespace zentill {

enum class LabelBuilder::TextStyle : int { Shop, Name, Price, PriceWithShop, Mrp, MrpWithShop, BarcodeText, Sku };

namespace {

constexpr int kDotsPerMetre = 8000;            // 8 px/mm
constexpr double kPixelsPerPoint = 8.0 * 25.4 / 72.0;
constexpr double kLineHeightFactor = 1.15;
constexpr double kGap = 2.0;
constexpr double kBarcodeTextReserve = 29.964;  // one 8 pt line (25.964) and two gaps
constexpr double kSkuReserve = 27.964;
constexpr double kMaxBarShare = 0.35;
constexpr double kMinBarHeight = 16.0;
constexpr double kMrpMinExcess = 0.004;

struct StyleSpec {
    double points;
    bool bold;
};
constexpr std::array<StyleSpec, 8> kStyles = {{
    {8.0, false},        // shop
    {8.0, true},         // name
    {10.0, true},        // price
    {8.5, true},         // price when a shop line may be shown
    {10.0 * 0.72, true}, // MRP part
    {8.5 * 0.72, true},  // MRP part when a shop line may be shown
    {8.0, true},         // barcode text
    {7.0, false},        // SKU
}};

struct TextFont {
    QFont font;
    QFontMetricsF metrics;
    double lineHeight;
    double baselineOffset;  // from the top of the line box
};

// Fonts and their metrics resolved once per application font: looking them up for every
// label would dominate the cost of a batch.
struct FontCache {
    QFont base;
    std::vector<TextFont> fonts;

    explicit FontCache(const QFont& baseFont) : base(baseFont) {
        // Metrics at the label's resolution, not the screen's.
        QImage reference(1, 1, QImage::Format_RGB32);
        reference.setDotsPerMeterX(kDotsPerMetre);
        reference.setDotsPerMeterY(kDotsPerMetre);
        fonts.reserve(kStyles.size());
        for (const StyleSpec& spec : kStyles) {
            QFont font(base);
            font.setPointSizeF(spec.points);
            font.setWeight(spec.bold ? QFont::Bold : QFont::Normal);
            QFontMetricsF metrics(font, &reference);
            const double lineHeight = spec.points * kPixelsPerPoint * kLineHeightFactor;
            const double glyphHeight = metrics.ascent() + metrics.descent();
            fonts.push_back({font, metrics, lineHeight, (lineHeight - glyphHeight) / 2 + metrics.ascent()});
        }
    }
};

const TextFont& fontFor(int style) {
    // Deliberately never freed: QFont must not outlive the QGuiApplication in a static
    // destructor. Still reachable, so leak checkers stay quiet.
    static FontCache* cache = nullptr;
    const QFont appFont = QGuiApplication::font();
    if (cache == nullptr || cache->base != appFont) {
        delete cache;
        cache = new FontCache(appFont);
    }
    return cache->fonts[static_cast<std::size_t>(style)];
}

// One line only: breaks and tabs would otherwise show as boxes.
QString singleLine(QString text) {
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    return text;
}

long roundedPixels(double millimetres) {
    const double pixels = std::round(millimetres * LabelBuilder::kPixelsPerMm);
    if (!std::isfinite(pixels) || pixels < 1 || pixels > std::numeric_limits<int>::max() / 8)
        throw LabelRenderError("label size gives no drawable image");
    return static_cast<long>(pixels);
}

}  // namespace

struct LabelBuilder::Canvas {
    QPainter& painter;
    double width;
    double textLimit;
    bool showShop;
};

QSize LabelBuilder::imageSize(const LabelSettings& settings) {
    long width = roundedPixels(settings.widthMm);
    width = std::min<long>((width + 7) / 8 * 8, kMaxWidthPx);
    const long height = roundedPixels(settings.heightMm);
    return {static_cast<int>(width), static_cast<int>(height)};
}

QString LabelBuilder::amountText(double value) {
    return QString::fromStdString(number_text::amountText(value));
}

double LabelBuilder::drawCentered(Canvas& canvas, const QString& text, TextStyle style, double top) {
    static_assert(static_cast<std::size_t>(TextStyle::Sku) + 1 == kStyles.size(), "one size per text style");
    const TextFont& font = fontFor(static_cast<int>(style));
    const QString line = font.metrics.elidedText(singleLine(text), Qt::ElideRight, canvas.textLimit);
    const double left = (canvas.width - font.metrics.horizontalAdvance(line)) / 2;
    canvas.painter.setFont(font.font);
    canvas.painter.drawText(QPointF(left, top + font.baselineOffset), line);
    return font.lineHeight;
}

double LabelBuilder::drawPrice(Canvas& canvas, const LabelItem& item, double top) {
    const TextFont& priceFont = fontFor(static_cast<int>(canvas.showShop ? TextStyle::PriceWithShop : TextStyle::Price));
    const TextFont& mrpFont = fontFor(static_cast<int>(canvas.showShop ? TextStyle::MrpWithShop : TextStyle::Mrp));

    QString price = QStringLiteral("Rs. ") + amountText(item.price);
    QString mrp;
    if (item.mrp && *item.mrp > item.price + kMrpMinExcess) mrp = QStringLiteral("  MRP ") + amountText(*item.mrp);

    double priceWidth = priceFont.metrics.horizontalAdvance(price);
    if (priceWidth > canvas.textLimit) {
        price = priceFont.metrics.elidedText(price, Qt::ElideRight, canvas.textLimit);
        priceWidth = priceFont.metrics.horizontalAdvance(price);
        mrp.clear();
    } else if (!mrp.isEmpty()) {
        mrp = mrpFont.metrics.elidedText(mrp, Qt::ElideRight, canvas.textLimit - priceWidth);
    }
    const double mrpWidth = mrp.isEmpty() ? 0.0 : mrpFont.metrics.horizontalAdvance(mrp);

    // Both parts share the baseline of the larger price font.
    const double baseline = top + priceFont.baselineOffset;
    const double left = (canvas.width - priceWidth - mrpWidth) / 2;
    canvas.painter.setFont(priceFont.font);
    canvas.painter.drawText(QPointF(left, baseline), price);
    if (!mrp.isEmpty()) {
        canvas.painter.setFont(mrpFont.font);
        canvas.painter.drawText(QPointF(left + priceWidth, baseline), mrp);
    }
    return priceFont.lineHeight;
}

void LabelBuilder::drawBarcode(Canvas& canvas, const std::string& value, double left, double top, double width,
                               double height) {
    const auto widths = Code128::encodeWidths(value);
    if (!widths) return;  // outside Code 128: the label keeps its text, without bars
    int modules = 0;
    for (int w : *widths) modules += w;
    const double moduleWidth = width / modules;
    // No antialiasing: a pixel is dark exactly when its centre lies inside a bar, so edges stay
    // crisp for the print head while the bars still span the full width.
    canvas.painter.setRenderHint(QPainter::Antialiasing, false);
    int position = 0;
    for (std::size_t i = 0; i < widths->size(); ++i) {
        const int w = (*widths)[i];
        if (i % 2 == 0)
            canvas.painter.fillRect(QRectF(left + position * moduleWidth, top, w * moduleWidth, height), Qt::black);
        position += w;
    }
}

QImage LabelBuilder::buildSync(const LabelItem& item, const LabelSettings& settings) {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
        throw LabelRenderError("drawing labels needs a QGuiApplication");
    const QSize size = imageSize(settings);
    QImage image(size, QImage::Format_RGB32);
    if (image.isNull()) throw LabelRenderError("cannot allocate a label image");
    image.setDotsPerMeterX(kDotsPerMetre);
    image.setDotsPerMeterY(kDotsPerMetre);
    image.fill(Qt::white);

    const double width = size.width();
    const double height = size.height();
    const double marginTop = settings.marginTopMm * kPixelsPerMm;
    const double marginLeft = settings.marginLeftMm * kPixelsPerMm;
    const double marginRight = settings.marginRightMm * kPixelsPerMm;
    const double marginBottom = settings.marginBottomMm * kPixelsPerMm;
    const double innerWidth = std::max(1.0, width - marginLeft - marginRight);

    {
        QPainter painter(&image);
        if (!painter.isActive()) throw LabelRenderError("cannot draw on the label image");
        painter.setPen(Qt::black);
        Canvas canvas{painter, width, innerWidth, settings.showShop};

        const bool hasSku = item.sku && !item.sku->empty();
        double y = marginTop;
        if (settings.showShop && item.shop && !item.shop->empty())
            y += drawCentered(canvas, QString::fromStdString(*item.shop), TextStyle::Shop, y) + kGap;
        // An empty name still takes its line, so labels of one batch line up.
        y += drawCentered(canvas, QString::fromStdString(item.name), TextStyle::Name, y) + kGap;
        if (settings.showPrice) y += drawPrice(canvas, item, y) + kGap;
        if (settings.showBarcode && item.barcode && !item.barcode->empty()) {
            const double reserve = kBarcodeTextReserve + (settings.showSku && hasSku ? kSkuReserve : 0.0);
            double barHeight = height - marginBottom - y - reserve;
            barHeight = std::max(std::min(barHeight, kMaxBarShare * height), kMinBarHeight);
            drawBarcode(canvas, *item.barcode, marginLeft, y, innerWidth, barHeight);
            y += barHeight + kGap;
            y += drawCentered(canvas, QString::fromStdString(*item.barcode), TextStyle::BarcodeText, y) + kGap;
        }
        // Nothing checks the bottom edge: what runs past it is cut off by the image.
        if (settings.showSku && hasSku) drawCentered(canvas, QString::fromStdString(*item.sku), TextStyle::Sku, y);
    }
    return image.convertToFormat(QImage::Format_RGBA8888);
}

QCoro::Task<QImage> LabelBuilder::build(LabelItem item, LabelSettings settings) {
    co_return buildSync(item, settings);
}

QByteArray LabelBuilder::encodePng(const QImage& image) {
    return PngEncoder::encode(image);
}

}  // namespace zentill

/*
 * Checks LabelBuilder by rendering labels and reading the pixels back rather than comparing stored
 * images. bands() cuts a rendered label into horizontal stripes of ink and marks the one that
 * looks like barcode bars, so each test can assert line order, margins and heights. settings() and
 * item() build the inputs in a fixed positional order. scan() writes the label as PNG and runs the
 * external zbarimg decoder, so the barcode test needs that program on the PATH. The tests cover
 * pixel sizes, the async and sync paths, bar placement, optional lines, cutting at the edges,
 * amount text and PNG round trips.
 */
#include "utils/label_builder.h"

#include "utils/code128.h"

#include <QCoroTask>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using zentill::LabelBuilder;
using zentill::LabelItem;
using zentill::LabelRenderError;
using zentill::LabelSettings;

namespace {

// One stripe found by bands(); the extents are half-open, so height() and right - left count
// pixels directly.
struct Band {
    int top = 0;     // first row with ink
    int bottom = 0;  // one past the last
    int left = 0;    // first column with ink
    int right = 0;   // one past the last
    // Set only when bands() closes the stripe, from the switch and full-column tests.
    bool bars = false;
    int height() const { return bottom - top; }
};

// Any pixel whose grey level is below the midpoint 128 counts as ink, so anti-aliased edges split
// at half intensity.
bool dark(const QImage& image, int x, int y) { return qGray(image.pixel(x, y)) < 128; }

// Horizontal stripes of ink separated by blank rows, top to bottom. A stripe is bars when
// its middle row switches between ink and paper many times and a third of its columns are
// dark from its top to its bottom (glyph stems of text never come close).
std::vector<Band> bands(const QImage& image) {
    std::vector<Band> result;
    std::optional<Band> open;
    // The loop runs one row past the image, and the inner loop reads nothing on that row. A stripe
    // that touches the bottom edge is still closed and pushed.
    for (int y = 0; y <= image.height(); ++y) {
        int left = image.width(), right = 0;
        for (int x = 0; y < image.height() && x < image.width(); ++x)
            if (dark(image, x, y)) {
                left = std::min(left, x);
                right = x + 1;
            }
        // An inked row opens a stripe or extends the open one, widening its left and right to the
        // union over all its rows.
        if (right > 0) {
            if (!open) open = Band{y, y + 1, left, right, false};
            open->bottom = y + 1;
            open->left = std::min(open->left, left);
            open->right = std::max(open->right, right);
        } else if (open) {
            // Switches are counted across the whole image width on the stripe's middle row, not
            // only inside the stripe.
            const int middle = (open->top + open->bottom) / 2;
            int switches = 0;
            for (int x = 1; x < image.width(); ++x) switches += dark(image, x, middle) != dark(image, x - 1, middle);
            int fullColumns = 0;
            for (int x = open->left; x < open->right; ++x) {
                bool full = true;
                // A column counts as full only if every row of the stripe is dark there; the loop
                // stops at the first light pixel.
                for (int row = open->top; row < open->bottom && full; ++row) full = dark(image, x, row);
                fullColumns += full;
            }
            // All three conditions must hold. A 10-pixel minimum height keeps short rows of text
            // from passing even when they switch often.
            open->bars = switches > 30 && fullColumns * 3 > open->right - open->left && open->height() >= 10;
            result.push_back(*open);
            open.reset();
        }
    }
    return result;
}

// Arguments follow the LabelSettings flags in order: price, barcode, SKU, shop.
LabelSettings settings(double widthMm, double heightMm, bool price, bool barcode, bool sku, bool shop) {
    LabelSettings s;
    s.widthMm = widthMm;
    s.heightMm = heightMm;
    s.showPrice = price;
    s.showBarcode = barcode;
    s.showSku = sku;
    s.showShop = shop;
    return s;
}

// Copies are always 1; the optional fields default to absent.
LabelItem item(std::string name, double price, std::optional<double> mrp = std::nullopt,
               std::optional<std::string> barcode = std::nullopt, std::optional<std::string> sku = std::nullopt,
               std::optional<std::string> shop = std::nullopt) {
    return LabelItem{std::move(name), price, mrp, std::move(barcode), std::move(sku), std::move(shop), 1};
}

// Returns zbarimg's raw output with surrounding whitespace trimmed. It is empty if the decoder
// finds nothing or cannot be started, which fails the comparison instead of crashing.
std::string scan(const QImage& image) {
    QTemporaryDir dir;
    const QString path = dir.filePath("label.png");
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(LabelBuilder::encodePng(image));
    file.close();
    QProcess zbar;
    zbar.start("zbarimg", {"--raw", "-q", path});
    // Waits at most 30 seconds for the decoder.
    EXPECT_TRUE(zbar.waitForFinished(30000));
    return zbar.readAllStandardOutput().trimmed().toStdString();
}

// The cases fix the conversion at 8 pixels per millimetre. Width is brought up to a multiple of 8
// and capped at 1200: 37.6 mm gives 300.8, which becomes 304, and 200 mm gives 1600, which becomes
// 1200. Height is rounded to the nearest pixel: 30.0625 mm gives 240.5, which becomes 241.
TEST(LabelBuilder, ImageSizes) {
    struct Case {
        double widthMm, heightMm;
        int width, height;
    };
    const Case cases[] = {
        {50, 25, 400, 200},   {38, 25, 304, 200},    {37.6, 25, 304, 200}, {37.5, 25, 304, 200},
        {37.49, 25.06, 304, 200}, {40, 30.0625, 320, 241}, {150, 100, 1200, 800}, {150.5, 10, 1200, 80},
        {200, 25, 1200, 200}, {0.0625, 0.0625, 8, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.widthMm << " x " << c.heightMm);
        EXPECT_EQ(LabelBuilder::imageSize(settings(c.widthMm, c.heightMm, true, true, false, false)),
                  QSize(c.width, c.height));
    }
    // Tiny, zero, negative, NaN, infinite and huge sizes must make buildSync throw
    // LabelRenderError rather than return an image.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& [w, h] : std::vector<std::pair<double, double>>{{0.05, 25}, {50, 0}, {-50, 25}, {nan, 25},
                                                                     {50, INFINITY}, {1e300, 25}}) {
        SCOPED_TRACE(testing::Message() << w << " x " << h);
        EXPECT_THROW(LabelBuilder::buildSync(item("x", 1), settings(w, h, true, true, false, false)), LabelRenderError);
    }
}

// 8000 dots per metre is the same 8 pixels per millimetre used for the size.
TEST(LabelBuilder, BuildGivesAnOpaqueRgbaImageAtTheLabelResolution) {
    const auto s = settings(37.6, 25, true, true, true, true);
    const QImage image = QCoro::waitFor(LabelBuilder::build(item("Tea", 10, 12, "123", "S", "Shop"), s));
    EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
    EXPECT_EQ(image.size(), QSize(304, 200));
    EXPECT_EQ(image.dotsPerMeterX(), 8000);
    // The background is opaque white, and the loop below requires every pixel to be fully opaque.
    EXPECT_EQ(image.pixel(0, 0), qRgba(255, 255, 255, 255));
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ASSERT_EQ(qAlpha(image.pixel(x, y)), 255);
    // The coroutine build and buildSync must give identical pixels for the same input.
    EXPECT_EQ(image, LabelBuilder::buildSync(item("Tea", 10, 12, "123", "S", "Shop"), s));
    // The failure reaches whoever awaits the task.
    auto failure = [](LabelSettings bad) -> QCoro::Task<std::string> {
        try {
            co_await LabelBuilder::build(item("Tea", 1), bad);
        } catch (const LabelRenderError& e) {
            co_return e.what();
        }
        co_return "";
    };
    // A zero width reaches the awaiting coroutine as an exception with this exact message.
    EXPECT_EQ(QCoro::waitFor(failure(settings(0, 25, true, true, false, false))), "label size gives no drawable image");
}

TEST(LabelBuilder, BarcodeDecodesBackAndSpansTheInnerWidth) {
    // The last value holds a control byte. It is still rendered and measured, but it is not
    // compared against zbarimg's output.
    for (const std::string value : {"12345678", "0890123456", "Label Test ab", "ABC123456", "12345A67890", "x-1\x01y"}) {
        SCOPED_TRACE(value);
        const QImage image = LabelBuilder::buildSync(item("Name", 5, std::nullopt, value),
                                                     settings(50, 25, true, true, false, false));
        const auto found = bands(image);
        ASSERT_EQ(found.size(), 4u);  // name, price, bars, barcode text
        const Band& bars = found[2];
        ASSERT_TRUE(bars.bars);
        // Bars start 12 pixels (1.5 mm) in from each side and span everything between.
        EXPECT_EQ(bars.left, 12);
        EXPECT_EQ(bars.right, 400 - 12);
        EXPECT_EQ(bars.height(), 70);  // 0.35 of 200, the space left being larger
        if (value.find('\x01') == std::string::npos) {
            EXPECT_EQ(scan(image), value);
        }
    }
}

// The bar geometry is recomputed here from Code128::encodeWidths and compared column by column.
TEST(LabelBuilder, ModulesAreSpreadEvenlyWithoutRounding) {
    // 376 pixels over 112 modules: 3.357 pixels each, so bar edges fall between pixels and a
    // pixel is dark exactly when its centre lies in a bar.
    const std::string value = "ABC123456";
    const auto widths = zentill::Code128::encodeWidths(value);
    ASSERT_TRUE(widths);
    std::vector<std::pair<double, double>> bars;
    int modules = 0;
    // Widths alternate bar, space, bar, starting with a bar, so even indices are bars. modules
    // accumulates the start of each element in module units.
    for (std::size_t i = 0; i < widths->size(); modules += (*widths)[i], ++i)
        if (i % 2 == 0) bars.emplace_back(modules, modules + (*widths)[i]);
    ASSERT_EQ(modules, 112);
    // The inner width is 400 minus two 12-pixel margins, which is 376 pixels.
    const double moduleWidth = (400.0 - 24) / modules;
    const QImage image = LabelBuilder::buildSync(item("Name", 5, std::nullopt, value), settings(50, 25, true, true, false, false));
    const Band band = bands(image).at(2);
    const int row = (band.top + band.bottom) / 2;
    for (int x = 0; x < image.width(); ++x) {
        const double centre = x + 0.5;
        bool inBar = false, onEdge = false;
        for (const auto& [start, end] : bars) {
            const double left = 12 + start * moduleWidth, right = 12 + end * moduleWidth;
            inBar = inBar || (centre > left && centre < right);
            // A pixel centre that lands exactly on a bar edge could go either way, so those
            // columns are skipped.
            onEdge = onEdge || std::fabs(centre - left) < 1e-6 || std::fabs(centre - right) < 1e-6;
        }
        if (!onEdge) {
            EXPECT_EQ(dark(image, x, row), inBar) << "column " << x;
        }
    }
}

// "café" in UTF-8 cannot be encoded as Code 128. The text line is still drawn, but no bars are.
TEST(LabelBuilder, ValueOutsideCode128HasItsTextButNoBars) {
    const auto s = settings(50, 25, true, true, false, false);
    const QImage image = LabelBuilder::buildSync(item("Name", 5, std::nullopt, "caf\xc3\xa9"), s);
    const auto found = bands(image);
    ASSERT_EQ(found.size(), 3u);  // name, price, barcode text
    for (const Band& band : found) EXPECT_FALSE(band.bars);
    // The 70-pixel space the bars would occupy is still reserved above the barcode text.
    EXPECT_GE(found[2].top, found[1].bottom + 70);  // the bars' room stays, empty
    // An empty barcode string draws neither bars nor a text line, leaving only name and price.
    EXPECT_EQ(bands(LabelBuilder::buildSync(item("Name", 5, std::nullopt, ""), s)).size(), 2u);
}

TEST(LabelBuilder, LinesAppearInOrderWithEveryFlagOn) {
    const LabelItem full = item("Basmati Rice", 99, 129, "8901234567890", "SKU-7", "Corner Store");
    const auto found = bands(LabelBuilder::buildSync(full, settings(50, 25, true, true, true, true)));
    ASSERT_EQ(found.size(), 6u);  // shop, name, price with MRP, bars, barcode text, SKU
    for (std::size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i].bars, i == 3) << i;
    // 200 - 12 - (12 + 25.964 + 2 + 25.964 + 2 + 27.587 + 2) - 29.964 - 27.964
    EXPECT_NEAR(found[3].height(), 32.557, 1.0);
    // The bars' top must fall in the upper half of the 200-pixel label.
    EXPECT_LT(found[3].top, 100);

    const auto withoutSku = bands(LabelBuilder::buildSync(full, settings(50, 25, true, true, false, true)));
    ASSERT_EQ(withoutSku.size(), 5u);
    EXPECT_TRUE(withoutSku[3].bars);
    // Dropping the SKU line frees space that the bars take up.
    EXPECT_GT(withoutSku[3].height(), found[3].height());
    // The SKU line is drawn without a barcode too.
    EXPECT_EQ(bands(LabelBuilder::buildSync(full, settings(50, 25, true, false, true, true))).size(), 4u);
}

// MRP is shown only when it exceeds the price by more than 0.004. Equal, 0.004 above, lower and
// NaN values all render exactly like no MRP.
TEST(LabelBuilder, MrpOnlyWhenAboveThePriceByMoreThanFourThousandths) {
    const auto s = settings(50, 25, true, false, false, false);
    const QImage plain = LabelBuilder::buildSync(item("Oil", 99), s);
    for (double mrp : {99.0, 99.004, 98.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(LabelBuilder::buildSync(item("Oil", 99, mrp), s), plain) << mrp;
    const QImage withMrp = LabelBuilder::buildSync(item("Oil", 99, 99.005), s);
    ASSERT_NE(withMrp, plain);
    const auto priceWith = bands(withMrp).at(1), priceWithout = bands(plain).at(1);
    // The MRP text widens the price line by more than 40 pixels.
    EXPECT_GT(priceWith.right - priceWith.left, priceWithout.right - priceWithout.left + 40);
    // The MRP part is smaller than the price: it adds no height above the price's own glyphs.
    EXPECT_EQ(priceWith.top, priceWithout.top);
}

// The shop flag alone, with an empty shop string, draws no shop line but still shrinks the price
// line in both height and width.
TEST(LabelBuilder, ShopFlagSetsThePriceSizeEvenWithoutAShopLine) {
    const LabelItem noShop = item("Oil", 99, std::nullopt, std::nullopt, std::nullopt, "");
    const auto large = bands(LabelBuilder::buildSync(noShop, settings(50, 25, true, false, false, false)));
    const auto small = bands(LabelBuilder::buildSync(noShop, settings(50, 25, true, false, false, true)));
    ASSERT_EQ(large.size(), 2u);
    ASSERT_EQ(small.size(), 2u);
    EXPECT_EQ(small[0].top, large[0].top);  // the name still starts at the top margin
    EXPECT_LT(small[1].height(), large[1].height());
    EXPECT_LT(small[1].right - small[1].left, large[1].right - large[1].left);
}

TEST(LabelBuilder, EmptyNameStillTakesItsLine) {
    const auto s = settings(50, 25, true, false, false, false);
    const auto named = bands(LabelBuilder::buildSync(item("Name", 1), s));
    const auto unnamed = bands(LabelBuilder::buildSync(item("", 1), s));
    ASSERT_EQ(named.size(), 2u);
    ASSERT_EQ(unnamed.size(), 1u);
    // An empty name draws nothing, yet the price stays at the row it would have with a name.
    EXPECT_EQ(unnamed[0].top, named[1].top);
}

// The name contains a newline and is far wider than the label. It must stay one line, within the
// 12-pixel margins, and be filled to within 30 pixels of the inner width.
TEST(LabelBuilder, LongNameIsCutOnOneLineWithinTheMargins) {
    const auto s = settings(38, 25, false, false, false, false);
    const QString longName = QString("Extra Long Premium Basmati Rice Family Pack With Free Measuring Cup\nSecond line");
    const auto found = bands(LabelBuilder::buildSync(item(longName.toStdString(), 1), s));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_GE(found[0].left, 12);
    EXPECT_LE(found[0].right, 304 - 12);
    EXPECT_GT(found[0].right - found[0].left, 304 - 24 - 30);  // filled up to the limit, not wrapped short
    EXPECT_LE(found[0].height(), 26);                           // one 8 pt line
    const auto shortName = bands(LabelBuilder::buildSync(item("Tea", 1), s));
    // A short name is centred on the full label width, within 2 pixels.
    EXPECT_NEAR(shortName[0].left, 304 - shortName[0].right, 2);  // centred on the full width
}

TEST(LabelBuilder, ContentPastTheBottomIsCutNotWrapped) {
    // 15 mm: shop, name and price leave less than 16 pixels for the bars.
    const LabelItem full = item("Basmati Rice", 99, 129, "12345678", "SKU-7", "Corner Store");
    // 15 mm gives 120 pixels of height.
    const QImage image = LabelBuilder::buildSync(full, settings(50, 15, true, true, true, true));
    EXPECT_EQ(image.size(), QSize(400, 120));
    const auto found = bands(image);
    ASSERT_EQ(found.size(), 5u);  // the SKU line lies wholly below the edge
    EXPECT_TRUE(found[3].bars);
    // The bars get only the 16 pixels left over rather than the 70 they would otherwise have.
    EXPECT_EQ(found[3].height(), 16);
    EXPECT_EQ(found[4].bottom, 120);  // the barcode text runs into the edge
}

TEST(LabelBuilder, AmountText) {
    const std::pair<double, const char*> cases[] = {
        {99, "99.00"},        {129.5, "129.50"},       {0.125, "0.13"},      {1.005, "1.00"},
        {0.995, "0.99"},      {2.675, "2.67"},         {9.999, "10.00"},     {-2.5, "-2.50"},
        {-0.001, "-0.00"},    {-0.0, "0.00"},          {1234567.891, "1234567.89"},
        {1e21, "1e+21"},      {-1.5e300, "-1.5e+300"}, {999999999999999999999.0, "1e+21"},
        {1e20, "100000000000000000000.00"},           {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {INFINITY, "Infinity"}, {-INFINITY, "-Infinity"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(LabelBuilder::amountText(value).toStdString(), text) << value;
}

// Round-trips the rendered label and two small coloured images, one with a half-transparent pixel,
// through encodePng and Qt's PNG reader. They must match exactly.
TEST(LabelBuilder, PngIsLossless) {
    const QImage label = LabelBuilder::buildSync(item("Tea", 10, 12, "ABC123", "S", "Shop"),
                                                 settings(50, 25, true, true, true, true));
    QImage coloured(7, 5, QImage::Format_RGBA8888);
    coloured.fill(QColor(10, 200, 30, 255));
    coloured.setPixelColor(3, 2, QColor(1, 2, 3, 255));
    QImage translucent = coloured.copy();
    translucent.setPixelColor(0, 0, QColor(255, 0, 0, 128));
    for (const QImage& image : {label, coloured, translucent}) {
        const QByteArray png = LabelBuilder::encodePng(image);
        // Every result must begin with the PNG signature bytes.
        ASSERT_TRUE(png.startsWith("\x89PNG"));
        const QImage back = QImage::fromData(png, "PNG").convertToFormat(QImage::Format_RGBA8888);
        EXPECT_EQ(back, image.convertToFormat(QImage::Format_RGBA8888));
    }
    // The 8000 dots-per-metre density survives the encoding.
    EXPECT_EQ(QImage::fromData(LabelBuilder::encodePng(label), "PNG").dotsPerMeterX(), 8000);
    // Grey sizes whose rows are not a multiple of four bytes wide.
    QImage odd(13, 3, QImage::Format_RGBA8888);
    odd.fill(Qt::white);
    odd.setPixelColor(12, 2, QColor(7, 7, 7));
    EXPECT_EQ(QImage::fromData(LabelBuilder::encodePng(odd), "PNG").convertToFormat(QImage::Format_RGBA8888), odd);
    // A null QImage encodes to an empty byte array.
    EXPECT_TRUE(LabelBuilder::encodePng(QImage()).isEmpty());
}

}  // namespace

/*
 * Exercises the raster helpers on hand-built pixel buffers. findContentHeight trims a page below
 * its lowest ink. rgbaToBgra flattens alpha onto white while swapping channels. The ESC/POS stream
 * from EscPosRaster::encode is decoded back and compared with the image expected after cropping or
 * centring to the print head. Buffers are plain byte vectors laid out row by row, with four bytes
 * per pixel.
 */
#include "platform/escpos_raster.h"
#include "platform/printer_platform.h"
#include "support/escpos_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace zentill {
namespace {

using Pixel = std::array<std::uint8_t, 4>;  // R,G,B,A
constexpr Pixel kWhite{255, 255, 255, 255};
constexpr Pixel kBlack{0, 0, 0, 255};

// Fills a row-major RGBA buffer with one colour; the size width*height*4 is computed in size_t.
std::vector<std::uint8_t> canvas(int width, int height, Pixel fill = kWhite) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) std::copy(fill.begin(), fill.end(), rgba.begin() + i);
    return rgba;
}

// Writes one pixel at (x, y) without a bounds check, so callers must keep x below width and y
// inside the buffer.
void put(std::vector<std::uint8_t>& rgba, int width, int x, int y, Pixel pixel) {
    std::copy(pixel.begin(), pixel.end(), rgba.begin() + (static_cast<std::size_t>(y) * width + x) * 4);
}

struct ContentCase {
    const char* name;
    int width;
    int height;
    int inkRow;  // -1: no ink
    Pixel ink;
    int expected;
};

class ContentHeight : public ::testing::TestWithParam<ContentCase> {};

// From the table, the result is the lowest ink row plus 30 blank rows, so ink in row 700 gives 731
// and ink in row 0 gives 31. A blank page keeps a width-dependent minimum: 157 at 639 and 114 at
// 463, but never below 100. Every result is capped at the page height.
TEST_P(ContentHeight, KeepsThirtyBlankRowsBelowTheLowestInk) {
    const ContentCase& c = GetParam();
    auto rgba = canvas(c.width, c.height);
    // A stray inked pixel at the right edge: the scan must look at whole rows.
    if (c.inkRow >= 0) put(rgba, c.width, c.width - 1, c.inkRow, c.ink);
    EXPECT_EQ(PrinterPlatform::findContentHeight(rgba, c.width, c.height), c.expected);
}

// Ink needs alpha of at least 128 and any one colour channel at 244 or below; 245 in every channel
// counts as blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContentHeight,
    ::testing::Values(
        ContentCase{"Row700Of4795", 639, 4795, 700, kBlack, 731},
        ContentCase{"InkNearTheFootIsCappedAtTheHeight", 639, 4795, 4780, kBlack, 4795},
        ContentCase{"Blank80mm", 639, 4795, -1, kBlack, 157},
        ContentCase{"Blank58mm", 463, 3000, -1, kBlack, 114},
        ContentCase{"BlankNarrowIsRaisedTo100", 100, 3000, -1, kBlack, 100},
        ContentCase{"BlankShortIsCappedAtTheHeight", 639, 40, -1, kBlack, 40},
        ContentCase{"LightGrey245IsBlank", 639, 4795, 700, Pixel{245, 245, 245, 255}, 157},
        ContentCase{"Grey244InOneChannelIsInk", 639, 4795, 700, Pixel{245, 244, 245, 255}, 731},
        ContentCase{"AlphaBelow128IsBlank", 639, 4795, 700, Pixel{0, 0, 0, 127}, 157},
        ContentCase{"Alpha128IsInk", 639, 4795, 700, Pixel{0, 0, 0, 128}, 731},
        ContentCase{"InkInTheTopRow", 639, 4795, 0, kBlack, 31}),
    [](const auto& info) { return std::string(info.param.name); });

struct ConvertCase {
    const char* name;
    Pixel in;
    std::array<std::uint8_t, 4> out;  // B,G,R,A
};

class ToBgra : public ::testing::TestWithParam<ConvertCase> {};

// One pixel per case, so the four output bytes map directly to B, G, R, A.
TEST_P(ToBgra, ConvertsOnePixel) {
    const ConvertCase& c = GetParam();
    const std::vector<std::uint8_t> rgba(c.in.begin(), c.in.end());
    const auto bgra = PrinterPlatform::rgbaToBgra(rgba, 1, 1);
    ASSERT_EQ(bgra.size(), 4u);
    EXPECT_EQ((std::array<std::uint8_t, 4>{bgra[0], bgra[1], bgra[2], bgra[3]}), c.out);
}

// Alpha is composited onto white and every output is opaque; alpha 0 gives pure white.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToBgra,
    ::testing::Values(ConvertCase{"OpaqueSwapsRedAndBlue", {10, 20, 30, 255}, {30, 20, 10, 255}},
                      ConvertCase{"TransparentIsWhite", {10, 20, 30, 0}, {255, 255, 255, 255}},
                      ConvertCase{"HalfTransparentBlackIsGrey127", {0, 0, 0, 128}, {127, 127, 127, 255}},
                      // (200*100 + 255*155) / 255 = 233.4, (0*100 + 39525) / 255 = 155
                      ConvertCase{"PartlyTransparentIsCompositedOntoWhite", {200, 0, 255, 100}, {255, 155, 233, 255}}),
    [](const auto& info) { return std::string(info.param.name); });

// A height smaller than the buffer converts only the first rows. A 3 by 2 area gives 24 bytes, and
// pixel (2,1) appears with its red and blue values swapped.
TEST(ToBgra, CoversOnlyTheFirstRows) {
    auto rgba = canvas(3, 4);
    put(rgba, 3, 2, 1, Pixel{1, 2, 3, 255});
    const auto bgra = PrinterPlatform::rgbaToBgra(rgba, 3, 2);
    ASSERT_EQ(bgra.size(), 3u * 2 * 4);
    EXPECT_EQ(bgra[(1 * 3 + 2) * 4 + 0], 3);
    EXPECT_EQ(bgra[(1 * 3 + 2) * 4 + 2], 1);
}

// The raw-queue encoding read back by the tests' own decoder: centre crop for the 80 and 58 mm
// images, centring for a narrow one, bands far below the 2303-row command limit, reset and cut.
TEST(EscPosRaster, DecodesBackToTheCentreCroppedImage) {
    struct Case {
        int width;
        int head;
    };
    // Widths 639 and 463 are cropped to 576 and 384 dots, while 300 is narrower than 384 and is
    // centred on it.
    for (const Case c : {Case{639, 576}, Case{463, 384}, Case{300, 384}}) {
        SCOPED_TRACE(c.width);
        const int height = 700;  // spans several bands, the last one partial
        QImage image(c.width, height, QImage::Format_RGBA8888);
        image.fill(Qt::white);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                // A diagonal stripe pattern plus a centre column, so any shift in cropping or
                // centring changes the decoded dots.
                if ((x * 7 + y * 3) % 11 < 4 || x == c.width / 2) image.setPixelColor(x, y, Qt::black);
            }
        }
        // Format_RGBA8888 stores R, G, B, A bytes per pixel, and with four bytes per pixel the
        // rows carry no padding, so the bits form one contiguous RGBA buffer.
        const std::span<const std::uint8_t> rgba(image.constBits(), static_cast<std::size_t>(image.sizeInBytes()));
        const auto bgra = PrinterPlatform::rgbaToBgra(rgba, c.width, height);
        const auto bytes = EscPosRaster::encode(bgra, c.width, height);
        const auto document =
            test::decodeEscPos(QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
        EXPECT_TRUE(document.startsWithReset);
        EXPECT_TRUE(document.endsWithCut);
        EXPECT_GT(document.bands, 1);
        EXPECT_LE(document.largestBandRows, 2303);
        // The decoded size is the head width by the full height, so no rows are lost at band
        // boundaries.
        ASSERT_EQ(document.image.size(), QSize(c.head, height));
        EXPECT_EQ(document.image, test::expectedEscPosDots(image, c.head));
    }
}

}  // namespace
}  // namespace zentill

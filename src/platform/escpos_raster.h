#pragma once

// ESC/POS raster output for receipt printers attached without a driver (raw queues).

#include <cstdint>
#include <span>
#include <vector>

namespace zentill {

class EscPosRaster {
public:
    // Print-head widths in dots: 80 mm heads print 72 mm, 58 mm heads 48 mm, at 203 dpi.
    static constexpr int kWideHead = 576;
    static constexpr int kNarrowHead = 384;
    // One GS v 0 command carries at most 2303 rows on common printers; smaller bands also keep
    // the printer's receive buffer from overflowing.
    static constexpr int kBandRows = 256;
    // Darker than this (0..255 luma) prints as a black dot.
    static constexpr int kThreshold = 128;

    // 576 for images at least as wide as the 80 mm head, else 384.
    static int headWidth(int imageWidth);

    // ESC @, the image as GS v 0 bands (centre-cropped or centred on the head, thresholded),
    // then GS V 66 0: feed to the cutter and cut. bgra holds width * height * 4 bytes.
    static std::vector<std::uint8_t> encode(std::span<const std::uint8_t> bgra, int width, int height);
};

}  // namespace zentill

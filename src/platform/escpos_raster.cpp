#include "platform/escpos_raster.h"

#include <algorithm>
#include <stdexcept>

namespace zentill {

int EscPosRaster::headWidth(int imageWidth) {
    return imageWidth >= kWideHead ? kWideHead : kNarrowHead;
}

std::vector<std::uint8_t> EscPosRaster::encode(std::span<const std::uint8_t> bgra, int width, int height) {
    if (width <= 0 || height < 0 || bgra.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
        throw std::invalid_argument("ESC/POS raster: fewer pixels than width × height");
    }
    const int head = headWidth(width);
    const int bytesPerRow = head / 8;
    // Positive: image columns cut from the left (wider than the head); negative: head dots
    // left blank (narrower). Either way the image's centre lands on the head's centre, where the
    // receipt's margins are the part that falls away.
    const int offset = (width - head) / 2;

    std::vector<std::uint8_t> out;
    const int bands = (height + kBandRows - 1) / kBandRows;
    out.reserve(2 + static_cast<std::size_t>(bands) * 8 + static_cast<std::size_t>(bytesPerRow) * height + 4);
    out.insert(out.end(), {0x1B, 0x40});  // ESC @: reset modes left by a previous job

    for (int top = 0; top < height; top += kBandRows) {
        const int rows = std::min(kBandRows, height - top);
        out.insert(out.end(), {0x1D, 0x76, 0x30, 0x00, static_cast<std::uint8_t>(bytesPerRow & 0xFF),
                               static_cast<std::uint8_t>(bytesPerRow >> 8), static_cast<std::uint8_t>(rows & 0xFF),
                               static_cast<std::uint8_t>(rows >> 8)});
        for (int y = top; y < top + rows; ++y) {
            const std::uint8_t* row = bgra.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
            for (int byte = 0; byte < bytesPerRow; ++byte) {
                std::uint8_t bits = 0;
                for (int bit = 0; bit < 8; ++bit) {
                    const int x = offset + byte * 8 + bit;
                    if (x < 0 || x >= width) continue;
                    const std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
                    const int luma = (p[2] * 299 + p[1] * 587 + p[0] * 114) / 1000;
                    if (luma < kThreshold) bits |= static_cast<std::uint8_t>(0x80 >> bit);
                }
                out.push_back(bits);
            }
        }
    }
    out.insert(out.end(), {0x1D, 0x56, 0x42, 0x00});  // GS V 66 0: feed to the cutter, then cut
    return out;
}

}  // namespace zentill

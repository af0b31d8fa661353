/*
 * Lays out receipt text in one column. Helvetica and Helvetica-Bold glyph widths are read once
 * from libharu into a per-process table, and measure, lineHeight and ascent scale those 1/1000-em
 * figures by the point size. wrap breaks WinAnsi text into lines that fit a given width. row
 * transcodes each cell from UTF-8, wraps it, centres the cells vertically against the tallest one,
 * aligns each line horizontally and appends it to m_texts with its baseline, then advances
 * m_height. gap, rule, text and row each add to m_height, so the order they are called in is the
 * receipt's top-to-bottom order.
 */
#include "utils/receipt_column.h"

#include "utils/receipt_builder.h"
#include "utils/win_ansi.h"

#include <hpdf.h>

#include <algorithm>
#include <array>
#include <memory>

namespace zentill {

namespace {

// Glyph widths (1/1000 em) of the 256 WinAnsi codes, plus the vertical metrics.
struct FontMetrics {
    // Indexed by the unsigned byte value; entry 0 stays 0 because measureFont starts at code 1.
    std::array<double, 256> widths{};
    double ascent = 0;
    double descent = 0;
};

struct Metrics {
    FontMetrics regular;
    FontMetrics bold;
};

// libharu error handler: it ignores both codes and only raises the bool passed as user data, so
// loadMetrics can check once after both fonts are measured instead of after every call.
void noteError(HPDF_STATUS, HPDF_STATUS, void* failed) { *static_cast<bool*>(failed) = true; }

FontMetrics measureFont(HPDF_Doc doc, const char* name) {
    FontMetrics metrics;
    HPDF_Font font = HPDF_GetFont(doc, name, "WinAnsiEncoding");
    // With no font the metrics stay all zero.
    if (font == nullptr)
        return metrics;
    // Each byte is measured on its own, so the table holds no kerning between pairs.
    for (int code = 1; code < 256; ++code) {
        const auto byte = static_cast<HPDF_BYTE>(code);
        metrics.widths[code] = HPDF_Font_TextWidth(font, &byte, 1).width;
    }
    metrics.ascent = HPDF_Font_GetAscent(font);
    metrics.descent = HPDF_Font_GetDescent(font);
    return metrics;
}

// The metrics are libharu's own tables for the base-14 fonts, read once per process.
Metrics loadMetrics() {
    bool failed = false;
    // The document exists only to reach the fonts; the unique_ptr with HPDF_Free releases it on
    // every path, including both throws below.
    std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, decltype(&HPDF_Free)> doc(HPDF_New(&noteError, &failed),
                                                                              &HPDF_Free);
    if (!doc)
        throw ReceiptLayoutError("PDF library could not start");
    Metrics metrics{measureFont(doc.get(), "Helvetica"), measureFont(doc.get(), "Helvetica-Bold")};
    if (failed)
        throw ReceiptLayoutError("PDF library has no Helvetica metrics");
    return metrics;
}

const FontMetrics& metricsOf(ReceiptFont font) {
    // Function-local static, loaded on first use; if loadMetrics throws, initialisation is not
    // complete and the next call tries again.
    static const Metrics metrics = loadMetrics();
    return font == ReceiptFont::Bold ? metrics.bold : metrics.regular;
}

// Small slack so that a text measured at exactly the cell width stays on one line.
constexpr double kFitSlack = 1e-6;

}  // namespace

double ReceiptColumn::measure(std::string_view winAnsi, TextStyle style) {
    const FontMetrics& metrics = metricsOf(style.font);
    double units = 0;
    for (char c : winAnsi)
        units += metrics.widths[static_cast<unsigned char>(c)];
    // Widths are in 1/1000 em, so a 500-unit glyph at the default 7.65 pt is 3.825 pt wide.
    return units * style.size / 1000.0;
}

double ReceiptColumn::lineHeight(TextStyle style) {
    const FontMetrics& metrics = metricsOf(style.font);
    // Rows stack lines at exactly this pitch, with no extra leading.
    return (metrics.ascent - metrics.descent) * style.size / 1000.0;
}

double ReceiptColumn::ascent(TextStyle style) { return metricsOf(style.font).ascent * style.size / 1000.0; }

double ReceiptColumn::naturalWidth(std::string_view utf8, TextStyle style) {
    // Transcodes first so that the widths index the same bytes that will be drawn; trailing blanks
    // are dropped per line, as wrap drops them.
    const std::string winAnsi = win_ansi::fromUtf8(utf8);
    double widest = 0;
    std::size_t start = 0;
    while (true) {
        // For the last line find returns npos, and npos - start still makes substr run to the end.
        const std::size_t end = winAnsi.find('\n', start);
        std::string_view line = std::string_view(winAnsi).substr(start, end - start);
        while (!line.empty() && line.back() == ' ')
            line.remove_suffix(1);
        widest = std::max(widest, measure(line, style));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return widest;
}

std::vector<std::string> ReceiptColumn::wrap(std::string_view text, TextStyle style, double width) {
    const FontMetrics& metrics = metricsOf(style.font);
    const double scale = style.size / 1000.0;
    auto glyph = [&](char c) { return metrics.widths[static_cast<unsigned char>(c)] * scale; };
    auto rightTrimmed = [](std::string_view s) {
        while (!s.empty() && s.back() == ' ')
            s.remove_suffix(1);
        return std::string(s);
    };

    std::vector<std::string> lines;
    std::size_t paragraphStart = 0;
    while (true) {
        // find gives npos for the last paragraph and min maps it to text.size(), so an empty text
        // or a trailing newline still yields one empty line.
        const std::size_t paragraphEnd = std::min(text.find('\n', paragraphStart), text.size());
        std::size_t pos = paragraphStart;
        // do-while so that an empty paragraph still produces one empty line.
        do {
            const std::size_t lineStart = pos;
            std::size_t breakAt = std::string_view::npos;  // a blank after some visible text
            bool seenVisible = false;
            double used = 0;
            std::size_t i = lineStart;
            for (; i < paragraphEnd; ++i) {
                const char c = text[i];
                if (c == ' ') {
                    // Only the first blank of a run after visible text becomes the break point, so
                    // the line ends before the whole run; leading blanks never do.
                    if (seenVisible && (i == lineStart || text[i - 1] != ' '))
                        breakAt = i;
                } else {
                    // Blanks may hang past the edge; a visible character may not, unless it
                    // is the line's first.
                    if (i > lineStart && used + glyph(c) > width + kFitSlack)
                        break;
                    seenVisible = true;
                }
                // Blanks add width too, so a long run of blanks can push the next word onto a new
                // line.
                used += glyph(c);
            }
            // Three outcomes: the rest of the paragraph fits, a blank gives a break, or a word is
            // cut.
            if (i == paragraphEnd) {
                lines.push_back(rightTrimmed(text.substr(lineStart, i - lineStart)));
                pos = paragraphEnd;
            } else if (breakAt != std::string_view::npos) {
                lines.push_back(rightTrimmed(text.substr(lineStart, breakAt - lineStart)));
                pos = breakAt;
                while (pos < paragraphEnd && text[pos] == ' ')
                    ++pos;
            } else {
                // A word wider than the line is cut before the first character that overflows; the
                // i > lineStart test keeps at least one character, so pos always advances.
                lines.push_back(std::string(text.substr(lineStart, i - lineStart)));
                pos = i;
            }
        } while (pos < paragraphEnd);
        if (paragraphEnd == text.size())
            break;
        paragraphStart = paragraphEnd + 1;
    }
    return lines;
}

void ReceiptColumn::rule() {
    // The centre sits half a point below the current top, in the middle of the 1 pt strip.
    m_ruleCentres.push_back(m_height + 0.5);
    m_height += 1;
}

void ReceiptColumn::text(std::string_view utf8, TextStyle style, TextAlign align) {
    row({Cell{utf8, style, align, 0, m_width}});
}

void ReceiptColumn::row(std::initializer_list<Cell> cells) {
    struct Laid {
        const Cell* cell;
        std::vector<std::string> lines;
        double height;
    };
    std::vector<Laid> laid;
    laid.reserve(cells.size());
    double rowHeight = 0;
    for (const Cell& cell : cells) {
        // A negative width is clamped to 0, which wrap turns into one visible character per line.
        auto lines = wrap(win_ansi::fromUtf8(cell.utf8), cell.style, std::max(0.0, cell.width));
        const double height = static_cast<double>(lines.size()) * lineHeight(cell.style);
        rowHeight = std::max(rowHeight, height);
        laid.push_back({&cell, std::move(lines), height});
    }
    for (Laid& entry : laid) {
        const Cell& cell = *entry.cell;
        const double step = lineHeight(cell.style);
        // Shorter cells are centred: a one-line cell beside a three-line cell of the same style
        // starts one line down.
        double top = m_height + (rowHeight - entry.height) / 2;
        for (std::string& line : entry.lines) {
            // An empty line places nothing but still advances top.
            if (!line.empty()) {
                double x = cell.x;
                if (cell.align != TextAlign::Left) {
                    // Right alignment puts all the free space on the left; centring splits it in
                    // half.
                    const double free = cell.width - measure(line, cell.style);
                    x += cell.align == TextAlign::Center ? free / 2 : free;
                }
                // The line is moved out because laid is discarded after this loop.
                m_texts.push_back({std::move(line), cell.style.font, cell.style.size, x, top + ascent(cell.style)});
            }
            top += step;
        }
    }
    m_height += rowHeight;
}

}  // namespace zentill

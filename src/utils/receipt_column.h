#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zentill {

enum class ReceiptFont { Regular, Bold };  // Helvetica, Helvetica-Bold
enum class TextAlign { Left, Center, Right };

struct TextStyle {
    ReceiptFont font = ReceiptFont::Regular;
    double size = 7.65;
};

// One line of WinAnsi text at its baseline, in points from the column's top left (y down).
struct PlacedText {
    std::string winAnsi;
    ReceiptFont font;
    double size;
    double x;
    double baseline;
};

// The receipt's single column of blocks stacked from the top. Texts are transcoded to
// WinAnsi, measured with the base-14 font metrics and broken into lines here, so nothing
// is left for the PDF library to drop or overflow.
class ReceiptColumn {
public:
    struct Cell {
        std::string_view utf8;
        TextStyle style;
        TextAlign align;
        double x;
        double width;
    };

    explicit ReceiptColumn(double width) : m_width(width) {}

    void gap(double height) { m_height += height; }
    // A strip 1 pt high holding a 1 pt line across the column.
    void rule();
    // A text across the full width.
    void text(std::string_view utf8, TextStyle style, TextAlign align);
    // Cells side by side, centred on each other vertically.
    void row(std::initializer_list<Cell> cells);

    double width() const { return m_width; }
    double height() const { return m_height; }
    const std::vector<PlacedText>& texts() const { return m_texts; }
    const std::vector<double>& ruleCentres() const { return m_ruleCentres; }

    // Widest line of the text, in points.
    static double naturalWidth(std::string_view utf8, TextStyle style);
    static double lineHeight(TextStyle style);
    static double ascent(TextStyle style);
    // Breaks WinAnsi text into lines no wider than `width`: at blanks where possible, inside
    // a word that is wider than the line, at "\n" always. Every line holds at least one
    // character, so any width makes progress; no character but break blanks is lost.
    static std::vector<std::string> wrap(std::string_view winAnsi, TextStyle style, double width);
    static double measure(std::string_view winAnsi, TextStyle style);

private:
    double m_width;
    double m_height = 0;
    std::vector<PlacedText> m_texts;
    std::vector<double> m_ruleCentres;
};

}  // namespace zentill

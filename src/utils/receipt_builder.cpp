/*
 * Builds receipt PDFs. Each public entry point sizes a ReceiptColumn from the paper width and
 * fills it with invoice or test-print content through the row helpers. Then render draws the
 * column's rules and placed texts onto a single libharu page. Helpers place cells at x offsets
 * measured from the content's left edge; render adds the left margin and turns top-down positions
 * into PDF's bottom-up y. PdfDocument wraps the libharu handle so library failures surface as
 * ReceiptLayoutError at named check points. The coroutine forms return the synchronous result.
 */
#include "utils/receipt_builder.h"

#include "utils/number_text.h"
#include "utils/receipt_column.h"
#include "utils/receipt_date.h"
#include "utils/win_ansi.h"

#include <hpdf.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace zentill {

namespace {

// 72 points per inch over 25.4 mm per inch, so one millimetre is about 2.835 pt and 80 mm paper is
// about 226.8 pt wide.
constexpr double kPointsPerMm = 72.0 / 25.4;
// The default page is 600 mm tall, about 1700.8 pt; render only ever makes it taller.
constexpr double kPageHeight = 600 * kPointsPerMm;
constexpr double kMarginTop = 2 * kPointsPerMm;
constexpr double kMarginBottom = 2 * kPointsPerMm;
constexpr double kMarginLeft = 5 * kPointsPerMm;
constexpr double kMarginRight = 6 * kPointsPerMm;
// libharu's largest page side; both the page width and the needed height are checked against it.
constexpr double kMaxPageSide = HPDF_MAX_PAGE_SIZE;

constexpr TextStyle kShopName{ReceiptFont::Bold, 11.9};
constexpr TextStyle kTitle{ReceiptFont::Bold, 9.35};
constexpr TextStyle kWelcome{ReceiptFont::Regular, 8.5};
constexpr TextStyle kBody{ReceiptFont::Regular, 7.65};
constexpr TextStyle kBodyBold{ReceiptFont::Bold, 7.65};
constexpr TextStyle kSubLine{ReceiptFont::Regular, 6.8};

// Widths and spaces are in points; kNameLimit counts UTF-8 characters, as shortName measures them.
constexpr double kLabelCellWidth = 46;
constexpr double kLabelValueSpace = 3;
constexpr double kItemCellSpace = 4;
constexpr std::size_t kNameLimit = 32;

// Owns one libharu document. libharu reports failures through a C callback that must not
// unwind through the library, so the callback only records the first failure and `check`
// turns it into an exception between calls.
class PdfDocument {
public:
    // The callback receives this object as its user data, so it must stay at one address; copying
    // is deleted.
    PdfDocument() : m_doc(HPDF_New(&PdfDocument::onError, this)) {
        if (m_doc == nullptr)
            throw ReceiptLayoutError("PDF library could not start");
    }
    ~PdfDocument() { HPDF_Free(m_doc); }
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    HPDF_Doc get() const { return m_doc; }

    // Throws with the first recorded status in hex and the step name, e.g. status 4117 reads "PDF
    // error 0x1015 while adding the page". The status is never cleared, so every later check
    // throws too.
    void check(const char* step) const {
        if (m_error == HPDF_OK)
            return;
        char code[16];
        auto end = std::to_chars(code, code + sizeof code, static_cast<unsigned long>(m_error), 16).ptr;
        throw ReceiptLayoutError(std::string("PDF error 0x") + std::string(code, end) + " while " + step);
    }

    // Saves into libharu's in-memory stream, then copies it out in a loop. A read stops at end of
    // stream or when no bytes arrive, and a total short of the reported size throws.
    QByteArray save() {
        HPDF_SaveToStream(m_doc);
        check("writing the document");
        const HPDF_UINT32 size = HPDF_GetStreamSize(m_doc);
        QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
        HPDF_UINT32 read = 0;
        while (read < size) {
            HPDF_UINT32 chunk = size - read;
            const HPDF_STATUS status =
                HPDF_ReadFromStream(m_doc, reinterpret_cast<HPDF_BYTE*>(bytes.data()) + read, &chunk);
            // chunk goes in as the room left and comes back as the bytes actually read.
            read += chunk;
            if (status == HPDF_STREAM_EOF || chunk == 0)
                break;
            check("reading the document");
        }
        if (read != size)
            throw ReceiptLayoutError("PDF document was cut short");
        return bytes;
    }

private:
    // Runs inside libharu, so it only records and never throws; later statuses and the detail
    // argument are dropped.
    static void onError(HPDF_STATUS error, HPDF_STATUS, void* self) {
        auto* doc = static_cast<PdfDocument*>(self);
        if (doc->m_error == HPDF_OK)
            doc->m_error = error;
    }

    HPDF_Doc m_doc;
    HPDF_STATUS m_error = HPDF_OK;
};

double contentWidthFor(int paperWidthMm) {
    const double pageWidth = paperWidthMm * kPointsPerMm;
    const double content = pageWidth - kMarginLeft - kMarginRight;
    if (content <= 0)
        throw ReceiptLayoutError("Paper width of " + std::to_string(paperWidthMm) +
                                 " mm leaves no room inside the margins");
    if (pageWidth > kMaxPageSide)
        throw ReceiptLayoutError("Paper width of " + std::to_string(paperWidthMm) + " mm is wider than a PDF page");
    return content;
}

// Writes the column on one page. Content that does not fit the 600 mm page grows the page
// (a receipt must never lose lines) up to the largest page PDF allows.
QByteArray render(const ReceiptColumn& column, int paperWidthMm) {
    const double pageWidth = paperWidthMm * kPointsPerMm;
    // A column 2000 pt tall needs about 2011.3 pt with the 4 mm of margins, so the page grows; one
    // of 1000 pt keeps the 1700.8 pt default.
    const double needed = kMarginTop + column.height() + kMarginBottom;
    if (needed > kMaxPageSide)
        throw ReceiptLayoutError("Receipt is too long for one page");
    const double pageHeight = std::max(kPageHeight, needed);

    PdfDocument pdf;
    HPDF_SetCompressionMode(pdf.get(), HPDF_COMP_ALL);
    HPDF_Page page = HPDF_AddPage(pdf.get());
    pdf.check("adding the page");
    HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(pageWidth));
    HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(pageHeight));
    HPDF_Font regular = HPDF_GetFont(pdf.get(), "Helvetica", "WinAnsiEncoding");
    HPDF_Font bold = HPDF_GetFont(pdf.get(), "Helvetica-Bold", "WinAnsiEncoding");
    pdf.check("setting up the page");

    // Column positions are measured down from the top, so they are subtracted from the top margin
    // line.
    const double top = pageHeight - kMarginTop;
    // All rules form one path with a single stroke at 1 pt, each spanning the full column width.
    if (!column.ruleCentres().empty()) {
        HPDF_Page_SetLineWidth(page, 1);
        for (double centre : column.ruleCentres()) {
            const auto y = static_cast<HPDF_REAL>(top - centre);
            HPDF_Page_MoveTo(page, static_cast<HPDF_REAL>(kMarginLeft), y);
            HPDF_Page_LineTo(page, static_cast<HPDF_REAL>(kMarginLeft + column.width()), y);
        }
        HPDF_Page_Stroke(page);
    }

    // The font is only set when font or size differs from the previous text, so the content stream
    // stays short; the null start forces a set on the first text.
    HPDF_Page_BeginText(page);
    HPDF_Font currentFont = nullptr;
    double currentSize = 0;
    for (const PlacedText& text : column.texts()) {
        // Only Bold maps to Helvetica-Bold; every other font is Helvetica.
        HPDF_Font font = text.font == ReceiptFont::Bold ? bold : regular;
        if (font != currentFont || text.size != currentSize) {
            HPDF_Page_SetFontAndSize(page, font, static_cast<HPDF_REAL>(text.size));
            currentFont = font;
            currentSize = text.size;
        }
        HPDF_Page_TextOut(page, static_cast<HPDF_REAL>(kMarginLeft + text.x),
                          static_cast<HPDF_REAL>(top - text.baseline), text.winAnsi.c_str());
    }
    HPDF_Page_EndText(page);
    // One check covers all drawing calls, since the callback keeps the first failure.
    pdf.check("drawing the receipt");
    return pdf.save();
}

// A missing value and an empty one both count as absent, so their rows are skipped.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// Label row: a 46 pt bold label with " :", then the value filling the rest.
void ReceiptBuilder::row2(ReceiptColumn& column, const std::string& label, const std::string& value) {
    // With a 133.2 pt column, the caption cell spans 0–46 and the value starts at 49 with 84.2 pt.
    const std::string caption = label + " :";
    const double valueX = kLabelCellWidth + kLabelValueSpace;
    column.row({{caption, kBodyBold, TextAlign::Left, 0, kLabelCellWidth},
                {value, kBody, TextAlign::Left, valueX, column.width() - valueX}});
}

// Total row: the value at its natural width on the right, the label filling the rest.
void ReceiptBuilder::totalRow(ReceiptColumn& column, const std::string& label, const std::string& value,
                              bool emphasised) {
    const TextStyle style = emphasised ? kTitle : kBody;
    // The value is capped at the column width so valueX never goes negative; the label gets
    // whatever is left.
    const double valueWidth = std::min(ReceiptColumn::naturalWidth(value, style), column.width());
    const double valueX = column.width() - valueWidth;
    column.row({{label, style, TextAlign::Left, 0, valueX}, {value, style, TextAlign::Right, valueX, valueWidth}});
}

// Item and heading rows: name and amount share what the natural-width middle cell leaves,
// 6 : 3.
void ReceiptBuilder::itemRow(ReceiptColumn& column, const std::string& name, const std::string& qty,
                             const std::string& amount, bool heading) {
    const TextStyle style = heading ? kBodyBold : kBody;
    const double qtyWidth = std::min(ReceiptColumn::naturalWidth(qty, style), column.width());
    // With a 133.2 pt column and a 10 pt quantity: flexible is 115.2, the name gets 76.8, the
    // amount 38.4, qty sits at 80.8 and the amount at 94.8, ending at 133.2. A quantity too wide
    // for the row leaves zero here.
    const double flexible = std::max(0.0, column.width() - qtyWidth - 2 * kItemCellSpace);
    const double nameWidth = flexible * 6 / 9;
    const double amountWidth = flexible * 3 / 9;
    const double qtyX = nameWidth + kItemCellSpace;
    const double amountX = qtyX + qtyWidth + kItemCellSpace;
    column.row({{name, style, TextAlign::Left, 0, nameWidth},
                {qty, style, TextAlign::Center, qtyX, qtyWidth},
                {amount, style, TextAlign::Right, amountX, amountWidth}});
}

std::string ReceiptBuilder::shortName(const std::string& name) {
    // Length is counted in UTF-8 characters, not bytes; a 40-character name becomes its first 31
    // plus ".", 32 in all.
    if (win_ansi::utf8Length(name) <= kNameLimit)
        return name;
    return std::string(win_ansi::utf8Prefix(name, kNameLimit - 1)) + ".";
}

std::string ReceiptBuilder::fmtDate(const std::string& date) { return receipt_date::format(date); }

std::optional<std::string> ReceiptBuilder::gstinLine(const std::optional<std::string>& gstin) {
    if (!gstin)
        return std::nullopt;
    const std::string trimmed(number_text::trimUtf8(*gstin));
    if (trimmed.empty())
        return std::nullopt;
    // Case-insensitive test of the first five bytes: "gstin 29…" stays as is, while "29ABC…" gets
    // the prefix. Shorter text just yields a shorter head.
    std::string head = trimmed.substr(0, 5);
    for (char& c : head)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return head == "GSTIN" ? trimmed : "GSTIN: " + trimmed;
}

std::optional<std::string> ReceiptBuilder::itemTaxCaption(const InvoiceItem& item) {
    if (!item.taxRate)
        return std::nullopt;
    // Rate 18 with tax 9 gives "Tax 18% 9.00"; a missing tax amount prints as 0.00.
    std::string caption = "Tax " + number_text::countText(*item.taxRate) + "% " +
                          number_text::amountText(item.taxAmount.value_or(0));
    if (item.hsnCode)
        caption = "HSN " + *item.hsnCode + " | " + caption;
    return caption;
}

std::vector<TaxLine> ReceiptBuilder::taxRows(const InvoiceData& data) {
    // Explicit tax lines win over data.tax even when both are set. With no lines and a tax of zero
    // or below there are no tax rows.
    if (!data.taxLines.empty())
        return data.taxLines;
    if (data.tax > 0)
        return {TaxLine{"Tax", data.tax, false}};
    return {};
}

// Parameters taken by value live in the coroutine frame; exceptions from the build reach the
// awaiter through the task.
QCoro::Task<QByteArray> ReceiptBuilder::buildPdf(InvoiceData data, int paperWidthMm) {
    co_return buildPdfSync(data, paperWidthMm);
}

QCoro::Task<QByteArray> ReceiptBuilder::buildTestPdf(QString storeName, int paperWidthMm) {
    co_return buildTestPdfSync(storeName, paperWidthMm);
}

QByteArray ReceiptBuilder::buildPdfSync(const InvoiceData& data, int paperWidthMm) {
    // contentWidthFor can throw before any content is built.
    ReceiptColumn column(contentWidthFor(paperWidthMm));
    buildInvoiceContent(column, data);
    return render(column, paperWidthMm);
}

QByteArray ReceiptBuilder::buildTestPdfSync(const QString& storeName, int paperWidthMm) {
    ReceiptColumn column(contentWidthFor(paperWidthMm));
    buildTestContent(column, storeName.toStdString());
    return render(column, paperWidthMm);
}

void ReceiptBuilder::buildInvoiceContent(ReceiptColumn& column, const InvoiceData& data) {
    using number_text::amountText;
    using number_text::countText;

    column.text(data.vendorName, kShopName, TextAlign::Center);
    if (present(data.vendorAddress)) {
        column.gap(2);
        column.text(*data.vendorAddress, kBody, TextAlign::Center);
    }
    if (present(data.vendorPhone)) {
        column.gap(1);
        column.text(*data.vendorPhone, kBody, TextAlign::Center);
    }
    if (auto gstin = gstinLine(data.vendorGstin)) {
        column.gap(1);
        column.text(*gstin, kBodyBold, TextAlign::Center);
    }
    column.gap(4);
    column.rule();
    column.gap(3);
    // Any type other than "order" prints as INVOICE.
    column.text(data.type == "order" ? "ORDER RECEIPT" : "INVOICE", kTitle, TextAlign::Center);
    column.text(data.number, kBody, TextAlign::Center);
    column.gap(4);
    row2(column, "Date", fmtDate(data.date));
    row2(column, "Customer", data.customerName);
    if (present(data.customerPhone))
        row2(column, "Phone", *data.customerPhone);
    column.gap(4);
    column.rule();
    column.gap(2);

    itemRow(column, "Item", "Qty", "Amount", true);
    column.rule();
    for (const InvoiceItem& item : data.items) {
        itemRow(column, shortName(item.name), countText(item.qty), amountText(item.total), false);
        // A unit-price line appears only above one unit; a fractional 1.5 also qualifies.
        if (item.qty > 1)
            column.text("  @" + amountText(item.price) + " each", kSubLine, TextAlign::Left);
        if (auto caption = itemTaxCaption(item))
            column.text("  " + *caption, kSubLine, TextAlign::Left);
        column.gap(5);
    }
    column.rule();
    column.gap(2);

    totalRow(column, "Subtotal", amountText(data.subtotal));
    if (data.discount > 0)
        totalRow(column, "Discount", "-" + amountText(data.discount));
    // Tax already included in the prices is marked "(incl.)" after its label.
    for (const TaxLine& line : taxRows(data))
        totalRow(column, line.included ? line.label + " (incl.)" : line.label, amountText(line.amount));
    column.rule();
    totalRow(column, "TOTAL", amountText(data.total), true);
    column.gap(4);
    column.rule();
    column.gap(2);
    row2(column, "Payment", data.paymentMethod);
    if (present(data.notes))
        row2(column, "Note", *data.notes);
    column.gap(6);
    column.text("Thank you for your business!", kBodyBold, TextAlign::Center);
}

void ReceiptBuilder::buildTestContent(ReceiptColumn& column, const std::string& storeName) {
    std::string name(number_text::trimUtf8(storeName));
    // A blank or whitespace-only store name falls back to "Zentill".
    if (name.empty())
        name = "Zentill";
    column.text(name, kShopName, TextAlign::Center);
    column.gap(4);
    column.rule();
    column.gap(4);
    column.text("Welcome to " + name, kWelcome, TextAlign::Center);
    column.gap(6);
    column.rule();
    column.gap(6);
    column.text("*** TEST PRINT ***", kTitle, TextAlign::Center);
    column.gap(4);
    column.text("This is a test print from", kBody, TextAlign::Center);
    column.text("the Zentill.", kBody, TextAlign::Center);
    column.gap(2);
    column.text("Printer is working correctly!", kBody, TextAlign::Center);
    column.gap(6);
    column.rule();
}

}  // namespace zentill

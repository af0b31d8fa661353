/*
 * Builds receipt PDFs with ReceiptBuilder, from JSON fixtures or hand-made InvoiceData, and reads
 * them back through ReceiptPdf's lines, words with boxes, info and font listings to check page
 * size, block order, alignment, wrapping, rounding, character replacement and layout errors. Most
 * tests use the synchronous builders; the last one awaits the coroutine forms. Positions are in
 * PDF points (1/72 inch): 58 mm is 164.41 pt, 80 mm is 226.77 pt and the usual page height 1700.79
 * pt is 600 mm. The left margin 14.17 pt is 5 mm and the right margin 17.01 pt is 6 mm.
 */
#include "support/receipt_pdf_tools.h"
#include "utils/receipt_builder.h"

#include <QRegularExpression>
#include <gtest/gtest.h>
#include <qcorotask.h>

#include <fstream>

using zentill::InvoiceData;
using zentill::InvoiceItem;
using zentill::ReceiptBuilder;
using zentill::ReceiptLayoutError;
using zentill::TaxLine;
using zentill::test::PdfWord;
using zentill::test::ReceiptPdf;

namespace {

// ZENTILL_FIXTURES_DIR is a compile-time string literal joined to the path. type is passed through
// to fromJson and defaults to "invoice".
InvoiceData fixture(const char* name, const std::string& type = "invoice") {
    std::ifstream file(std::string(ZENTILL_FIXTURES_DIR "/print_data/") + name);
    return InvoiceData::fromJson(nlohmann::json::parse(file), type);
}

// One item: quantity 3 at 12.5 each, total 37.5. The optional item fields are empty, so no
// per-item tax line prints.
InvoiceData simpleInvoice() {
    InvoiceData data;
    data.number = "INV-1";
    data.date = "2024-05-01 14:05:00";
    data.vendorName = "Corner Shop";
    data.items = {InvoiceItem{"Tea", 3, 12.5, 37.5, std::nullopt, std::nullopt, std::nullopt}};
    data.subtotal = 37.5;
    data.total = 37.5;
    return data;
}

// Lines of the page as poppler reads them, each with its blanks squeezed to one.
QStringList squeezed(const ReceiptPdf& pdf) {
    // simplified() trims each line and collapses runs of blanks, so spaced columns read as e.g.
    // "Item Qty Amount".
    QStringList lines = pdf.lines();
    for (QString& line : lines)
        line = line.simplified();
    return lines;
}

double mediaBoxValue(const QString& info, int index) {
    const auto match = QRegularExpression(R"(MediaBox:\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+))").match(info);
    return match.captured(index + 1).toDouble();
}

TEST(ReceiptPdf, PageFormatAndFonts) {
    struct Case {
        int mm;
        double width;
    };
    // 58 mm × 72 / 25.4 = 164.41 pt and 80 mm gives 226.77 pt. The height is 1700.79 pt (600 mm)
    // for both widths.
    for (const Case c : {Case{58, 164.41}, Case{80, 226.77}}) {
        const ReceiptPdf pdf(ReceiptBuilder::buildPdfSync(fixture("invoice_basic.json"), c.mm));
        const QString info = pdf.info();
        EXPECT_NEAR(mediaBoxValue(info, 2), c.width, 0.01) << c.mm;
        EXPECT_NEAR(mediaBoxValue(info, 3), 1700.79, 0.01) << c.mm;
        EXPECT_TRUE(info.contains(QRegularExpression(R"(Pages:\s+1\n)"))) << info.toStdString();

        const QString fonts = pdf.fonts();
        // Both fonts must be listed as Type 1 with WinAnsi encoding, followed by "no".
        EXPECT_TRUE(fonts.contains(QRegularExpression(R"(Helvetica\s+Type 1\s+WinAnsi\s+no)"))) << fonts.toStdString();
        EXPECT_TRUE(fonts.contains(QRegularExpression(R"(Helvetica-Bold\s+Type 1\s+WinAnsi\s+no)")))
            << fonts.toStdString();
    }
}

TEST(ReceiptPdf, InvoiceBlocksInOrder) {
    const ReceiptPdf pdf(ReceiptBuilder::buildPdfSync(fixture("invoice_basic.json"), 80));
    const QStringList lines = squeezed(pdf);
    const QStringList expected = {
        "Sharma Kirana & General Store",
        "GSTIN: 27AAPFS1234K1Z5",
        "INVOICE",
        "INV-2024-001021",
        "Date : 01/05/2024 08:35",
        "Customer : Priya Deshpande",
        "Phone : +91 90110 22334",
        "Item Qty Amount",
        "Basmati Rice Premium Long Grain. 2 1090.00",  // 40 characters cut to 31 and a point
        "@545.00 each",
        "HSN 1006 | Tax 5% 51.90",
        "Tata Salt 1 kg 1 28.00",
        "HSN 2501 | Tax 0% 0.00",
        "Amul Butter 500 g 1.50 412.50",
        "@275.00 each",
        "HSN 0405 | Tax 12% 44.20",
        "Subtotal 1530.50",
        "Discount -30.00",
        "CGST (incl.) 48.05",
        "SGST (incl.) 48.05",
        "TOTAL 1500.50",
        "Payment : UPI",
        "Note : Goods once sold will not be taken back.",
        "Thank you for your business!",
    };
    // Each expected line is searched from just after the previous match. This checks order while
    // allowing other lines in between.
    qsizetype at = 0;
    for (const QString& want : expected) {
        const qsizetype found = lines.indexOf(want, at);
        EXPECT_GE(found, 0) << "missing or out of order: " << want.toStdString() << "\n"
                            << lines.join('\n').toStdString();
        // On a miss, at stays put so the remaining lines are still checked and reported.
        if (found >= 0)
            at = found + 1;
    }
    const QString text = pdf.layoutText().simplified();
    EXPECT_FALSE(text.contains("5 kg Bag"));
    // The tax lines replace the overall tax.
    EXPECT_FALSE(text.contains("96.10"));
    // The rupee sign is not printed.
    EXPECT_FALSE(text.contains(QString::fromUtf8("₹")));
}

TEST(ReceiptPdf, Alignment) {
    const ReceiptPdf pdf(ReceiptBuilder::buildPdfSync(fixture("invoice_basic.json"), 80));
    // right = 226.77 − 17.01 = 209.76 pt and centre = (14.17 + 209.76) / 2 ≈ 111.97 pt.
    const double left = 14.17, right = 226.77 - 17.01, centre = (left + right) / 2;
    const std::vector<PdfWord> words = pdf.words();

    // Centred heading, left cells at the margin, amounts flush with the right margin.
    const PdfWord title = pdf.word("INVOICE");
    EXPECT_NEAR((title.xMin + title.xMax) / 2, centre, 0.5);
    EXPECT_NEAR(pdf.word("Item").xMin, left, 0.3);
    EXPECT_NEAR(pdf.word("Amount").xMax, right, 0.3);
    EXPECT_NEAR(pdf.word("1530.50").xMax, right, 0.3);
    EXPECT_NEAR(pdf.word("1500.50").xMax, right, 0.3);
    EXPECT_NEAR(pdf.word("Subtotal").xMin, left, 0.3);
    // Label rows: the value starts 49 pt after the margin.
    EXPECT_NEAR(pdf.word("UPI").xMin, left + 49, 0.3);

    // The long address wraps into centred lines, all inside the margins.
    const PdfWord shop = pdf.word("Shop");
    const PdfWord pune = pdf.word("Pune,");
    // The wrapped part of the address starts on a lower line than the shop name, with 0.1 pt of
    // slack.
    EXPECT_GT(pune.yMin, shop.yMax - 0.1);
    // Every word on the page, not just the address, must stay within the margins to 0.3 pt.
    for (const PdfWord& w : words) {
        EXPECT_GE(w.xMin, left - 0.3) << w.text.toStdString();
        EXPECT_LE(w.xMax, right + 0.3) << w.text.toStdString();
    }

}

TEST(ReceiptPdf, CellsOfARowAreCentredVertically) {
    // On 58 mm the cut item name wraps; qty and amount sit at the middle of its lines.
    const ReceiptPdf pdf(ReceiptBuilder::buildPdfSync(fixture("invoice_basic.json"), 58));
    const PdfWord firstLine = pdf.word("Basmati");
    const PdfWord lastLine = pdf.word("Grain.");
    // Assert, because the centring check below only means something when the name spans more than
    // one line.
    ASSERT_GT(lastLine.yMin, firstLine.yMax - 0.1) << "the cut name should wrap";
    const double rowMiddle = (firstLine.centreY() + lastLine.centreY()) / 2;
    EXPECT_NEAR(pdf.word("1090.00").centreY(), rowMiddle, 0.5);
    EXPECT_NEAR(pdf.word("2").centreY(), rowMiddle, 0.5);
    // The amount is flush with the 58 mm right edge: 164.41 − 17.01 = 147.40 pt.
    EXPECT_NEAR(pdf.word("1090.00").xMax, 164.41 - 17.01, 0.3);
}

TEST(ReceiptPdf, TitlesAndOptionalRows) {
    InvoiceData data = simpleInvoice();
    // "order" selects the ORDER RECEIPT title. A blank-only GSTIN, a zero discount and a missing
    // phone each drop their row. A NaN total prints as "NaN".
    data.type = "order";
    data.discount = 0;
    data.tax = 7.2;
    data.vendorGstin = "   ";
    data.total = std::numeric_limits<double>::quiet_NaN();
    QStringList lines = squeezed(ReceiptPdf(ReceiptBuilder::buildPdfSync(data, 58)));
    EXPECT_TRUE(lines.contains("ORDER RECEIPT"));
    EXPECT_TRUE(lines.contains("Tea 3 37.50"));
    // Quantity 3 adds an "@unit price each" line. With quantity 1 below it is left out.
    EXPECT_TRUE(lines.contains("@12.50 each"));
    EXPECT_TRUE(lines.contains("Tax 7.20"));
    EXPECT_TRUE(lines.contains("TOTAL NaN"));
    EXPECT_FALSE(lines.join('\n').contains("GSTIN"));
    EXPECT_FALSE(lines.join('\n').contains("Discount"));
    EXPECT_FALSE(lines.join('\n').contains("Phone"));

    // The type match is case-sensitive, so "Order" falls back to the INVOICE title.
    data.type = "Order";
    data.discount = 5;
    data.tax = 0;
    data.items[0].qty = 1;
    lines = squeezed(ReceiptPdf(ReceiptBuilder::buildPdfSync(data, 58)));
    EXPECT_TRUE(lines.contains("INVOICE"));
    EXPECT_TRUE(lines.contains("Discount -5.00"));
    EXPECT_FALSE(lines.join('\n').contains("each"));
    EXPECT_FALSE(lines.join('\n').contains("Tax"));

    // A NaN discount is left out just like zero.
    data.discount = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(squeezed(ReceiptPdf(ReceiptBuilder::buildPdfSync(data, 58))).join('\n').contains("Discount"));
}

TEST(ReceiptPdf, AmountTiesRoundAwayFromZero) {
    InvoiceData data = simpleInvoice();
    // 0.125, 2.625 and −0.375 are exact in binary, so these are true ties. Rounding half to even
    // would give 0.12 and 2.62.
    data.items[0].total = 0.125;
    data.subtotal = 2.625;
    data.total = -0.375;
    const QStringList lines = squeezed(ReceiptPdf(ReceiptBuilder::buildPdfSync(data, 80)));
    EXPECT_TRUE(lines.contains("Tea 3 0.13")) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains("Subtotal 2.63"));
    EXPECT_TRUE(lines.contains("TOTAL -0.38"));
}

TEST(ReceiptPdf, LongUnbreakableTextLosesNothingOn58mm) {
    const ReceiptPdf pdf(ReceiptBuilder::buildPdfSync(fixture("invoice_long_words.json"), 58));
    // Joined without blanks and line breaks, the page holds every character of the long
    // words; each word stays inside the margins.
    QString text = pdf.layoutText();
    // Removing all whitespace rejoins words that were broken across lines, so the checks cover
    // every character.
    text.remove(QRegularExpression(R"(\s)"));
    EXPECT_TRUE(text.contains("Supercalifragilisticexpialidociousandevenlongerthanthatgeneralstore")) << text.toStdString();
    EXPECT_TRUE(text.contains("Plot-No.123/456-Industrial-Area-Phase-II-Sector-Eighteen-Gurugram-Haryana-122015"));
    // At least three occurrences: the item amount, the subtotal and the total.
    EXPECT_GE(text.count("1000000.00"), 3) << "item, subtotal and total amounts";
    for (const PdfWord& w : pdf.words()) {
        EXPECT_GE(w.xMin, 14.17 - 0.3) << w.text.toStdString();
        EXPECT_LE(w.xMax, 164.41 - 17.01 + 0.3) << w.text.toStdString();
    }
}

TEST(ReceiptPdf, AccentsPrintAndUnsupportedCharactersShowAReplacement) {
    InvoiceData data = simpleInvoice();
    data.vendorName = "Café Mocha";
    data.customerName = "José Núñez";
    // Characters outside the font's WinAnsi set become one "?" each: the rupee sign gives one and
    // the three-code-point word gives three.
    data.items[0].name = "Chai ₹ चाय";
    data.notes = R"(Paid (UPI) \ ref 12)";
    const QString text = ReceiptPdf(ReceiptBuilder::buildPdfSync(data, 80)).layoutText();
    EXPECT_TRUE(text.contains(QString::fromUtf8("Café Mocha"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromUtf8("José Núñez")));
    EXPECT_TRUE(text.contains("Chai ? ???"));
    // Parentheses and the backslash must come back unchanged.
    EXPECT_TRUE(text.contains(R"(Paid (UPI) \ ref 12)")) << "PDF string delimiters are escaped";

    // The test receipt trims the shop name before use.
    const QString test = ReceiptPdf(ReceiptBuilder::buildTestPdfSync(QString::fromUtf8("  Café  "), 58)).layoutText();
    EXPECT_TRUE(test.contains(QString::fromUtf8("Welcome to Café")));
}

TEST(ReceiptPdf, TestReceipt) {
    for (const QString& name : {QString("  Corner Shop "), QString("   ")}) {
        const ReceiptPdf pdf(ReceiptBuilder::buildTestPdfSync(name, 80));
        // A blank name falls back to a default shop name in both heading lines.
        const QString shop = name.trimmed().isEmpty() ? "Zentill" : "Corner Shop";
        EXPECT_EQ(squeezed(pdf), (QStringList{shop, "Welcome to " + shop, "*** TEST PRINT ***",
                                              "This is a test print from", "the Zentill.",
                                              "Printer is working correctly!"}));
        // The test receipt also uses the 600 mm page height.
        EXPECT_NEAR(mediaBoxValue(pdf.info(), 3), 1700.79, 0.01);
    }
}

TEST(ReceiptPdf, VeryLongReceiptGrowsThePageInsteadOfLosingLines) {
    InvoiceData data = simpleInvoice();
    for (int i = 0; i < 150; ++i)
        data.items.push_back(InvoiceItem{"Line " + std::to_string(i), 1, 1, 1, std::nullopt, std::nullopt, std::nullopt});
    const ReceiptPdf pdf(ReceiptBuilder::buildPdfSync(data, 80));
    // 151 items exceed the standard 600 mm page, so the height grows and the last line is still
    // the closing thanks.
    EXPECT_GT(mediaBoxValue(pdf.info(), 3), 1700.79);
    const QStringList lines = squeezed(pdf);
    EXPECT_TRUE(lines.contains("Line 149 1 1.00"));
    EXPECT_EQ(lines.last(), "Thank you for your business!");

    for (int i = 0; i < 1500; ++i)
        data.items.push_back(InvoiceItem{"More", 1, 1, 1, std::nullopt, std::nullopt, std::nullopt});
    // With 1651 items the builder gives up with ReceiptLayoutError instead of producing a page.
    EXPECT_THROW(ReceiptBuilder::buildPdfSync(data, 80), ReceiptLayoutError);
}

TEST(ReceiptPdf, WidthsOutsideThePageLimitsAreLayoutErrors) {
    // Widths from 11 mm down, zero, negative and very large are all refused.
    for (int mm : {11, 0, -80, 6000})
        EXPECT_THROW(ReceiptBuilder::buildPdfSync(simpleInvoice(), mm), ReceiptLayoutError) << mm;
    // A narrow but possible roll still lays out, one character per line where needed.
    EXPECT_NO_THROW(ReceiptBuilder::buildTestPdfSync("Shop", 12));
    EXPECT_THROW(ReceiptBuilder::buildTestPdfSync("Shop", 11), ReceiptLayoutError);
}

// The arguments are taken by value because a coroutine keeps its parameters across suspension, and
// references could dangle. It returns the error text, or "no error" if the build succeeds.
QCoro::Task<std::string> awaitLayoutFailure(InvoiceData data, int paperWidthMm) {
    try {
        co_await ReceiptBuilder::buildPdf(std::move(data), paperWidthMm);
    } catch (const ReceiptLayoutError& error) {
        co_return error.what();
    }
    co_return "no error";
}

TEST(ReceiptPdf, AsyncFormsAnswerBytesOrThrowToTheAwaiter) {
    const QByteArray bytes = QCoro::waitFor(ReceiptBuilder::buildPdf(simpleInvoice(), 58));
    // A PDF file starts with the "%PDF-" header.
    EXPECT_TRUE(bytes.startsWith("%PDF-"));
    EXPECT_TRUE(QCoro::waitFor(ReceiptBuilder::buildTestPdf("Shop", 80)).startsWith("%PDF-"));
    // QCoro::waitFor never returns when the awaited task throws, so the failure is awaited
    // by a coroutine, the way the printing code awaits it.
    EXPECT_EQ(QCoro::waitFor(awaitLayoutFailure(simpleInvoice(), 10)), "Paper width of 10 mm leaves no room inside the margins");
}

}  // namespace

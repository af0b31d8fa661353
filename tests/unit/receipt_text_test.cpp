/*
 * Pins the text helpers used to lay out receipts: date reformatting with the offset folded into
 * UTC, GSTIN lines, per-item tax captions and tax rows, name shortening, WinAnsi transcoding and
 * column word wrap. Each helper is called directly, and its result is compared with expected
 * strings, mostly from case tables.
 */
#include "utils/receipt_builder.h"
#include "utils/receipt_column.h"
#include "utils/win_ansi.h"

#include <gtest/gtest.h>

using zentill::InvoiceData;
using zentill::InvoiceItem;
using zentill::ReceiptBuilder;
using zentill::ReceiptColumn;
using zentill::ReceiptFont;
using zentill::TaxLine;
using zentill::TextStyle;

namespace {

// A recognised date becomes DD/MM/YYYY HH:MM with seconds and fractions dropped, and a missing
// time becomes 00:00. The offset is subtracted to give UTC: 14:05+05:30 becomes 08:35, even across
// a leap day or a year end. Signed and six-digit years are kept as numbers. Text that fails a
// calendar or clock check, or is not recognised, is returned cut to its first 16 characters.
TEST(ReceiptText, FormatsDates) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"2024-05-01 14:05:00", "01/05/2024 14:05"},
        {"20240501T1405", "01/05/2024 14:05"},
        {"2024-05-01T08:35:00.000000Z", "01/05/2024 08:35"},
        {"2024-05-01T14:05:00+05:30", "01/05/2024 08:35"},
        {"2024-05-01", "01/05/2024 00:00"},
        {"2024-05-01T14", "01/05/2024 14:00"},
        {"2024-05-01T14:05 Z", "01/05/2024 14:05"},
        {"2024-05-01T14:05:00 -0130", "01/05/2024 15:35"},
        {"2024-05-01T14:05:09,123z", "01/05/2024 14:05"},
        {"2024-05-01T14:05:09+05", "01/05/2024 09:05"},
        {"2024-03-01T02:00+05:30", "29/02/2024 20:30"},  // back over a leap day
        {"2023-03-01T02:00+05:30", "28/02/2023 20:30"},
        {"2023-12-31T22:00-03:00", "01/01/2024 01:00"},  // forward into the next year
        {"2024-01-01T00:00:00+00:01", "31/12/2023 23:59"},
        {"+002024-05-01T10:00", "01/05/2024 10:00"},
        {"-0001-12-31", "31/12/-1 00:00"},
        {"123456-01-02", "02/01/123456 00:00"},
        {"2024-0501", "01/05/2024 00:00"},
        {"01-05-2024 14:05:33", "01-05-2024 14:05"},
        {"2024-13-01", "2024-13-01"},
        {"2024-02-30", "2024-02-30"},
        {"2023-02-29T10:00", "2023-02-29T10:00"},
        {"2024-05-32 10:00", "2024-05-32 10:00"},
        {"2024-05-01T24:00", "2024-05-01T24:00"},
        {"2024-05-01T12:60", "2024-05-01T12:60"},
        {"2024-05-01T12:00+24:00", "2024-05-01T12:00"},
        {"2024-05-01T12:00.5", "2024-05-01T12:00"},  // a fraction only follows seconds
        {"2024-05-01Z", "2024-05-01Z"},
        {"2024-05-01T", "2024-05-01T"},
        {"yesterday", "yesterday"},
        {"", ""},
        {"Mittwoch, 1. Mai 2024", "Mittwoch, 1. Mai"},
        {"\xC3\xA9t\xC3\xA9 2024-05-01 10:00 IST", "\xC3\xA9t\xC3\xA9 2024-05-01 1"},  // characters, not bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReceiptBuilder::fmtDate(c.in), c.out) << c.in;
}

// A bare number gets the "GSTIN: " prefix. Text that already starts with the word, in any case, is
// trimmed and kept as written. Blank or missing input gives no line.
TEST(ReceiptText, GstinLine) {
    EXPECT_EQ(ReceiptBuilder::gstinLine(std::string("27AAPFS1234K1Z5")), "GSTIN: 27AAPFS1234K1Z5");
    EXPECT_EQ(ReceiptBuilder::gstinLine(std::string("  gstin 27AAPFS1234K1Z5 ")), "gstin 27AAPFS1234K1Z5");
    EXPECT_EQ(ReceiptBuilder::gstinLine(std::string("GSTIN:27A")), "GSTIN:27A");
    EXPECT_EQ(ReceiptBuilder::gstinLine(std::string("   ")), std::nullopt);
    EXPECT_EQ(ReceiptBuilder::gstinLine(std::nullopt), std::nullopt);
}

// No rate means no caption. A whole rate shows without decimals and 2.5 shows as 2.50, the amount
// shows with two decimals, and an HSN code is prefixed with a bar separator.
TEST(ReceiptText, ItemTaxCaptionAndTaxRows) {
    InvoiceItem item;
    EXPECT_EQ(ReceiptBuilder::itemTaxCaption(item), std::nullopt);
    item.taxRate = 18;
    EXPECT_EQ(ReceiptBuilder::itemTaxCaption(item), "Tax 18% 0.00");
    item.taxAmount = 9;
    item.hsnCode = "1006";
    EXPECT_EQ(ReceiptBuilder::itemTaxCaption(item), "HSN 1006 | Tax 18% 9.00");
    item.taxRate = 2.5;
    EXPECT_EQ(ReceiptBuilder::itemTaxCaption(item), "HSN 1006 | Tax 2.50% 9.00");

    // Without tax lines, a non-zero total tax yields one row labelled Tax. Once tax lines are
    // given, rows come only from those lines, even though data.tax is still set.
    InvoiceData data;
    EXPECT_TRUE(ReceiptBuilder::taxRows(data).empty());
    data.tax = 7.2;
    auto rows = ReceiptBuilder::taxRows(data);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].label, "Tax");
    EXPECT_EQ(rows[0].amount, 7.2);
    data.taxLines = {TaxLine{"CGST", 1, true}, TaxLine{"SGST", 1, true}};
    rows = ReceiptBuilder::taxRows(data);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].label, "CGST");
}

// Names of up to 32 characters pass unchanged, and longer ones keep 31 characters plus a full
// stop. Length counts UTF-8 characters, so 32 two-byte é pass whole and 33 characters are cut at
// byte 62, never inside a sequence.
TEST(ReceiptText, ShortNameCountsCharacters) {
    EXPECT_EQ(ReceiptBuilder::shortName(std::string(32, 'a')), std::string(32, 'a'));
    EXPECT_EQ(ReceiptBuilder::shortName(std::string(40, 'a')), std::string(31, 'a') + ".");
    std::string accented;
    for (int i = 0; i < 32; ++i)
        accented += "\xC3\xA9";  // é, two bytes each
    EXPECT_EQ(ReceiptBuilder::shortName(accented), accented);
    EXPECT_EQ(ReceiptBuilder::shortName(accented + "x"), accented.substr(0, 62) + ".");
}

// Characters that have a WinAnsi code map to that byte, and each other character becomes one ?
// whatever its byte length. A tab becomes a space, CRLF and a lone CR become LF, and each invalid
// byte becomes ?.
TEST(ReceiptText, TranscodesToWinAnsi) {
    using zentill::win_ansi::fromUtf8;
    EXPECT_EQ(fromUtf8("Caf\xC3\xA9"), "Caf\xE9");
    EXPECT_EQ(fromUtf8("\xE2\x82\xAC" "5 \xE2\x80\x94 x"), "\x80" "5 \x97 x");  // euro, em dash
    EXPECT_EQ(fromUtf8("\xE2\x82\xB9" "50"), "?50");                            // rupee sign
    EXPECT_EQ(fromUtf8("\xE0\xA4\xA8\xE0\xA4\xAE"), "??");                      // Devanagari
    EXPECT_EQ(fromUtf8("\xF0\x9F\x98\x80"), "?");                               // emoji
    EXPECT_EQ(fromUtf8("a\tb\r\nc\rd"), "a b\nc\nd");
    EXPECT_EQ(fromUtf8(std::string("\xC3") + "x\xFF"), "?x?");  // broken sequences
}

TEST(ReceiptText, WrapBreaksAtBlanksAndInsideLongWords) {
    const TextStyle body{ReceiptFont::Regular, 7.65};
    // The width is exactly that of the first piece, so the break must fall at the blank after the
    // comma.
    const double width = ReceiptColumn::measure("Shop No. 14,", body);
    EXPECT_EQ(ReceiptColumn::wrap("Shop No. 14, Market Road", body, width),
              (std::vector<std::string>{"Shop No. 14,", "Market Road"}));
    // Leading blanks are kept when the whole line fits.
    EXPECT_EQ(ReceiptColumn::wrap("  @12.50 each", body, 200), (std::vector<std::string>{"  @12.50 each"}));
    // Each newline starts a new line, so an empty line survives as an empty entry, and empty input
    // gives one empty line.
    EXPECT_EQ(ReceiptColumn::wrap("a\n\nb", body, 200), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(ReceiptColumn::wrap("", body, 200), (std::vector<std::string>{""}));

    // A word wider than the line is cut where it reaches the edge; nothing is lost.
    const std::string word = "1000000.00";
    const double narrow = ReceiptColumn::measure("1000", body);
    const auto pieces = ReceiptColumn::wrap(word, body, narrow);
    EXPECT_EQ(pieces, (std::vector<std::string>{"1000", "000.", "00"}));

    // No width at all still advances one character per line.
    EXPECT_EQ(ReceiptColumn::wrap("abc", body, 0), (std::vector<std::string>{"a", "b", "c"}));

    // Joined back, the lines hold every visible character in order.
    const std::string address = "Plot-No.123/456-Industrial-Area Phase-II Sector-Eighteen Gurugram";
    std::string joined;
    // Every line must fit within the width of 50, allowing for floating-point rounding.
    for (const auto& line : ReceiptColumn::wrap(address, body, 50)) {
        EXPECT_LE(ReceiptColumn::measure(line, body), 50 + 1e-9) << line;
        joined += line;
    }
    std::string visible;
    for (char c : address)
        if (c != ' ')
            visible += c;
    // Blanks at break points may be dropped, so both sides are compared with spaces removed.
    std::erase(joined, ' ');
    EXPECT_EQ(joined, visible);
}

}  // namespace

/*
 * Turns an ISO 8601-style date text into the receipt's "dd/MM/yyyy HH:mm" form. parse reads an
 * optionally signed year of 4 to 6 digits, and parseAfterYear reads the month, the day, an
 * optional time with seconds and a fraction, and an optional zone, rejecting fields that are out
 * of range. Cursor does the character reads and can rewind. formatIso converts a non-zero offset
 * to UTC: it turns the date into a day count, subtracts the offset in minutes and converts back.
 * format falls back to the first 16 UTF-8 characters of the raw text when formatIso returns
 * nullopt.
 */
#include "utils/receipt_date.h"

#include "utils/win_ansi.h"

#include <cstdint>

namespace zentill::receipt_date {

namespace {

// A read position over the text; digits is all-or-nothing and reset rewinds, which lets the parser
// try optional parts and back out of them.
class Cursor {
public:
    explicit Cursor(std::string_view text) : m_text(text) {}

    bool atEnd() const { return m_pos == m_text.size(); }
    bool peek(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }
    bool take(char c) {
        if (!peek(c))
            return false;
        ++m_pos;
        return true;
    }
    bool digitAt(std::size_t offset) const {
        // The bounds check comes first, so looking past the end just gives false.
        return m_pos + offset < m_text.size() && m_text[m_pos + offset] >= '0' && m_text[m_pos + offset] <= '9';
    }
    // Exactly `count` digits, or nothing consumed.
    std::optional<int> digits(std::size_t count) {
        // All digits are checked before any is consumed, so a failed call leaves m_pos unchanged.
        for (std::size_t k = 0; k < count; ++k)
            if (!digitAt(k))
                return std::nullopt;
        int value = 0;
        for (std::size_t k = 0; k < count; ++k)
            value = value * 10 + (m_text[m_pos + k] - '0');
        m_pos += count;
        return value;
    }
    std::size_t position() const { return m_pos; }
    void reset(std::size_t pos) { m_pos = pos; }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(std::int64_t y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1..12; parseAfterYear checks the month before it calls this.
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    // Years are counted from March, so the leap day falls at the end of the year and January and
    // February belong to the previous year.
    y -= m <= 2;
    // Rounds the era down for negative years, since integer division truncates toward zero.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For example 1970-01-01 gives 0 and 2024-03-01 gives 19783.
    return era * 146097 + doe - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
    // Undoes the final shift of daysFromCivil before splitting into eras.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

// Division that rounds toward minus infinity: floorDiv(-1, 1440) is -1 where plain division gives
// 0, so a time shifted before midnight lands on the previous day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Parsed {
    std::int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0;
    // Unset when the text has no zone; the time is then printed as written.
    std::optional<int> offsetMinutes;  // east of UTC
};

// Everything after the year: [-]MM[-]DD, then an optional time and zone, to the end.
std::optional<Parsed> parseAfterYear(Cursor c, std::int64_t year) {
    // c is a copy, so a failure here leaves the caller's cursor in place for the next year length.
    Parsed p;
    p.year = year;
    // Both separators are optional, so 2024-05-01 and 20240501 reach the same fields.
    c.take('-');
    auto month = c.digits(2);
    if (!month)
        return std::nullopt;
    c.take('-');
    auto day = c.digits(2);
    if (!day)
        return std::nullopt;
    p.month = *month;
    p.day = *day;
    // A date alone is valid; anything after it must start with T or a blank.
    if (!c.atEnd()) {
        if (!c.take('T') && !c.take(' '))
            return std::nullopt;
        auto hour = c.digits(2);
        if (!hour)
            return std::nullopt;
        p.hour = *hour;
        int second = 0;
        // Minutes and seconds, each optionally after ":"; a fraction only after seconds.
        const std::size_t beforeMinutes = c.position();
        // "T0930" and "T09:30" both give minute 30; with no minute digits the cursor is rewound to
        // before the ':' so a zone can still follow.
        c.take(':');
        if (auto minute = c.digits(2)) {
            p.minute = *minute;
            const std::size_t beforeSeconds = c.position();
            c.take(':');
            if (auto sec = c.digits(2)) {
                second = *sec;
                if (c.take('.') || c.take(',')) {
                    // A separator must be followed by at least one digit; the fraction is read and
                    // then dropped.
                    if (!c.digitAt(0))
                        return std::nullopt;
                    while (c.digitAt(0))
                        c.digits(1);
                }
            } else {
                c.reset(beforeSeconds);
            }
        } else {
            c.reset(beforeMinutes);
        }
        if (!c.atEnd()) {
            c.take(' ');
            if (c.take('Z') || c.take('z')) {
                p.offsetMinutes = 0;
            } else {
                // The sign is noted before take consumes it.
                const bool west = c.peek('-');
                if (!c.take('+') && !c.take('-'))
                    return std::nullopt;
                auto offsetHours = c.digits(2);
                if (!offsetHours || *offsetHours > 23)
                    return std::nullopt;
                int offsetMinutes = 0;
                const std::size_t beforeOffsetMinutes = c.position();
                c.take(':');
                if (auto om = c.digits(2)) {
                    if (*om > 59)
                        return std::nullopt;
                    offsetMinutes = *om;
                } else {
                    c.reset(beforeOffsetMinutes);
                }
                const int offset = *offsetHours * 60 + offsetMinutes;
                // "-05:30" gives -330 and "+0530" gives 330.
                p.offsetMinutes = west ? -offset : offset;
            }
        }
        // Seconds are range-checked here but not used anywhere else.
        if (p.hour > 23 || p.minute > 59 || second > 59)
            return std::nullopt;
    }
    // Any trailing character fails the parse.
    if (!c.atEnd())
        return std::nullopt;
    // The month is checked first so that daysInMonth only indexes its table with 1..12.
    if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > daysInMonth(p.year, p.month))
        return std::nullopt;
    return p;
}

std::optional<Parsed> parse(std::string_view text) {
    Cursor c(text);
    bool negative = false;
    // A leading sign allows expanded years such as -002024.
    if (c.peek('+') || c.peek('-')) {
        negative = c.peek('-');
        c.take(text.front());
    }
    std::size_t available = 0;
    // Counts at most six leading digits; the loop below tries the longest year first.
    while (available < 6 && c.digitAt(available))
        ++available;
    // The year takes 4 to 6 digits; a compact date such as 20240501 only parses with 4,
    // so shorter years are tried when a longer one leaves no valid rest.
    for (std::size_t length = available; length >= 4; --length) {
        // "20240501": length 6 leaves "01" with no day, length 5 gives month 50 and only one day
        // digit, length 4 gives 2024, 05, 01.
        Cursor rest = c;
        auto year = rest.digits(length);
        if (!year)
            continue;
        if (auto parsed = parseAfterYear(rest, negative ? -*year : *year))
            return parsed;
    }
    return std::nullopt;
}

// Every caller passes a value from 0 to 99, so two digits always suffice.
std::string twoDigits(int value) {
    return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

}  // namespace

std::optional<std::string> formatIso(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed)
        return std::nullopt;
    Parsed p = *parsed;
    // With a zero or absent offset the fields are already what gets printed.
    if (p.offsetMinutes && *p.offsetMinutes != 0) {
        const std::int64_t minutes =
            (daysFromCivil(p.year, p.month, p.day) * 24 + p.hour) * 60 + p.minute - *p.offsetMinutes;
        const std::int64_t days = floorDiv(minutes, 24 * 60);
        const std::int64_t minuteOfDay = minutes - days * 24 * 60;
        civilFromDays(days, p.year, p.month, p.day);
        p.hour = static_cast<int>(minuteOfDay / 60);
        p.minute = static_cast<int>(minuteOfDay % 60);
    }
    // The year comes from to_string, so it has no zero padding.
    return twoDigits(p.day) + "/" + twoDigits(p.month) + "/" + std::to_string(p.year) + " " + twoDigits(p.hour) +
           ":" + twoDigits(p.minute);
}

std::string format(std::string_view text) {
    if (auto iso = formatIso(text))
        return *iso;
    // The fallback counts characters, not bytes, so a multibyte character is never cut.
    return std::string(win_ansi::utf8Prefix(text, 16));
}

}  // namespace zentill::receipt_date

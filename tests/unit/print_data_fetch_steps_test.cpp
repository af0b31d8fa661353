/*
 * Checks the helpers that turn print-data fetch failures and responses into text.
 * isAuthRelatedError sorts messages into sign-in problems and others. shortErrorText drops a
 * leading "Exception:" label, and fetchFailureText wraps connection failures in a network-error
 * sentence. bodySnippet shortens response bodies, decodeResponseBody picks a decoding from the
 * Content-Type charset, and printDataPath builds the API path for a document kind and id.
 */
#include "services/print_data_fetch.h"
#include "services/print_errors.h"

#include <gtest/gtest.h>

#include <ostream>

#include <stdexcept>

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

using namespace zentill;

// The cases show case-insensitive substring matching on token, 401, unauthenticated and session
// wording. "4012" therefore matches too, while a 403 that says "Forbidden" does not.
TEST(IsAuthRelatedError, TellsTokenProblemsFromOtherFailures) {
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {"no token stored — open the app and sign in", true},
        {"401 unauthenticated — session may be expired", true},
        {"HTTP 500 — token refresh failed", true},
        {"Print data fetch failed:\n401 unauthenticated — session may be expired", true},
        {"HTTP 403 — {\"message\":\"Unauthenticated.\"}", true},
        {"HTTP 404 — order 4012 not found", true},  // merely contains the digits 401
        {"SESSION MAY BE EXPIRED", true},
        {"Network error — cannot reach server (Connection refused (127.0.0.1:9))", false},
        {"HTTP 403 — {\"message\":\"Forbidden\"}", false},
        {"HTTP 500 — ", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isAuthRelatedError(QString::fromUtf8(c.text)), c.expected) << c.text;
}

// Only a literal "Exception:" at the very start is dropped, with any blanks after it. The
// exception overload applies the same rule to what().
TEST(ShortErrorText, DropsOnlyALeadingExceptionPrefix) {
    EXPECT_EQ(shortErrorText(QStringLiteral("Exception: \t boom")), QStringLiteral("boom"));
    EXPECT_EQ(shortErrorText(QStringLiteral("Exception:boom")), QStringLiteral("boom"));
    EXPECT_EQ(shortErrorText(QStringLiteral("FormatException: bad")), QStringLiteral("FormatException: bad"));
    EXPECT_EQ(shortErrorText(QStringLiteral("boom Exception: x")), QStringLiteral("boom Exception: x"));
    EXPECT_EQ(shortErrorText(std::runtime_error("Exception: from what()")), QStringLiteral("from what()"));
}

// Timeouts, refusals, unreachable networks, missing routes and lookup failures get wrapped with
// the detail in brackets. TLS, URL and response-shape messages pass through unchanged.
TEST(FetchFailureText, WrapsConnectionProblemsOnly) {
    const char* network[] = {"Connection timed out after 6 s (a:1)", "connection REFUSED", "Network is unreachable",
                             "No route to host", "Socket error: host name lookup failed (x.invalid)",
                             "TimeoutException: no complete answer within 12 s"};
    for (const char* d : network) {
        EXPECT_EQ(fetchFailureText(QString::fromUtf8(d)),
                  QStringLiteral("Network error — cannot reach server (") + QString::fromUtf8(d) + QStringLiteral(")."));
    }
    const char* own[] = {"TLS handshake with 127.0.0.1:443 failed: The certificate is self-signed, and untrusted",
                         "Invalid URL: not a url/api/orders/1", "Response is JSON but not an object (array)"};
    for (const char* d : own) EXPECT_EQ(fetchFailureText(QString::fromUtf8(d)), QString::fromUtf8(d));
}

// Bodies up to 300 characters are returned whole; longer ones are cut to 300 and given a trailing
// ellipsis.
TEST(BodySnippet, CutsAfter300Characters) {
    EXPECT_EQ(bodySnippet(QString()), QString());
    EXPECT_EQ(bodySnippet(QString(300, u'x')), QString(300, u'x'));
    EXPECT_EQ(bodySnippet(QString(1000, u'x')), QString(300, u'x') + QChar(0x2026));
    // Characters outside the basic plane count once and are never split.
    QString emoji;
    // 301 emoji take 602 UTF-16 units. The cut keeps 300 whole pairs (600 units) plus the
    // ellipsis, for 601.
    for (int i = 0; i < 301; ++i) emoji += QString::fromUtf8("😀");
    const QString cut = bodySnippet(emoji);
    EXPECT_EQ(cut.size(), 601);
    EXPECT_TRUE(cut.at(599).isLowSurrogate());
    EXPECT_EQ(cut.back(), QChar(0x2026));
}

// Without a recognised UTF-8 charset the body is read as Latin-1, so the three rupee bytes become
// three characters. "utf-8" and "csUTF8" are recognised in any case and with quotes, while "utf8"
// and unknown names fall back to Latin-1.
TEST(DecodeResponseBody, FollowsTheCharsetParameter) {
    const QByteArray rupee = QByteArray("\xE2\x82\xB9");  // "₹" in UTF-8
    const QString asLatin1 = QString::fromLatin1(rupee);  // three characters
    const QString asUtf8 = QString::fromUtf8(rupee);
    struct Case {
        std::optional<QByteArray> contentType;
        QByteArray body;
        std::optional<QString> expected;  // nullopt: the decoding fails
    };
    const Case cases[] = {
        {std::nullopt, rupee, asLatin1},
        {QByteArray("application/json"), rupee, asLatin1},
        {QByteArray("application/json; charset=utf-8"), rupee, asUtf8},
        {QByteArray("application/json;charset=UTF-8"), rupee, asUtf8},
        {QByteArray("application/json; charset=\"utf-8\""), rupee, asUtf8},
        {QByteArray("Application/JSON; Charset=CSUTF8"), rupee, asUtf8},
        {QByteArray("application/json; charset=utf8"), rupee, asLatin1},
        {QByteArray("application/json; charset=x-unknown"), rupee, asLatin1},
        {QByteArray("text/plain; charset=ISO-8859-1"), QByteArray("Caf\xE9"), QStringLiteral("Café")},
        {QByteArray("application/json; charset=utf-8"), QByteArray("Caf\xE9"), std::nullopt},
        {QByteArray("application/json; charset=utf-8"), QByteArray("\xC0\xAF"), std::nullopt},      // overlong "/"
        {QByteArray("application/json; charset=utf-8"), QByteArray("\xED\xA0\x80"), std::nullopt},  // surrogate
        {QByteArray("application/json; charset=utf-8"), QByteArray("ab\xE2\x82"), std::nullopt},    // cut short
        {QByteArray("application/json; charset=us-ascii"), QByteArray("plain"), QStringLiteral("plain")},
        {QByteArray("application/json; charset=ANSI_X3.4-1968"), rupee, std::nullopt},
        {QByteArray("application/json; charset=cp367"), QByteArray("Caf\xE9"), std::nullopt},
        {QByteArray("application/json; charset"), rupee, std::nullopt},
        {QByteArray("application/json; charset=\"utf-8"), rupee, std::nullopt},
        {QByteArray("json"), rupee, std::nullopt},
        {QByteArray(""), rupee, std::nullopt},
        {QByteArray("application/json;"), rupee, std::nullopt},
    };
    for (const Case& c : cases) {
        const DecodedBody decoded = decodeResponseBody(c.body, c.contentType);
        const std::string label = c.contentType ? c.contentType->toStdString() : "(no header)";
        EXPECT_EQ(decoded.text, c.expected) << label;
        // Every failed decoding must carry a non-empty error text.
        if (!c.expected) {
            EXPECT_FALSE(decoded.error.isEmpty()) << label;
        }
    }
}

// Only the exact lowercase "order" maps to orders; every other kind maps to invoices.
// 9007199254740993 is 2^53 + 1, so the id must stay exact and not pass through a double.
TEST(PrintDataPath, OrdersAndEverythingElse) {
    EXPECT_EQ(printDataPath(QStringLiteral("order"), 1234), QStringLiteral("/api/orders/1234"));
    EXPECT_EQ(printDataPath(QStringLiteral("invoice"), 1234), QStringLiteral("/api/invoices/1234"));
    EXPECT_EQ(printDataPath(QStringLiteral("receipt"), 9007199254740993), QStringLiteral("/api/invoices/9007199254740993"));
    EXPECT_EQ(printDataPath(QStringLiteral("Order"), 1), QStringLiteral("/api/invoices/1"));
}

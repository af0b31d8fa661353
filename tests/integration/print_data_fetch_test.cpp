/*
 * Exercises fetchPrintData end to end against a FixtureBackend on loopback, one backend shared by
 * the whole suite and reset before each test. Each test shapes the backend's answer with setFault
 * (status, body, content type, encoding, delays, dropped connections, redirects) and runs the
 * coroutine to completion with QCoro::waitFor. It then checks the parsed printData JSON or the
 * exact error text, and often the request log the backend recorded. The helpers fetch, fetchOrder
 * and errorOf keep call sites short, and errorOf also expects that a failed result carries no
 * data. TearDown requires every fetch worker to stop, so a worker left running by a timed-out test
 * cannot carry into the next one.
 */
#include "services/print_data_fetch.h"
#include "services/print_errors.h"
#include "support/fixture_backend.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <ostream>
#include <qcorotask.h>

#include <memory>

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

using namespace std::chrono_literals;
using namespace zentill;
using zentill::test::FixtureBackend;

namespace {

// Every network-level failure text begins with this prefix; the tests append the expected
// description to it and check the closing ")." separately.
const QString kNetworkErrorStart = QStringLiteral("Network error — cannot reach server (");

class PrintDataFetchTest : public ::testing::Test {
protected:
    // One backend serves every test in the suite; if it failed to start, each test reports
    // startError from SetUp instead of the whole suite stopping here.
    static void SetUpTestSuite() { s_backend = std::make_unique<FixtureBackend>(); }
    static void TearDownTestSuite() { s_backend.reset(); }

    void SetUp() override {
        // ASSERT_TRUE in SetUp skips the test body on failure; reset then drops the fault and
        // request log left by the previous test, which later tests rely on when they expect an
        // empty log or a normal answer.
        ASSERT_TRUE(s_backend->isRunning()) << s_backend->startError().toStdString();
        s_backend->reset();
    }
    void TearDown() override {
        // Workers that outlived their caller's limit must end cleanly before the next test.
        EXPECT_TRUE(stopPrintDataFetchWorkers(10s));
    }

    static FixtureBackend& backend() { return *s_backend; }

    static PrintDataFetchResult fetch(QString origin, QString type, std::int64_t id, QString token,
                                      PrintDataFetchLimits limits = {}) {
        // QCoro::waitFor spins an event loop until the task finishes, so each call blocks the test
        // until the fetch succeeds or fails; the limits default to a value-initialised
        // PrintDataFetchLimits.
        return QCoro::waitFor(fetchPrintData(std::move(origin), std::move(type), id, std::move(token), limits));
    }
    static PrintDataFetchResult fetchOrder(std::int64_t id, PrintDataFetchLimits limits = {}) {
        // The common case: an "order" from the backend's own origin with its valid token, varied
        // only by id and limits.
        return fetch(backend().origin(), QStringLiteral("order"), id, backend().printToken(), limits);
    }
    static QString errorOf(const PrintDataFetchResult& result) {
        // EXPECT rather than ASSERT: a fetch that wrongly succeeds still returns "(no error)",
        // which then fails the caller's text comparison with a readable message.
        EXPECT_FALSE(result.printData.has_value());
        return result.error.value_or(QStringLiteral("(no error)"));
    }

    // A static inline member needs no out-of-class definition; unique_ptr lets TearDownTestSuite
    // destroy the backend at a known point.
    static inline std::unique_ptr<FixtureBackend> s_backend;
};

TEST_F(PrintDataFetchTest, FetchesDocumentsInEveryShape) {
    const PrintDataFetchResult order = fetchOrder(1001);  // "data" wrapper, raw UTF-8 with its charset
    ASSERT_TRUE(order.printData) << errorOf(order).toStdString();
    EXPECT_FALSE(order.error);
    // nlohmann::json::at throws on a missing key, which gtest reports as a failure of this test.
    EXPECT_EQ(order.printData->at("data").at("vendor").at("business_name"), "Café Mocha House");
    EXPECT_EQ(order.printData->at("data").at("notes"), "Thank you! Prices in ₹ include GST.");

    const PrintDataFetchResult invoice =  // flat, escaped JSON without a charset
        fetch(backend().origin(), QStringLiteral("invoice"), 5001, backend().printToken());
    ASSERT_TRUE(invoice.printData) << errorOf(invoice).toStdString();
    // The invoice is flat, so its fields sit at the top level rather than under "data".
    EXPECT_EQ(invoice.printData->at("invoice_number"), "INV/2026-27/5001");
    EXPECT_EQ(invoice.printData->at("vendor_gstin"), "33AAACC1234D1ZK");
}

TEST_F(PrintDataFetchTest, SendsOneGetWithAcceptAndBearerToken) {
    fetchOrder(1234);
    fetch(backend().origin(), QStringLiteral("invoice"), 1234, backend().printToken());
    fetch(backend().origin(), QStringLiteral("receipt"), 77, backend().printToken());

    const nlohmann::json log = backend().requests();
    // The size is asserted before indexing so log[1] and log[2] never read past the array; dump
    // prints the whole log when it fails.
    ASSERT_EQ(log.size(), 3u) << log.dump();
    EXPECT_EQ(log[0]["path"], "/api/orders/1234");
    EXPECT_EQ(log[1]["path"], "/api/invoices/1234");
    // A "receipt" is requested from the invoices path.
    EXPECT_EQ(log[2]["path"], "/api/invoices/77");
    for (const auto& request : log) {
        EXPECT_EQ(request["method"], "GET");
        EXPECT_EQ(request["headers"]["accept"], "application/json");
        // The log stores header names in lower case, so the keys here are lower case whatever the
        // client sent.
        EXPECT_EQ(request["headers"]["authorization"], "Bearer " + backend().printToken().toStdString());
    }
}

TEST_F(PrintDataFetchTest, MissingTokenAsksNothingOfTheBackend) {
    // An empty token fails before any request is made, which the empty log at the end confirms.
    const PrintDataFetchResult result = fetch(backend().origin(), QStringLiteral("order"), 1001, QString());
    EXPECT_EQ(errorOf(result), QStringLiteral("no token stored — open the app and sign in"));
    EXPECT_TRUE(isAuthRelatedError(*result.error));
    EXPECT_TRUE(backend().requests().empty());
}

TEST_F(PrintDataFetchTest, KeepsThePathOfAServerOverride) {
    const PrintDataFetchResult result =
        fetch(backend().origin() + QStringLiteral("/shop1"), QStringLiteral("order"), 1002, backend().printToken());
    ASSERT_TRUE(result.printData) << errorOf(result).toStdString();
    EXPECT_EQ(result.printData->at("order_number"), "ORD-1002");
    EXPECT_EQ(backend().requests().at(0)["path"], "/shop1/api/orders/1002");
}

TEST_F(PrintDataFetchTest, WrongTokenIsAnAuthFailure) {
    // Any token the backend does not know gets the 401 text.
    const PrintDataFetchResult result =
        fetch(backend().origin(), QStringLiteral("order"), 1001, QStringLiteral("1|expired"));
    EXPECT_EQ(errorOf(result), QStringLiteral("401 unauthenticated — session may be expired"));
    EXPECT_TRUE(isAuthRelatedError(*result.error));
}

TEST_F(PrintDataFetchTest, StatusOtherThan200BecomesHttpTextWithSnippet) {
    // These bodies test the snippet cut: 1000 'b' become 300 'b' followed by an ellipsis, while
    // exactly 300 'c' come through whole with no ellipsis.
    const std::string body1000(1000, 'b');
    const std::string body300(300, 'c');
    struct Case {
        nlohmann::json fault;
        QString expected;
        bool authRelated;
    };
    // A 401 gives a fixed text whatever its body, and a 403 counts as auth-related only when its
    // body says "Unauthenticated.". Any status other than 200, 201 included, becomes "HTTP
    // <status> — <snippet>".
    const Case cases[] = {
        {{{"status", 401}, {"body", "<html>anything at all</html>"}, {"content_type", "text/html"}},
         QStringLiteral("401 unauthenticated — session may be expired"), true},
        {{{"status", 403}, {"body", R"({"message":"Unauthenticated."})"}},
         QStringLiteral(R"(HTTP 403 — {"message":"Unauthenticated."})"), true},
        {{{"status", 403}, {"body", R"({"message":"This action is unauthorized."})"}},
         QStringLiteral(R"(HTTP 403 — {"message":"This action is unauthorized."})"), false},
        {{{"status", 404}, {"body", R"({"message":"Not Found"})"}, {"content_type", "application/json"}},
         QStringLiteral(R"(HTTP 404 — {"message":"Not Found"})"), false},
        {{{"status", 419}, {"body", "<html><title>Page Expired</title></html>"}, {"content_type", "text/html; charset=UTF-8"}},
         QStringLiteral("HTTP 419 — <html><title>Page Expired</title></html>"), false},
        {{{"status", 500}, {"body", ""}}, QStringLiteral("HTTP 500 — "), false},
        {{{"status", 502}, {"body", body1000}}, QString(300, u'b').prepend(QStringLiteral("HTTP 502 — ")) + QChar(0x2026), false},
        {{{"status", 503}, {"body", body300}}, QStringLiteral("HTTP 503 — ") + QString(300, u'c'), false},
        {{{"status", 201}, {"body", R"({"id":1})"}, {"content_type", "application/json"}},
         QStringLiteral(R"(HTTP 201 — {"id":1})"), false},
        // The snippet is decoded like any body: Latin-1 without a charset, UTF-8 when it says so.
        {{{"status", 500}, {"body", "Café"}, {"content_type", "text/plain"}},
         QStringLiteral("HTTP 500 — ") + QString::fromLatin1("Caf\xC3\xA9"), false},
        {{{"status", 500}, {"body", "Café"}, {"content_type", "text/plain; charset=utf-8"}}, QStringLiteral("HTTP 500 — Café"),
         false},
        // A header that does not parse fails the fetch even on an error status.
        {{{"status", 500}, {"body", "x"}, {"content_type", "text/plain; charset"}},
         QStringLiteral("Invalid Content-Type header: text/plain; charset"), false},
    };
    // Every case fetches order 1001; each failure message carries the fault's JSON to identify the
    // case.
    for (const Case& c : cases) {
        backend().setFault(c.fault);
        const PrintDataFetchResult result = fetchOrder(1001);
        EXPECT_EQ(errorOf(result), c.expected) << c.fault.dump();
        // value_or avoids dereferencing an empty optional when a case unexpectedly succeeds.
        EXPECT_EQ(isAuthRelatedError(result.error.value_or(QString())), c.authRelated) << c.fault.dump();
    }
}

TEST_F(PrintDataFetchTest, DecodesTheBodyByItsCharset) {
    // The expected name when the UTF-8 body is decoded as Latin-1, the fallback these cases expect
    // whenever no usable charset is given.
    const QString rupeeAsLatin1 = QString::fromLatin1("\xE2\x82\xB9");
    struct Case {
        nlohmann::json fault;
        std::optional<std::string> name;  // the decoded member; nullopt: the fetch fails
        QString errorStart;
    };
    const nlohmann::json utf8Body = {{"status", 200}, {"body", R"({"name":"₹"})"}};
    // with() copies the base fault and lets json::update overwrite it with the case's keys; a null
    // content_type is the case with no charset at all.
    auto with = [&](nlohmann::json extra) {
        nlohmann::json fault = utf8Body;
        fault.update(extra);
        return fault;
    };
    // UTF-8 is used only for the name utf-8 (any case, quoted or not), and "utf8" or an unknown
    // name falls back to Latin-1. us-ascii rejects the non-ASCII bytes, and a bare "charset" with
    // no value cannot be parsed. A Latin-1 body that claims UTF-8 fails validation.
    const Case cases[] = {
        {with({{"content_type", "application/json"}}), rupeeAsLatin1.toStdString(), {}},
        {with({{"content_type", nullptr}}), rupeeAsLatin1.toStdString(), {}},
        {with({{"content_type", "application/json; charset=utf-8"}}), "₹", {}},
        {with({{"content_type", "application/json; charset=\"UTF-8\""}}), "₹", {}},
        {with({{"content_type", "application/json; charset=utf8"}}), rupeeAsLatin1.toStdString(), {}},
        {with({{"content_type", "application/json; charset=klingon"}}), rupeeAsLatin1.toStdString(), {}},
        {with({{"content_type", "application/json; charset=us-ascii"}}), std::nullopt,
         QStringLiteral("Response body is not valid US-ASCII")},
        {with({{"content_type", "application/json; charset"}}), std::nullopt, QStringLiteral("Invalid Content-Type header")},
        {{{"status", 200}, {"body", R"({"name":"Café"})"}, {"encoding", "latin-1"},
          {"content_type", "application/json; charset=ISO-8859-1"}},
         "Café", {}},
        {{{"status", 200}, {"body", R"({"name":"Café"})"}, {"encoding", "latin-1"},
          {"content_type", "application/json; charset=utf-8"}},
         std::nullopt, QStringLiteral("Response body is not valid UTF-8")},
    };
    for (const Case& c : cases) {
        backend().setFault(c.fault);
        const PrintDataFetchResult result = fetchOrder(1001);
        if (c.name) {
            // ASSERT ends the test at the first case that should parse but does not, printing both
            // the fault and the error.
            ASSERT_TRUE(result.printData) << c.fault.dump() << " " << result.error.value_or(QString()).toStdString();
            EXPECT_EQ(result.printData->at("name"), *c.name) << c.fault.dump();
        } else {
            // Only the start of the text is fixed by each case.
            EXPECT_TRUE(errorOf(result).startsWith(c.errorStart)) << c.fault.dump() << " " << result.error->toStdString();
        }
    }
}

TEST_F(PrintDataFetchTest, BodiesThatAreNotAJsonObjectFailWithTheirOwnDescription) {
    struct Case {
        nlohmann::json fault;
        QString errorStart;
    };
    // An empty body is "not JSON"; valid JSON of the wrong kind names its type in parentheses.
    const Case cases[] = {
        {{{"status", 200}, {"body", "<!doctype html><p>Sign in</p>"}, {"content_type", "text/html"}},
         QStringLiteral("Response is not JSON: ")},
        {{{"status", 200}, {"body", ""}, {"content_type", "application/json"}}, QStringLiteral("Response is not JSON: ")},
        {{{"status", 200}, {"body", "[1,2]"}, {"content_type", "application/json"}},
         QStringLiteral("Response is JSON but not an object (array)")},
        {{{"status", 200}, {"body", "\"text\""}, {"content_type", "application/json"}},
         QStringLiteral("Response is JSON but not an object (string)")},
    };
    for (const Case& c : cases) {
        backend().setFault(c.fault);
        const QString error = errorOf(fetchOrder(1001));
        EXPECT_TRUE(error.startsWith(c.errorStart)) << error.toStdString();
        // A parse failure must not be reported as a network failure.
        EXPECT_FALSE(error.startsWith(kNetworkErrorStart)) << error.toStdString();
    }
}

TEST_F(PrintDataFetchTest, UnreachableServersGiveTheNetworkErrorText) {
    const QString token = backend().printToken();
    // As these tests use them, the limits are connection, request and whole run, in that order:
    // quickRequest cuts waiting for an answer at 0.3 s, and quickConnect cuts connecting at 0.3 s.
    const PrintDataFetchLimits quickRequest{5s, 300ms, 10s};
    const PrintDataFetchLimits quickConnect{300ms, 5s, 10s};
    struct Case {
        const char* what;
        QString origin;
        PrintDataFetchLimits limits;
        QString description;  // start of the description inside the network-error text
    };
    // refused uses a port nobody listens on and lookup a name that cannot resolve. silent accepts
    // over plain HTTP and never answers, so the request limit ends it. silent tls never finishes
    // the handshake, which counts as connecting, so the connection limit ends it.
    const Case cases[] = {
        {"refused", QStringLiteral("http://127.0.0.1:%1").arg(FixtureBackend::unusedPort()), quickRequest,
         QStringLiteral("Connection refused (127.0.0.1:")},
        {"lookup", QStringLiteral("http://print-backend.invalid"), quickRequest,
         QStringLiteral("Socket error: host name lookup failed (print-backend.invalid)")},
        // Accepts and never answers: the request limit ends it.
        {"silent", backend().silentOrigin(), quickRequest,
         QStringLiteral("TimeoutException: no complete answer within 0.3 s")},
        // The TLS handshake never completes: the connection limit ends it.
        {"silent tls", QStringLiteral("https://127.0.0.1:%1").arg(backend().silentPort()), quickConnect,
         QStringLiteral("Connection timed out after 0.3 s (127.0.0.1:")},
    };
    for (const Case& c : cases) {
        const QString error = errorOf(fetch(c.origin, QStringLiteral("order"), 1, token, c.limits));
        EXPECT_TRUE(error.startsWith(kNetworkErrorStart + c.description)) << c.what << ": " << error.toStdString();
        // The description is closed by ")." to match the parenthesis the prefix opens.
        EXPECT_TRUE(error.endsWith(QStringLiteral(")."))) << c.what;
        EXPECT_FALSE(isAuthRelatedError(error)) << c.what;
    }

    // A server that drops every connection without an answer (the client retries once on its own).
    backend().setFault({{"close", true}});
    // With the close fault, even the client's own retry is dropped, so the error reports the
    // closed socket.
    const QString closed = errorOf(fetchOrder(1001, quickRequest));
    EXPECT_TRUE(closed.startsWith(kNetworkErrorStart + QStringLiteral("Socket closed"))) << closed.toStdString();
    // The API accepts the request and never answers.
    backend().setFault({{"silent", true}});
    // Here the full text is pinned, including the 0.3 s taken from quickRequest's request limit.
    EXPECT_EQ(errorOf(fetchOrder(1001, quickRequest)),
              kNetworkErrorStart + QStringLiteral("TimeoutException: no complete answer within 0.3 s)."));
}

TEST_F(PrintDataFetchTest, ConnectionLimitDoesNotCutASlowAnswer) {
    // The connection limit covers connecting only; waiting for the answer is the request limit's.
    backend().setFault({{"delay_ms", 600}, {"times", 1}});
    const PrintDataFetchResult result = fetchOrder(1001, {100ms, 10s, 20s});
    EXPECT_TRUE(result.printData) << result.error.value_or(QString()).toStdString();
}

TEST_F(PrintDataFetchTest, CertificateThatDoesNotValidateFailsTheFetch) {
    // The TLS error is reported on its own, not wrapped in the network-error text, and no request
    // reaches the log.
    const QString error = errorOf(fetch(backend().tlsOrigin(), QStringLiteral("order"), 1001, backend().printToken()));
    EXPECT_TRUE(error.startsWith(QStringLiteral("TLS handshake with 127.0.0.1:"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("self-signed"))) << error.toStdString();
    EXPECT_FALSE(isAuthRelatedError(error));
    EXPECT_TRUE(backend().requests().empty());  // the token never went out
}

TEST_F(PrintDataFetchTest, FollowsRedirectsOnlyWithinTheOrigin) {
    // A one-time 301 to a relative path is followed, so asking for 1001 yields order 1002.
    backend().setFault({{"path", "/api/orders/1001"}, {"status", 301}, {"headers", {{"Location", "/api/orders/1002"}}},
                        {"times", 1}});
    const PrintDataFetchResult moved = fetchOrder(1001);
    ASSERT_TRUE(moved.printData) << errorOf(moved).toStdString();
    EXPECT_EQ(moved.printData->at("order_number"), "ORD-1002");

    // Another origin (same server under another name) never gets the bearer token.
    const QString elsewhere = backend().origin().replace(QStringLiteral("127.0.0.1"), QStringLiteral("localhost"));
    // reset drops the one-time fault's leftovers and the log, so the log below holds only this
    // fetch.
    backend().reset();
    backend().setFault({{"path", "/api/orders/1001"}, {"status", 302}, {"body", "moved"},
                        {"headers", {{"Location", (elsewhere + QStringLiteral("/api/orders/1002")).toStdString()}}}});
    // The refused redirect becomes an HTTP 302 error that names its target, and the log shows no
    // second request.
    EXPECT_EQ(errorOf(fetchOrder(1001)), QStringLiteral("HTTP 302 — redirect to another server refused: ") + elsewhere +
                                             QStringLiteral("/api/orders/1002"));
    const nlohmann::json log = backend().requests();
    ASSERT_EQ(log.size(), 1u) << log.dump();
    EXPECT_EQ(log[0]["path"], "/api/orders/1001");
}

TEST_F(PrintDataFetchTest, OriginThatIsNotAUrlFails) {
    // Text that is not a URL, a non-HTTP scheme, and an http URL with no host; each error shows
    // the full URL with the API path already appended.
    for (const char* origin : {"not a url", "ftp://127.0.0.1", "http://"}) {
        const QString error =
            errorOf(fetch(QString::fromUtf8(origin), QStringLiteral("order"), 7, backend().printToken()));
        EXPECT_EQ(error, QStringLiteral("Invalid URL: ") + QString::fromUtf8(origin) + QStringLiteral("/api/orders/7"));
    }
}

TEST_F(PrintDataFetchTest, WholeRunLimitAnswersAndDropsTheLateAnswer) {
    // The 1500 ms delay exceeds only the 200 ms whole-run limit; the connection and request limits
    // are far larger.
    backend().setFault({{"delay_ms", 1500}, {"times", 1}});
    const PrintDataFetchResult late = fetchOrder(1001, {6s, 12s, 200ms});
    EXPECT_EQ(errorOf(late), QStringLiteral("Timed out after 0.2 s waiting for the print data"));

    // The abandoned worker finishes on its own; its answer finds nobody waiting. The next fetch
    // is unaffected.
    EXPECT_EQ(runningPrintDataFetchWorkerCount(), 1);
    EXPECT_TRUE(QTest::qWaitFor([] { return runningPrintDataFetchWorkerCount() == 0; }, 10000));
    const PrintDataFetchResult next = fetchOrder(1002);
    ASSERT_TRUE(next.printData) << errorOf(next).toStdString();
    EXPECT_EQ(next.printData->at("order_number"), "ORD-1002");
}

// Both tasks are created before the first co_await, so the two fetches are in flight at once.
QCoro::Task<std::pair<PrintDataFetchResult, PrintDataFetchResult>> fetchTwo(QString origin, QString token) {
    auto first = fetchPrintData(origin, QStringLiteral("order"), 1001, token);
    auto second = fetchPrintData(origin, QStringLiteral("invoice"), 5002, token);
    PrintDataFetchResult a = co_await std::move(first);
    PrintDataFetchResult b = co_await std::move(second);
    co_return std::pair{std::move(a), std::move(b)};
}

TEST_F(PrintDataFetchTest, ConcurrentFetchesEachGetTheirOwnAnswer) {
    // Only the orders path is delayed, once, so the invoice answers first and each result must
    // still match its own request.
    backend().setFault({{"delay_ms", 300}, {"path", "/api/orders/"}, {"times", 1}});
    auto [order, invoice] = QCoro::waitFor(fetchTwo(backend().origin(), backend().printToken()));
    ASSERT_TRUE(order.printData && invoice.printData);
    EXPECT_EQ(order.printData->at("data").at("order_number"), "ORD-1001");
    EXPECT_EQ(invoice.printData->at("data").at("vendor").at("name"), "Déjà Brew Café");
}

TEST_F(PrintDataFetchTest, StoppingWorkersEndsAHangingFetch) {
    // At exit the program stops workers that still wait on a silent server.
    auto task = fetchPrintData(backend().silentOrigin(), QStringLiteral("order"), 1, backend().printToken(),
                               {6s, 60s, 60s});
    // One pass of the event loop lets the started fetch get under way before the workers are
    // stopped.
    QCoreApplication::processEvents();
    EXPECT_TRUE(stopPrintDataFetchWorkers(5s));
    // The task is awaited after the stop; its result carries the stop text, not a network error.
    const PrintDataFetchResult result = QCoro::waitFor(std::move(task));
    EXPECT_EQ(errorOf(result), QStringLiteral("Print data fetch stopped: the program is closing"));
}

}  // namespace

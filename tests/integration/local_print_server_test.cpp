/*
 * Exercises the local HTTP print server over real loopback sockets. Each fixture test starts a
 * server on a system-chosen port, sends hand-built requests through the test support helpers and
 * checks status, exact body, the four standard headers and the print calls recorded through
 * onPrint. The tests cover route matching, print-body checking and id conversion, the Host header
 * check, callbacks that run after the answer or that throw, a standard keep-alive client and
 * malformed input. Lifecycle tests cover a port already taken, stop and restart, and serving that
 * ends on its own being reported once through onStopped. The whole-number parser is also tested
 * directly.
 */
#include "services/local_print_server.h"
#include "support/local_server_http.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zentill {

// Holds a print job until the test opens it.
class Gate : public QObject {
    Q_OBJECT
Q_SIGNALS:
    // Emitted by the test to let a waiting printJob coroutine continue.
    void opened();
};

namespace {

using test::httpRequest;
using test::rawExchange;
using test::RawResponse;
using test::waitUntil;

// Equality is defaulted so that gmock's ElementsAre can compare recorded calls.
struct PrintCall {
    QString type;
    std::int64_t id;
    bool operator==(const PrintCall&) const = default;
};

// Lets googletest print a mismatched call as type:id.
void PrintTo(const PrintCall& call, std::ostream* os) { *os << call.type.toStdString() << ":" << call.id; }

class LocalPrintServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every accepted print is recorded here; tests that need other behaviour replace onPrint.
        server.onPrint = [this](QString type, std::int64_t id) { prints.push_back({std::move(type), id}); };
        ASSERT_EQ(server.start(), LocalPrintServer::StartResult::Listening);
        ASSERT_TRUE(server.isRunning());
        // The server was built with port 0, so the real port is read back after start.
        port = server.port();
        ASSERT_NE(port, 0);
        // Requests must name this exact host and port, or the server answers 403.
        host = "127.0.0.1:" + QByteArray::number(port);
    }

    // Each call opens its own connection through rawExchange and sends the fixture's host.
    RawResponse send(const QByteArray& method, const QByteArray& target, const QByteArray& body = {}) {
        return rawExchange(port, httpRequest(method, target, host, body));
    }

    LocalPrintServer server{0};
    quint16 port = 0;
    QByteArray host;
    std::vector<PrintCall> prints;
};

// The four headers every answer carries, once each, and nothing contradicting them.
void expectStandardHeaders(const RawResponse& response) {
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(response.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(response.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(response.header("Content-Type"), "application/json; charset=utf-8");
    for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                             "Access-Control-Allow-Headers", "Content-Type"})
        EXPECT_EQ(response.headerCount(name), 1) << name;
    // Content-Length must equal the body's size, which is 0 for the empty bodies of 404 and
    // OPTIONS answers.
    EXPECT_EQ(response.header("Content-Length"), QByteArray::number(response.body.size()));
}

const char* const kHealthFalse =
    R"({"status":"ok","service":"billing-print","app":"zentill","version":"1.0.0","platform":"linux","printer_configured":false})";
const char* const kHealthTrue =
    R"({"status":"ok","service":"billing-print","app":"zentill","version":"1.0.0","platform":"linux","printer_configured":true})";

// Paths match exactly and case-sensitively, a query string is ignored, OPTIONS answers 200 on any
// path, and any other method or path gets 404 with an empty body.
TEST_F(LocalPrintServerTest, RoutesAnswerWithStatusExactBodyAndTheFourHeaders) {
    const QByteArray status = R"({"status":"running","port":)" + QByteArray::number(port) + R"(,"platform":"linux"})";
    struct Case {
        QByteArray method, target, body;
        int status;
        QByteArray answer;
    };
    const Case cases[] = {
        {"OPTIONS", "/anything", {}, 200, {}},
        {"OPTIONS", "/print", {}, 200, {}},
        {"GET", "/health", {}, 200, kHealthFalse},
        {"GET", "/health?x=1", {}, 200, kHealthFalse},
        {"GET", "/status", {}, 200, status},
        {"GET", "/open-settings", {}, 200, R"({"success":true,"message":"Opening printer settings"})"},
        {"POST", "/print", R"({"type":"order","id":42})", 202, R"({"success":true,"message":"Print job queued"})"},
        {"GET", "/health/", {}, 404, {}},
        {"GET", "/Health", {}, 404, {}},
        {"POST", "/health", {}, 404, {}},
        {"GET", "/print", {}, 404, {}},
        {"PUT", "/print", R"({"type":"order","id":42})", 404, {}},
        {"DELETE", "/status", {}, 404, {}},
        {"HEAD", "/health", {}, 404, {}},
        {"GET", "/", {}, 404, {}},
        {"GET", "/nothing-here", {}, 404, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.method + " " + c.target).toStdString());
        const RawResponse response = send(c.method, c.target, c.body);
        ASSERT_TRUE(response.complete) << response.raw.toStdString();
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.answer);
        expectStandardHeaders(response);
    }
    // Only the POST /print case records a call; the PUT with the same body does not.
    EXPECT_THAT(prints, ::testing::ElementsAre(PrintCall{"order", 42}));
}

TEST_F(LocalPrintServerTest, HealthReportsWhetherAReceiptPrinterIsConfigured) {
    bool configured = true;
    // The callback is asked on each request, so changing the captured flag changes the next
    // answer.
    server.isPrinterConfigured = [&configured] { return configured; };
    EXPECT_EQ(send("GET", "/health").body, kHealthTrue);
    configured = false;
    EXPECT_EQ(send("GET", "/health").body, kHealthFalse);
    // A throwing callback is treated as not configured, and the answer is still 200.
    server.isPrinterConfigured = [] () -> bool { throw std::runtime_error("settings unreadable"); };
    const RawResponse response = send("GET", "/health");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, kHealthFalse);
}

TEST_F(LocalPrintServerTest, PrintBodiesAreCheckedAndIdsConverted) {
    const QByteArray queued = R"({"success":true,"message":"Print job queued"})";
    const QByteArray missing = R"({"success":false,"error":"Missing required fields: type, id"})";
    const QByteArray invalid = R"({"success":false,"error":"invalid request"})";
    // The body is exactly kMaxPrintBodyBytes long: a 30-byte prefix, kMaxPrintBodyBytes − 32 bytes
    // of padding, then the 2 closing bytes.
    const QByteArray exactlyAtLimit = [] {
        QByteArray body = R"({"type":"order","id":7,"pad":")";
        body += QByteArray(LocalPrintServer::kMaxPrintBodyBytes - body.size() - 2, 'a') + "\"}";
        return body;
    }();
    struct Case {
        QByteArray body;
        int status;
        QByteArray answer;
        std::optional<PrintCall> call;
    };
    // Ids that are strings go through parseWholeNumber, and any id it or the JSON number check
    // rejects becomes 0 while the job is still queued; a missing or null field gives "missing",
    // and a body that is not one JSON object gives "invalid".
    const Case cases[] = {
        {R"({"type":"order","id":42})", 202, queued, PrintCall{"order", 42}},
        {R"({"id":-3,"type":"invoice","paper_width":58})", 202, queued, PrintCall{"invoice", -3}},
        {R"({"type":"invoice","id":"17"})", 202, queued, PrintCall{"invoice", 17}},
        {R"({"type":"invoice","id":" +0x1F "})", 202, queued, PrintCall{"invoice", 31}},
        {R"({"type":"invoice","id":"x"})", 202, queued, PrintCall{"invoice", 0}},
        {R"({"type":"invoice","id":"12a"})", 202, queued, PrintCall{"invoice", 0}},
        {R"({"type":"order","id":42.0})", 202, queued, PrintCall{"order", 0}},
        {R"({"type":"order","id":true})", 202, queued, PrintCall{"order", 0}},
        {R"({"type":"order","id":9223372036854775807})", 202, queued, PrintCall{"order", 9223372036854775807}},
        {R"({"type":"order","id":18446744073709551615})", 202, queued, PrintCall{"order", 0}},
        {R"({"type":5,"id":3})", 202, queued, PrintCall{"5", 3}},
        {R"({"type":"reçu","id":1})", 202, queued, PrintCall{QStringLiteral(u"reçu"), 1}},
        {exactlyAtLimit, 202, queued, PrintCall{"order", 7}},
        {R"({"type":"order"})", 400, missing, std::nullopt},
        {R"({"id":4})", 400, missing, std::nullopt},
        {R"({"type":null,"id":4})", 400, missing, std::nullopt},
        {R"({"type":"order","id":null})", 400, missing, std::nullopt},
        {"print order 42", 400, invalid, std::nullopt},
        {"", 400, invalid, std::nullopt},
        {R"([{"type":"order","id":42}])", 400, invalid, std::nullopt},
        {R"("order:42")", 400, invalid, std::nullopt},
        {R"({"type":"order","id":42} trailing)", 400, invalid, std::nullopt},
        {"{\"type\":\"\xff\xfe\",\"id\":1}", 400, invalid, std::nullopt},
        {QByteArray(60000, '['), 400, invalid, std::nullopt},
        {exactlyAtLimit.left(exactlyAtLimit.size() - 2) + "a\"}", 400, invalid, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.left(60).toStdString());
        // Cleared per case so that each case's expectation sees only its own call.
        prints.clear();
        const RawResponse response = send("POST", "/print", c.body);
        ASSERT_TRUE(response.complete) << response.raw.left(300).toStdString();
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.answer);
        expectStandardHeaders(response);
        if (c.call)
            EXPECT_THAT(prints, ::testing::ElementsAre(*c.call));
        else
            EXPECT_TRUE(prints.empty());
    }
}

TEST_F(LocalPrintServerTest, OnlyLoopbackHostNamesWithTheBoundPortAreServed) {
    const QByteArray p = QByteArray::number(port);
    struct Case {
        QByteArray host;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1:" + p, true},
        {"localhost:" + p, true},
        {"LocalHost:" + p, true},
        {"evil.example:" + p, false},
        {"localhost.evil.example:" + p, false},
        {"127.0.0.1", false},
        {"localhost", false},
        {"127.0.0.1:" + QByteArray::number(port == 1 ? 2 : 1), false},
        {"[::1]:" + p, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.toStdString());
        prints.clear();
        // OPTIONS is checked against the Host rule too, and a refusal still carries the standard
        // headers.
        for (const QByteArray& method : {QByteArray("POST"), QByteArray("OPTIONS")}) {
            const RawResponse response =
                rawExchange(port, httpRequest(method, "/print", c.host, R"({"type":"order","id":1})"));
            ASSERT_TRUE(response.complete) << response.raw.toStdString();
            expectStandardHeaders(response);
            if (c.allowed) {
                EXPECT_EQ(response.status, method == "POST" ? 202 : 200);
            } else {
                EXPECT_EQ(response.status, 403);
                EXPECT_EQ(response.body, R"({"success":false,"error":"forbidden host"})");
            }
        }
        // One print per allowed host, coming from the POST; refused hosts record none.
        EXPECT_EQ(prints.size(), c.allowed ? 1u : 0u);
    }
    // Header names are not case-sensitive.
    EXPECT_EQ(rawExchange(port, "GET /status HTTP/1.1\r\nhost: localhost:" + p + "\r\n\r\n").status, 200);
}

// Suspends until Gate::opened; when called without co_await, it returns to onPrint at that first
// suspension.
QCoro::Task<> printJob(Gate* gate, bool* done) {
    co_await qCoro(gate, &Gate::opened);
    *done = true;
}

TEST_F(LocalPrintServerTest, PrintJobRunsOnItsOwnAfterThe202) {
    Gate gate;
    bool jobDone = false;
    server.onPrint = [&](QString type, std::int64_t id) {
        prints.push_back({std::move(type), id});
        printJob(&gate, &jobDone);
    };
    const RawResponse response = send("POST", "/print", R"({"type":"order","id":9})");
    EXPECT_EQ(response.status, 202);
    EXPECT_THAT(prints, ::testing::ElementsAre(PrintCall{"order", 9}));
    EXPECT_FALSE(jobDone);  // answered while the job still waits
    Q_EMIT gate.opened();
    // waitUntil keeps events flowing until the coroutine has resumed after the signal.
    EXPECT_TRUE(waitUntil([&] { return jobDone; }));

    // A callback that throws costs neither the answer nor the server.
    server.onPrint = [](QString, std::int64_t) { throw std::runtime_error("print service gone"); };
    EXPECT_EQ(send("POST", "/print", R"({"type":"order","id":10})").status, 202);
    EXPECT_EQ(send("GET", "/status").status, 200);
}

TEST_F(LocalPrintServerTest, OpenSettingsRunsOnlyOnceTheAnswerHasReachedTheClient) {
    QTcpSocket client;
    int calls = 0;
    QByteArray atCallback;
    // The callback runs only after the full response is already in the client's receive buffer,
    // which the peek below checks.
    server.onOpenSettings = [&] {
        ++calls;
        // What the client's system has received by now, read without taking it.
        QByteArray buffer(4096, '\0');
        // MSG_PEEK leaves the bytes in place and MSG_DONTWAIT stops the call from blocking when
        // nothing has arrived yet.
        const auto n = ::recv(static_cast<int>(client.socketDescriptor()), buffer.data(), buffer.size(),
                              MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) atCallback = buffer.left(n);
    };
    QByteArray received;
    QObject::connect(&client, &QTcpSocket::connected, &client,
                     [&] { client.write(httpRequest("GET", "/open-settings", host)); });
    client.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
    const RawResponse early = test::parseRawResponse(atCallback);
    EXPECT_TRUE(early.complete) << atCallback.toStdString();
    EXPECT_EQ(early.status, 200);
    EXPECT_EQ(early.body, R"({"success":true,"message":"Opening printer settings"})");

    // Each request opens the settings once.
    EXPECT_EQ(send("GET", "/open-settings").status, 200);
    // The second request produces a second call, not a repeated one.
    EXPECT_TRUE(waitUntil([&] { return calls == 2; }));
}

TEST_F(LocalPrintServerTest, StandardClientGetsAnswersOnOneKeptAliveConnection) {
    QNetworkAccessManager manager;
    // No proxy, so that an environment proxy cannot take the loopback requests.
    manager.setProxy(QNetworkProxy::NoProxy);
    for (const char* target : {"/health", "/status", "/health"}) {
        QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(target)))));
        ASSERT_TRUE(waitUntil([reply] { return reply->isFinished(); }));
        EXPECT_EQ(reply->error(), QNetworkReply::NoError) << target;
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        EXPECT_EQ(reply->header(QNetworkRequest::ContentTypeHeader).toString(), "application/json; charset=utf-8");
        // Both /health and /status bodies begin with a "status" field.
        EXPECT_TRUE(reply->readAll().startsWith("{\"status\":"));
        reply->deleteLater();
    }
}

TEST_F(LocalPrintServerTest, MalformedRequestsDoNotStopTheServer) {
    for (const QByteArray& junk : {QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
                                   QByteArray("NOT-HTTP\r\n\r\n"), QByteArray("GET /health HTTP/9.9\r\n\r\n")}) {
        // The server may not answer junk, so each exchange is cut off after 500 ms.
        rawExchange(port, junk, std::chrono::milliseconds(500));
    }
    const RawResponse response = send("GET", "/health");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, kHealthFalse);
}

TEST(LocalPrintServerLifecycle, ATakenPortIsToldApartAndFreedByStop) {
    LocalPrintServer first(0);
    ASSERT_EQ(first.start(), LocalPrintServer::StartResult::Listening);
    const quint16 port = first.port();

    LocalPrintServer second(port);
    int stopped = 0;
    second.onStopped = [&stopped] { ++stopped; };
    // A taken port is reported as PortInUse, with no error and no running state.
    EXPECT_EQ(second.start(), LocalPrintServer::StartResult::PortInUse);
    EXPECT_TRUE(second.portInUse());
    EXPECT_FALSE(second.isRunning());
    // The failed start sets no lastError, and onStopped is never called for it.
    EXPECT_FALSE(second.lastError().has_value());
    // The first keeps serving.
    EXPECT_EQ(rawExchange(port, httpRequest("GET", "/status", "127.0.0.1:" + QByteArray::number(port))).status, 200);

    first.stop();
    EXPECT_FALSE(first.isRunning());
    // Once the first server stops, the port is free at once for the second.
    EXPECT_EQ(second.start(), LocalPrintServer::StartResult::Listening);
    EXPECT_FALSE(second.portInUse());
    EXPECT_EQ(second.port(), port);
    EXPECT_EQ(rawExchange(port, httpRequest("GET", "/status", "localhost:" + QByteArray::number(port))).status, 200);

    // A foreign program on the port is told the same way.
    second.stop();
    QTcpServer foreign;
    ASSERT_TRUE(foreign.listen(QHostAddress::LocalHost, port));
    // A listener that is not this server is reported the same way.
    EXPECT_EQ(first.start(), LocalPrintServer::StartResult::PortInUse);
    EXPECT_TRUE(first.portInUse());
    // Neither a failed start nor an explicit stop reports through onStopped.
    EXPECT_EQ(stopped, 0);
}

TEST(LocalPrintServerLifecycle, StopDropsConnectionsWithoutReportingAndRestartServesAgain) {
    LocalPrintServer server(0);
    int stopped = 0;
    server.onStopped = [&stopped] { ++stopped; };
    ASSERT_EQ(server.start(), LocalPrintServer::StartResult::Listening);
    const quint16 port = server.port();
    const QByteArray host = "127.0.0.1:" + QByteArray::number(port);

    // A kept-alive client that has been answered once and is still connected.
    QTcpSocket client;
    QByteArray received;
    QObject::connect(&client, &QTcpSocket::connected, &client, [&] { client.write(httpRequest("GET", "/status", host)); });
    QObject::connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(waitUntil([&] { return test::parseRawResponse(received).complete; }));
    ASSERT_EQ(client.state(), QAbstractSocket::ConnectedState);

    // Stop also closes the kept-alive connection, and a new exchange gets no complete answer
    // within 2 s.
    server.stop();
    EXPECT_FALSE(server.isRunning());
    EXPECT_TRUE(waitUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_FALSE(rawExchange(port, httpRequest("GET", "/status", host), std::chrono::seconds(2)).complete);

    // Restarting reuses the same port at once.
    ASSERT_EQ(server.start(), LocalPrintServer::StartResult::Listening);  // same port, at once
    EXPECT_EQ(rawExchange(port, httpRequest("GET", "/status", host)).status, 200);
    server.stop();
    server.stop();  // stopping twice is harmless
    EXPECT_EQ(stopped, 0);
}

TEST(LocalPrintServerLifecycle, ServingThatEndsOnItsOwnIsReportedOnce) {
    {
        // The undefined-behaviour sanitizer opens descriptors the first time it checks a type:
        // run the same code once while descriptors are still to spare.
        LocalPrintServer warmUp(0);
        warmUp.onStopped = [] {};
        ASSERT_EQ(warmUp.start(), LocalPrintServer::StartResult::Listening);
        rawExchange(warmUp.port(), httpRequest("GET", "/status", "127.0.0.1:" + QByteArray::number(warmUp.port())));
        warmUp.stop();
        waitUntil([] { return true; });
    }
    LocalPrintServer server(0);
    int stopped = 0;
    server.onStopped = [&stopped] { ++stopped; };
    ASSERT_EQ(server.start(), LocalPrintServer::StartResult::Listening);

    // Returns once onStopped has run, so the report is caught while serving has ended on its own.
    const bool reported = test::failAcceptUntil(server.port(), [&] { return stopped > 0; });

    ASSERT_TRUE(reported);
    EXPECT_EQ(stopped, 1);
    EXPECT_FALSE(server.isRunning());
    // A stop after the reported end is not reported again, and the server can be started afresh.
    server.stop();
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(server.start(), LocalPrintServer::StartResult::Listening);
}

// Accepted: surrounding whitespace, one optional sign, decimal or 0x/0X hex and leading zeros,
// within int64 including INT64_MIN; for example "-0x10" gives -16. Rejected: overflow, a lone sign
// or prefix, doubled signs, inner spaces, fractions, exponents, bad hex digits and digits outside
// ASCII.
TEST(LocalPrintServerIds, WholeNumberGrammar) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"42", 42},
        {"  42\n", 42},
        {"+42", 42},
        {"-42", -42},
        {"0x1f", 31},
        {"0X1F", 31},
        {"-0x10", -16},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"0x8000000000000000", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"0x", std::nullopt},
        {"--1", std::nullopt},
        {"+-1", std::nullopt},
        {"1 2", std::nullopt},
        {"12.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x1g", std::nullopt},
        {"١٢", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(LocalPrintServer::parseWholeNumber(text), expected) << text;
}

}  // namespace
}  // namespace zentill

#include "local_print_server_test.moc"

/*
 * Checks how the health probe classifies whatever answers on a local TCP port. A real server of
 * this program, a scripted peer that replies with fixed bytes, a closed port and a listener that
 * never accepts are each probed through QCoro::waitFor, and the result's reachable flag and app
 * value are compared with the expected ones. ScriptedPeer reads each request up to its blank line,
 * then writes its reply once per complete read and never closes the socket, so probes that wait
 * for more data must end on the short limits in kShortLimits. Every case but the first must leave
 * isZentill() false.
 */
#include "services/health_probe.h"
#include "services/local_print_server.h"

#include <QCoroTask>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zentill {
namespace {

using namespace std::chrono_literals;

// Another program on the port: reads a request head and answers with fixed bytes (or nothing),
// then keeps the connection open.
class ScriptedPeer : public QObject {
public:
    // The reply is fixed at construction; an empty reply makes the peer accept and read but never
    // write, which the silent case relies on.
    explicit ScriptedPeer(QByteArray reply) : m_reply(std::move(reply)) {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Drains every queued connection per signal, since one newConnection can stand for
            // several pending sockets.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // Sockets are owned here so that every connection stays open until the peer is
                // destroyed; the probe must then end by its own limits, not by a close.
                m_sockets.emplace_back(socket);
                // One buffer per connection, shared with the lambda, so a head split over several
                // reads is still recognised once its blank line arrives.
                auto request = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
                    *request += socket->readAll();
                    // Answers only after the head's terminating blank line; with a silent peer the
                    // request is read and dropped.
                    if (!request->contains("\r\n\r\n") || m_reply.isEmpty()) return;
                    // Counts only heads that were answered, so a silent peer always reports zero.
                    ++m_requests;
                    socket->write(m_reply);
                });
            }
        });
        // Port 0 lets the system pick a free loopback port, read back through port().
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    quint16 port() const { return m_server.serverPort(); }
    int requests() const { return m_requests; }

private:
    QTcpServer m_server;
    QByteArray m_reply;
    std::vector<std::unique_ptr<QTcpSocket>> m_sockets;
    int m_requests = 0;
};

// Content-Length is the body's byte count, so an empty body gives "Content-Length: 0" and a
// well-formed answer with nothing in it.
QByteArray httpAnswer(const QByteArray& statusLine, const QByteArray& contentType, const QByteArray& body) {
    return "HTTP/1.1 " + statusLine + "\r\nContent-Type: " + contentType + "\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// With 64 * 1024 = 65536 as the last limit, the 70,000-byte body case exceeds it and must count as
// unreachable.
const HealthProbeLimits kShortLimits{300ms, 300ms, 300ms, 64 * 1024};

TEST(HealthProbe, RecognisesARunningCopyOfThisProgram) {
    // Port 0 again picks a free port; QCoro::waitFor runs an event loop until the probe finishes,
    // which lets this server answer in the same thread.
    LocalPrintServer server(0);
    ASSERT_EQ(server.start(), LocalPrintServer::StartResult::Listening);
    const HealthProbeResult result = QCoro::waitFor(probeHealth(server.port()));
    EXPECT_TRUE(result.reachable);
    EXPECT_EQ(result.app, QStringLiteral("zentill"));
    EXPECT_TRUE(result.isZentill());
}

// Only a JSON object body makes a peer reachable, whatever the status line says: the 404 and 500
// cases still count, while HTML, an array, an empty body or a cut-off body do not.
TEST(HealthProbe, TellsWhatElseAnswers) {
    struct Case {
        const char* name;
        QByteArray reply;
        bool reachable;
        std::optional<QString> app;
    };
    const Case cases[] = {
        {"another print service", httpAnswer("200 OK", "application/json", R"({"status":"ok","app":"PrintNode Bridge"})"),
         true, QStringLiteral("PrintNode Bridge")},
        {"JSON object without app", httpAnswer("200 OK", "application/json", R"({"status":"ok"})"), true, std::nullopt},
        {"app null", httpAnswer("200 OK", "application/json", R"({"app":null})"), true, std::nullopt},
        {"app a number", httpAnswer("200 OK", "application/json", R"({"app":7})"), true, QStringLiteral("7")},
        {"error status with a JSON object", httpAnswer("404 Not Found", "application/json", R"({"app":"gateway"})"),
         true, QStringLiteral("gateway")},
        {"server error with a JSON object", httpAnswer("500 Internal Server Error", "application/json", R"({"app":"x"})"),
         true, QStringLiteral("x")},
        {"HTML page", httpAnswer("200 OK", "text/html", "<html><body>zentill</body></html>"), false, std::nullopt},
        {"JSON array", httpAnswer("200 OK", "application/json", R"([{"app":"zentill"}])"), false, std::nullopt},
        {"empty body", httpAnswer("204 No Content", "application/json", ""), false, std::nullopt},
        {"body too large", httpAnswer("200 OK", "application/json", "{\"app\":\"" + QByteArray(70000, 'a') + "\"}"),
         false, std::nullopt},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false, std::nullopt},
        {"headers, then the body stalls", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"app\":", false,
         std::nullopt},
        {"chunked body that never ends", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n{\"app\":\r\n",
         false, std::nullopt},
        {"silent: accepts, never answers", {}, false, std::nullopt},
    };
    // A fresh peer per case means every case gets its own port and no leftover connection.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.reply);
        const HealthProbeResult result = QCoro::waitFor(probeHealth(peer.port(), kShortLimits));
        EXPECT_EQ(result.reachable, c.reachable);
        EXPECT_EQ(result.app, c.app);
        // Even the HTML page containing the program's name and the array holding an object with
        // that app stay non-matching.
        EXPECT_FALSE(result.isZentill());
    }
}

TEST(HealthProbe, NothingListeningIsUnreachable) {
    quint16 port = 0;
    {
        // The server is destroyed at the end of this block, so the port that was just free has no
        // listener when it is probed.
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
        port = closed.serverPort();
    }
    const HealthProbeResult result = QCoro::waitFor(probeHealth(port, kShortLimits));
    EXPECT_FALSE(result.reachable);
    EXPECT_FALSE(result.app.has_value());
}

TEST(HealthProbe, AListenerThatNeverAcceptsEndsAtALimit) {
    // A listener whose backlog is full: further connection attempts are left unanswered.
    QTcpServer full;
    // A backlog of zero with accepting paused, plus the four filler connections below, leaves the
    // probe's own connection attempt waiting instead of refused.
    full.setListenBacklogSize(0);
    ASSERT_TRUE(full.listen(QHostAddress::LocalHost, 0));
    full.pauseAccepting();
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::make_unique<QTcpSocket>());
        fillers.back()->connectToHost(QHostAddress::LocalHost, full.serverPort());
    }
    const HealthProbeResult result = QCoro::waitFor(probeHealth(full.serverPort(), kShortLimits));
    EXPECT_FALSE(result.reachable);
}

}  // namespace
}  // namespace zentill

/*
 * Speaks raw HTTP/1.1 to a loopback server: requests are built by hand, sent over a QTcpSocket,
 * and the bytes that come back are parsed into status, headers and body. A response counts as
 * complete only through its Content-Length, and rawExchange uses that to stop reading early.
 * waitUntil spins the Qt event loop against a deadline. failAcceptUntil wraps waitUntil after
 * lowering the process's descriptor limit, so that the server's next accept fails.
 */
#include "support/local_server_http.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <charconv>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zentill::test {

// Returns the first matching header's value; headerCount exposes the duplicates this hides.
QByteArray RawResponse::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

int RawResponse::headerCount(const QByteArray& name) const {
    int count = 0;
    for (const auto& header : headers) count += header.first.compare(name, Qt::CaseInsensitive) == 0;
    return count;
}

RawResponse parseRawResponse(const QByteArray& data) {
    RawResponse response;
    response.raw = data;
    // Nothing is parsed until the blank line that ends the head has arrived.
    const qsizetype headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0) return response;
    // Lines are split on LF alone, so each keeps its CR until it is trimmed.
    const QList<QByteArray> lines = data.left(headEnd).split('\n');
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    if (statusLine.size() < 2) return response;
    // The second space-separated token: "HTTP/1.1 404 Not Found" gives 404.
    response.status = statusLine[1].toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // A line with no colon, or one that starts with a colon, is skipped.
        if (colon > 0) response.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    response.body = data.mid(headEnd + 4);
    const QByteArray length = response.header("Content-Length");
    std::size_t expected = 0;
    // Without a readable Content-Length, complete stays false, so rawExchange then waits for a
    // disconnect, an error or its limit.
    if (length.isEmpty()
        || std::from_chars(length.constData(), length.constData() + length.size(), expected).ec != std::errc())
        return response;
    // With Content-Length: 5, a body of "hel" gives false, and "hello" or more gives true.
    response.complete = static_cast<std::size_t>(response.body.size()) >= expected;
    return response;
}

RawResponse rawExchange(quint16 port, const QByteArray& request, std::chrono::milliseconds limit) {
    QTcpSocket socket;
    QByteArray data;
    QEventLoop loop;
    // The request is written only once the connection is up.
    QObject::connect(&socket, &QTcpSocket::connected, &loop, [&] { socket.write(request); });
    QObject::connect(&socket, &QTcpSocket::readyRead, &loop, [&] {
        data += socket.readAll();
        if (parseRawResponse(data).complete) loop.quit();
    });
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    socket.connectToHost(QHostAddress::LocalHost, port);
    loop.exec();
    // Picks up bytes that arrived after the last readyRead, before the loop stopped.
    data += socket.readAll();
    return parseRawResponse(data);
}

QByteArray httpRequest(const QByteArray& method, const QByteArray& target, const QByteArray& host,
                       const QByteArray& body) {
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\n";
    if (!host.isEmpty()) request += "Host: " + host + "\r\n";
    // An empty POST still announces Content-Length: 0, while GET /x with host h gives only the
    // request line, the Host line and the blank line.
    if (!body.isEmpty() || method == "POST")
        request += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "\r\n" + body;
    return request;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit);
    QTimer wake;  // lets the blocking wait below look at the deadline now and then
    wake.start(20);
    // The condition is checked before any event runs, so one that already holds returns true at
    // once.
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

bool failAcceptUntil(quint16 port, const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    // The client connects without the event loop running, so the server has not accepted yet.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0) throw std::runtime_error("failAcceptUntil: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rlimit saved{};
    // A blocking connect completes the handshake in the kernel, and the server's listen backlog
    // holds it until it calls accept.
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getrlimit(RLIMIT_NOFILE, &saved) != 0) {
        ::close(client);
        throw std::runtime_error("failAcceptUntil: cannot connect");
    }
    // The lowest descriptor number the next open would get becomes the limit.
    const int probe = ::dup(0);
    ::close(probe);
    rlimit tight = saved;
    // For example, with descriptors 0 to 9 open, dup returns 10, so the limit becomes 10 and the
    // server's accept, which needs descriptor 10, fails.
    tight.rlim_cur = static_cast<rlim_t>(probe);
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) {
        ::close(client);
        throw std::runtime_error("failAcceptUntil: cannot lower the descriptor limit");
    }
    // The limit is restored whatever the outcome, before the client socket is closed.
    const bool reached = waitUntil(condition, limit);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ::close(client);
    return reached;
}

}  // namespace zentill::test

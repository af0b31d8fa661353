#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

#include <chrono>
#include <functional>

// Raw HTTP on loopback for the local print server's tests: full control of the request bytes
// (Host header, malformed requests) and the exact response bytes.
namespace zentill::test {

struct RawResponse {
    bool complete = false;  // a whole response (head and the body its Content-Length announces)
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray raw;

    // The value of the header (name compared without regard to case); empty when absent.
    QByteArray header(const QByteArray& name) const;
    int headerCount(const QByteArray& name) const;
};

// Parses what has arrived so far; complete stays false until the announced body is in.
RawResponse parseRawResponse(const QByteArray& data);

// Sends the bytes to 127.0.0.1:port and reads one response, running the event loop meanwhile.
// The limit only keeps a broken server from hanging the test.
RawResponse rawExchange(quint16 port, const QByteArray& request,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// A request with the given method, target, Host header (none when empty) and body.
QByteArray httpRequest(const QByteArray& method, const QByteArray& target, const QByteArray& host,
                       const QByteArray& body = {});

// Runs the event loop until the condition holds or the limit passes; answers the condition.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Makes the server on 127.0.0.1:port fail to accept for real: a client connects while the
// process has no descriptor left for the accepted socket. Waits for the condition as
// waitUntil does, gives the descriptors back and answers the condition. Throws
// std::runtime_error when the stage cannot be set.
bool failAcceptUntil(quint16 port, const std::function<bool()>& condition,
                     std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace zentill::test

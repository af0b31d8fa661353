/*
 * Loopback helpers for print service tests: a blocking JSON POST, a free-port probe, and
 * PortHolder, a QTcpServer that plays another program occupying a port. PortHolder answers each
 * connection with one fixed byte string once the request head has arrived. Given an empty
 * response, it leaves connections unaccepted instead.
 */
#include "support/print_service_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpSocket>
#include <qcoronetworkreply.h>


namespace zentill::test {

int postJson(quint16 port, const QString& path, const QByteArray& body) {
    QNetworkAccessManager manager;
    // With no proxy, a system proxy setting cannot reroute the loopback request.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply* reply = manager.post(request, body);
    QCoro::waitFor(qCoro(reply).waitForFinished(std::chrono::seconds(10)));
    // Without an HTTP answer the attribute is empty and reads as 0.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    delete reply;
    return status;
}

quint16 freeLoopbackPort() {
    QTcpServer probe;
    // 0 signals that no port could be had; the port is freed again when probe goes.
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    return probe.serverPort();
}

PortHolder::PortHolder(quint16 port, QByteArray rawResponse, bool closeAfter)
    : m_response(std::move(rawResponse)), m_closeAfter(closeAfter) {
    m_server.listen(QHostAddress::LocalHost, port);
    if (m_response.isEmpty()) {
        // Silent: never accept. The kernel still completes the handshakes into the backlog, as
        // with a hung program that holds the port.
        m_server.pauseAccepting();
        return;
    }
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                buffer->append(socket->readAll());
                // The response is written as soon as the blank line ending the head is buffered; a
                // request body is not waited for.
                if (!buffer->contains("\r\n\r\n")) return;
                // Counts responses written, one per request head seen.
                ++m_requests;
                socket->write(m_response);
                if (m_closeAfter) socket->disconnectFromHost();
            });
            // The socket frees itself once either side disconnects, including through closeAfter.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

QByteArray PortHolder::response(int status, const QByteArray& contentType, const QByteArray& body) {
    // The reason phrase is a fixed X; only the numeric code varies.
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace zentill::test

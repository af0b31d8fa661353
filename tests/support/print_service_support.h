#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

#include <chrono>
#include <functional>

namespace zentill::test {

// POSTs a JSON body to http://127.0.0.1:port/path and answers the status (0: no answer).
int postJson(quint16 port, const QString& path, const QByteArray& body);

// A loopback port that nothing listens on right now.
quint16 freeLoopbackPort();

// Another program holding a loopback port: answers every request with a fixed raw HTTP
// response, or accepts connections and never answers (an empty response).
class PortHolder : public QObject {
    Q_OBJECT
public:
    // Listens on 127.0.0.1:port. `rawResponse` empty: silent. closeAfter false keeps the
    // connection open after the response (a body that never ends, when it is cut short).
    PortHolder(quint16 port, QByteArray rawResponse, bool closeAfter = true);
    bool isListening() const { return m_server.isListening(); }
    int requestCount() const { return m_requests; }

    // A whole HTTP/1.1 response with Content-Length and Connection: close.
    static QByteArray response(int status, const QByteArray& contentType, const QByteArray& body);

private:
    QTcpServer m_server;
    QByteArray m_response;
    bool m_closeAfter = true;
    int m_requests = 0;
};

}  // namespace zentill::test

#pragma once

#include "config/app_config.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

class QAbstractHttpServer;
class QHttpServerRequest;

namespace zentill {

// The loopback HTTP service on 127.0.0.1 through which programs and pages that the shell does
// not host ask for a receipt print, check that the print service is there, and bring up the
// printer settings. It knows nothing of printing: the owner wires the callbacks below.
//
// Every answer is written synchronously inside the request handler: QtHttpServer 6.4 crashes
// when an answer kept for later is written after its client has gone.
class LocalPrintServer : public QObject {
    Q_OBJECT

public:
    enum class StartResult {
        Listening,  // bound and serving
        PortInUse,  // another process holds the port (portInUse() is true)
        Failed,     // any other bind failure (lastError() holds its description)
    };

    // Bodies of POST /print above this size are refused unread.
    static constexpr qsizetype kMaxPrintBodyBytes = 64 * 1024;

    // Port 0 picks a free port at the first start (tests) and keeps it for later starts.
    explicit LocalPrintServer(quint16 port = AppConfig::kLocalPrintPort, QObject* parent = nullptr);
    ~LocalPrintServer() override;

    // Binds 127.0.0.1 on the port, dropping any earlier binding of this object first.
    // Never retries; the outcome is also kept in isRunning(), portInUse() and lastError().
    StartResult start();

    // Closes the listener at once and drops open connections. onStopped is not called.
    void stop();

    bool isRunning() const { return m_running; }
    // The last start() failed because another process holds the port.
    bool portInUse() const { return m_portInUse; }
    // Description of the last bind failure that was not a taken port.
    const std::optional<QString>& lastError() const { return m_lastError; }
    // The port served, or to be bound by the next start().
    quint16 port() const { return m_port; }

    // A POST /print was accepted. Called after the 202 has been written; it must start the job
    // and return at once (the job catches its own failures).
    std::function<void(QString type, std::int64_t id)> onPrint;
    // Asked on every GET /health; no callback means false.
    std::function<bool()> isPrinterConfigured;
    // A GET /open-settings arrived; run from the event loop right after the answer was sent.
    std::function<void()> onOpenSettings;
    // Serving ended on its own (the listener failed) while the server was running.
    std::function<void()> onStopped;

    // The whole-number grammar for ids given as text: white space around it, an optional sign,
    // then decimal digits or hexadecimal digits after "0x". Public for tests.
    static std::optional<std::int64_t> parseWholeNumber(std::string_view text);
    // The id of a POST /print body: a JSON whole number unchanged, anything else read from its
    // text form, 0 when that fails. Public for tests.
    static std::int64_t jobIdFrom(const nlohmann::json& value);

private:
    class HttpServer;
    friend class HttpServer;

    struct Answer {
        int status;
        QByteArray body;  // empty: no body
    };

    Answer answer(const QHttpServerRequest& request);
    Answer answerPrint(const QByteArray& body);
    bool hostAllowed(const QByteArray& host) const;
    void afterAnswer();
    void serverFailed(const QString& reason);
    void release();

    quint16 m_port;
    QPointer<QAbstractHttpServer> m_httpServer;
    bool m_running = false;
    bool m_portInUse = false;
    std::optional<QString> m_lastError;

    // Work that must run only once the current answer is on its way.
    std::function<void()> m_afterAnswer;
};

}  // namespace zentill

#include "services/local_print_server.h"

#include "platform/platform_name.h"
#include "utils/number_text.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <exception>
#include <limits>

namespace zentill {

Q_LOGGING_CATEGORY(lcLocalPrintServer, "zentill.local_print_server")

namespace {

using nlohmann::json;

// Fixed bodies for the answers that never vary; the 404 and OPTIONS answers carry no body at all.
const QByteArray kForbiddenBody = R"({"success":false,"error":"forbidden host"})";
const QByteArray kOpenSettingsBody = R"({"success":true,"message":"Opening printer settings"})";
const QByteArray kQueuedBody = R"({"success":true,"message":"Print job queued"})";
const QByteArray kMissingFieldsBody = R"({"success":false,"error":"Missing required fields: type, id"})";
const QByteArray kInvalidRequestBody = R"({"success":false,"error":"invalid request"})";

// Decimal text used by both the Host check and the /status body, e.g. 42 gives "42".
QByteArray decimal(std::int64_t value) { return QByteArray::fromStdString(number_text::integerText(value)); }

// The text form of a JSON value: a string as itself, anything else as compact JSON (5 → "5").
std::string textForm(const json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Some platforms describe a taken port only in the error text (Windows: WSAEADDRINUSE, 10048).
bool describesAddressInUse(const QString& description) {
    // Lowercased first, so "Address already in use" matches in any casing.
    const QString lower = description.toLower();
    return lower.contains(QLatin1String("address already in use"))
        || lower.contains(QLatin1String("only one usage")) || lower.contains(QLatin1String("10048"));
}

template <typename Callback, typename... Args>
auto callGuarded(const char* name, const Callback& callback, Args&&... args) -> decltype(callback(args...)) {
    // A callback that throws must not unwind through Qt's event dispatch.
    try {
        return callback(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        qCWarning(lcLocalPrintServer).noquote() << "[LocalPrintServer]" << name << "failed:" << e.what();
    } catch (...) {
        qCWarning(lcLocalPrintServer).noquote() << "[LocalPrintServer]" << name << "failed";
    }
    // A callback that threw yields a value-initialized result: false for isPrinterConfigured,
    // nothing for the void callbacks.
    return decltype(callback(args...))();
}

}  // namespace

// Routes every request itself: QHttpServer's router matches paths loosely, and its afterRequest
// hook never sees the replies of unknown routes, which must carry the same headers.
class LocalPrintServer::HttpServer final : public QAbstractHttpServer {
public:
    explicit HttpServer(LocalPrintServer* owner) : QAbstractHttpServer(owner), m_owner(owner) {}

protected:
    // Returning true marks every request as handled; missingHandler answers the same way for any
    // request that still reaches it.
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
        respond(request, socket);
        return true;
    }

    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override {
        respond(request, socket);
    }

private:
    void respond(const QHttpServerRequest& request, QTcpSocket* socket) {
        // answer() runs before anything is written and may leave work in m_afterAnswer for after
        // the flush.
        const Answer answer = m_owner->answer(request);
        const auto status = static_cast<QHttpServerResponder::StatusCode>(answer.status);
        QHttpServerResponder responder = makeResponder(request, socket);
        const std::pair<QByteArray, QByteArray> origin{"Access-Control-Allow-Origin", "*"};
        const std::pair<QByteArray, QByteArray> methods{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"};
        const std::pair<QByteArray, QByteArray> headers{"Access-Control-Allow-Headers", "Content-Type, Authorization"};
        const std::pair<QByteArray, QByteArray> type{"Content-Type", "application/json; charset=utf-8"};
        // An empty body means a headers-only answer, as for 404 and OPTIONS.
        if (answer.body.isEmpty())
            responder.write({origin, methods, headers, type}, status);
        else
            responder.write(answer.body, {origin, methods, headers, type}, status);
        // Hand the answer to the system now, so that the work that follows it (a print job,
        // bringing up the settings) starts only once the client has its answer.
        socket->flush();
        m_owner->afterAnswer();
    }

    LocalPrintServer* m_owner;
};

LocalPrintServer::LocalPrintServer(quint16 port, QObject* parent) : QObject(parent), m_port(port) {}

LocalPrintServer::~LocalPrintServer() { release(); }

LocalPrintServer::StartResult LocalPrintServer::start() {
    // Any earlier binding is dropped and both failure flags are cleared, so portInUse() and
    // lastError() describe only this attempt.
    release();
    m_portInUse = false;
    m_lastError.reset();

    auto* http = new HttpServer(this);
    // The listener is a child of http, so deleting http on a failed bind also deletes it.
    auto* tcp = new QTcpServer(http);
    if (!tcp->listen(QHostAddress::LocalHost, m_port)) {
        const bool inUse = tcp->serverError() == QAbstractSocket::AddressInUseError
            || describesAddressInUse(tcp->errorString());
        // Read before delete http, because that delete also destroys tcp.
        const QString description = tcp->errorString();
        delete http;
        if (inUse) {
            m_portInUse = true;
            qCInfo(lcLocalPrintServer).noquote().nospace()
                << "[LocalPrintServer] Port " << m_port << " already owned by another process — skipping bind.";
            return StartResult::PortInUse;
        }
        m_lastError = description;
        qCWarning(lcLocalPrintServer).noquote().nospace()
            << "[LocalPrintServer] Could not bind port " << m_port << ": " << description;
        return StartResult::Failed;
    }
    http->bind(tcp);
    // A listener failure after a successful bind goes to serverFailed, which acts only while
    // running.
    connect(tcp, &QTcpServer::acceptError, this, [this, tcp](QAbstractSocket::SocketError) {
        serverFailed(tcp->errorString());
    });
    m_httpServer = http;
    // With port 0 the system picks the port; storing it here makes the next start() bind that same
    // port.
    m_port = tcp->serverPort();  // a free port picked for port 0 is kept for restarts
    m_running = true;
    qCInfo(lcLocalPrintServer).noquote().nospace()
        << "[LocalPrintServer] Listening on 127.0.0.1:" << tcp->serverPort();
    return StartResult::Listening;
}

void LocalPrintServer::stop() { release(); }

void LocalPrintServer::release() {
    m_running = false;
    // afterAnswer() moves its work out before running it, so clearing this never destroys a
    // function that is running.
    m_afterAnswer = nullptr;
    if (!m_httpServer) return;
    QAbstractHttpServer* http = m_httpServer;
    m_httpServer = nullptr;
    for (QTcpServer* tcp : http->servers()) {
        // Disconnected first, so the acceptError connection cannot reach serverFailed after
        // release.
        tcp->disconnect(this);
        tcp->close();  // frees the port now, so a restart can bind it again at once
    }
    // Open client connections are children of http; aborting them drops any request still in
    // progress.
    for (QTcpSocket* socket : http->findChildren<QTcpSocket*>()) socket->abort();
    // Deleted later: stop() may be called from a callback while a request is being answered.
    http->deleteLater();
}

void LocalPrintServer::serverFailed(const QString& reason) {
    // m_running is false after stop() or an earlier failure, so onStopped fires at most once per
    // successful start.
    if (!m_running) return;
    qCWarning(lcLocalPrintServer).noquote() << "[LocalPrintServer] Stopped serving:" << reason;
    release();
    if (onStopped) callGuarded("onStopped", onStopped);
}

void LocalPrintServer::afterAnswer() {
    // Moved out and cleared before it runs, so each stored task runs once and can call stop() or
    // store new work safely.
    std::function<void()> work = std::move(m_afterAnswer);
    m_afterAnswer = nullptr;
    if (work) work();
}

bool LocalPrintServer::hostAllowed(const QByteArray& host) const {
    // Only names that resolve to this machine: a web page that rebinds its own host name to
    // 127.0.0.1 still sends that name here, and is refused.
    const QByteArray port = decimal(m_port);
    const QByteArray value = host.trimmed();
    return value == "127.0.0.1:" + port || value.compare("localhost:" + port, Qt::CaseInsensitive) == 0;
}

LocalPrintServer::Answer LocalPrintServer::answer(const QHttpServerRequest& request) {
    // The Host check comes before every route, OPTIONS included.
    if (!hostAllowed(request.value("Host"))) return {403, kForbiddenBody};

    const QHttpServerRequest::Method method = request.method();
    const QString path = request.url().path();
    // OPTIONS on any path answers 200 with no body, so a preflight still gets the CORS headers
    // from respond().
    if (method == QHttpServerRequest::Method::Options) return {200, {}};
    if (method == QHttpServerRequest::Method::Get) {
        if (path == QLatin1String("/health")) {
            // Short-circuits to false when no callback is set.
            const bool configured = isPrinterConfigured && callGuarded("isPrinterConfigured", isPrinterConfigured);
            return {200, QByteArray(R"({"status":"ok","service":"billing-print","app":"zentill","version":"1.0.0","platform":")")
                             + platformName() + R"(","printer_configured":)" + (configured ? "true" : "false") + "}"};
        }
        if (path == QLatin1String("/status")) {
            return {200, R"({"status":"running","port":)" + decimal(m_port) + R"(,"platform":")"
                             + platformName() + R"("})"};
        }
        if (path == QLatin1String("/open-settings")) {
            m_afterAnswer = [this] {
                // Deferred to the event loop, so onOpenSettings runs after respond() has returned
                // and not inside the request handler.
                QTimer::singleShot(0, this, [this] {
                    if (onOpenSettings) callGuarded("onOpenSettings", onOpenSettings);
                });
            };
            return {200, kOpenSettingsBody};
        }
    }
    if (method == QHttpServerRequest::Method::Post && path == QLatin1String("/print")) return answerPrint(request.body());
    return {404, {}};
}

LocalPrintServer::Answer LocalPrintServer::answerPrint(const QByteArray& body) {
    auto invalid = [](const char* why) {
        qCWarning(lcLocalPrintServer).noquote() << "[LocalPrintServer] Parse error:" << why;
        return Answer{400, kInvalidRequestBody};
    };
    // Checked before parsing, so an oversized body is never read as JSON.
    if (body.size() > kMaxPrintBodyBytes) return invalid("body larger than 65536 bytes");

    json job;
    try {
        // The parser also refuses text that is not valid UTF-8.
        job = json::parse(body.cbegin(), body.cend());
    } catch (const json::exception& e) {
        return invalid(e.what());
    }
    if (!job.is_object()) return invalid("body is not a JSON object");

    const auto type = job.find("type");
    const auto id = job.find("id");
    // A null value counts as missing, but an empty string passes.
    if (type == job.end() || type->is_null() || id == job.end() || id->is_null())
        return {400, kMissingFieldsBody};

    // A non-string type keeps its JSON text, e.g. "type": 5 becomes "5".
    const QString typeText = QString::fromStdString(textForm(*type));
    const std::int64_t jobId = jobIdFrom(*id);
    qCInfo(lcLocalPrintServer).noquote().nospace()
        << "[LocalPrintServer] Direct print: type=" << typeText << " id=" << jobId;
    // type and id are captured by value because this work runs later, after the 202 has been
    // flushed.
    m_afterAnswer = [this, typeText, jobId] {
        if (onPrint) callGuarded("onPrint", onPrint, typeText, jobId);
    };
    return {202, kQueuedBody};
}

std::optional<std::int64_t> LocalPrintServer::parseWholeNumber(std::string_view text) {
    return number_text::parseWholeNumber(text, false);
}

std::int64_t LocalPrintServer::jobIdFrom(const nlohmann::json& value) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // An unsigned value above the int64 maximum skips both returns and falls through to the text
    // grammar.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <= kMax) return value.get<std::int64_t>();
    } else if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    // Reals (12.0 → "12.0"), whole numbers beyond 64 bits and text all go through the grammar.
    return parseWholeNumber(textForm(value)).value_or(0);
}

}  // namespace zentill

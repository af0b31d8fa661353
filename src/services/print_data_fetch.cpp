#include "services/print_data_fetch.h"

#include "config/app_config.h"
#include "services/print_errors.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslError>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <qcorosignal.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string_view>
#include <variant>
#include <vector>

Q_LOGGING_CATEGORY(lcPrintDataFetch, "zentill.printdatafetch")

namespace zentill {

namespace {

constexpr qsizetype kSnippetLength = 300;

QString decimal(long long value) {
    std::array<char, 24> buffer{};
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
    return QString::fromLatin1(buffer.data(), end - buffer.data());
}

// "12 s", "0.25 s": limits are injectable, so they need not be whole seconds.
QString secondsText(std::chrono::milliseconds limit) {
    std::array<char, 32> buffer{};
    const double seconds = static_cast<double>(limit.count()) / 1000.0;
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds).ptr;
    return QString::fromLatin1(buffer.data(), end - buffer.data()) + QStringLiteral(" s");
}

// --- Content-Type ---------------------------------------------------------------------------

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    return kSpecials.find(c) != std::string_view::npos;
}

struct MediaTypeScanner {
    std::string_view text;
    std::size_t pos = 0;

    void skipWhitespace() {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    }
    bool scan(char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    std::optional<std::string> token() {
        const std::size_t start = pos;
        while (pos < text.size() && isTokenChar(text[pos])) ++pos;
        if (pos == start) return std::nullopt;
        return std::string(text.substr(start, pos - start));
    }
    std::optional<std::string> quotedString() {
        if (!scan('"')) return std::nullopt;
        std::string value;
        while (pos < text.size()) {
            const char c = text[pos++];
            if (c == '"') return value;
            if (c == '\\') {
                if (pos == text.size()) return std::nullopt;
                value += text[pos++];
            } else if (c == '\r' || c == '\n') {
                return std::nullopt;
            } else {
                value += c;
            }
        }
        return std::nullopt;  // no closing quote
    }
};

// type "/" subtype *( OWS ";" OWS name "=" ( token / quoted-string ) ) with optional white space
// around the whole. Answers the charset parameter in lower case ("" when there is none), or
// nullopt when the header is not a media type.
std::optional<std::string> charsetOf(const QByteArray& header) {
    MediaTypeScanner s{std::string_view(header.constData(), static_cast<std::size_t>(header.size()))};
    s.skipWhitespace();
    if (!s.token() || !s.scan('/') || !s.token()) return std::nullopt;
    std::string charset;
    for (;;) {
        s.skipWhitespace();
        if (s.pos == s.text.size()) return charset;
        if (!s.scan(';')) return std::nullopt;
        s.skipWhitespace();
        auto name = s.token();
        if (!name || !s.scan('=')) return std::nullopt;
        auto value = (s.pos < s.text.size() && s.text[s.pos] == '"') ? s.quotedString() : s.token();
        if (!value) return std::nullopt;
        std::transform(name->begin(), name->end(), name->begin(), [](unsigned char c) { return std::tolower(c); });
        if (*name == "charset") {
            std::transform(value->begin(), value->end(), value->begin(),
                           [](unsigned char c) { return std::tolower(c); });
            charset = *value;  // the last one wins, as in a parameter map
        }
    }
}

enum class Charset { Utf8, Ascii, Latin1 };

Charset charsetKind(const std::string& name) {
    if (name == "utf-8" || name == "csutf8") return Charset::Utf8;
    static constexpr std::array<std::string_view, 11> kAsciiNames{
        "us-ascii", "ascii",       "us",     "iso-ir-6", "ansi_x3.4-1968", "ansi_x3.4-1986",
        "iso_646.irv:1991", "iso646-us", "ibm367", "cp367",    "csascii"};
    if (std::find(kAsciiNames.begin(), kAsciiNames.end(), name) != kAsciiNames.end()) return Charset::Ascii;
    return Charset::Latin1;  // also "utf8" without the hyphen: not a registered name
}

// Offset of the first byte that is not part of well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF, no sequence cut short), or -1.
qsizetype firstInvalidUtf8(const QByteArray& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int length = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return i;
        }
        if (i + length > n) return i;
        if (p[i + 1] < low || p[i + 1] > high) return i;
        for (int k = 2; k < length; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
        }
        i += length;
    }
    return -1;
}

// --- The request on the worker ----------------------------------------------------------------

// A failure of the request itself; its description goes through the network-error rule.
struct Failed {
    QString description;
};
using Outcome = std::variant<PrintDataFetchResult, Failed>;

QString hostAndPort(const QUrl& url) {
    const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    return url.host() + u':' + decimal(port);
}

// Qt's own error texts rarely say which kind of failure happened; the network-error rule needs
// words that do, so every transport failure gets a description of ours.
std::optional<QString> describeTransportError(QNetworkReply::NetworkError error, const QUrl& url,
                                              const QString& qtText, const QStringList& sslErrors) {
    const QString where = hostAndPort(url);
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("Connection refused (%1)").arg(where);
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("Socket closed by the server before the answer was complete (%1)").arg(where);
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("Socket error: host name lookup failed (%1)").arg(url.host());
    case QNetworkReply::TimeoutError:
        return QStringLiteral("Connection timed out (%1)").arg(where);
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::UnknownNetworkError:
        return QStringLiteral("Socket error: %1 (%2)").arg(qtText, where);
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("TLS handshake with %1 failed: %2")
            .arg(where, sslErrors.isEmpty() ? qtText : sslErrors.join(QStringLiteral("; ")));
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("Print data request cancelled");
    default:
        break;
    }
    if (error >= QNetworkReply::ProxyConnectionRefusedError && error <= QNetworkReply::UnknownProxyError) {
        return QStringLiteral("Socket error: proxy failure: %1 (%2)").arg(qtText, where);
    }
    return std::nullopt;  // an HTTP answer arrived (its status tells the rest) or a protocol error
}

Outcome answerOf(int status, const QByteArray& body, const std::optional<QByteArray>& contentType) {
    if (status == 401) return PrintDataFetchResult::failure(kUnauthenticatedError);
    DecodedBody decoded = decodeResponseBody(body, contentType);
    if (!decoded.text) return Failed{decoded.error};
    if (status != 200) {
        return PrintDataFetchResult::failure(QStringLiteral("HTTP ") + decimal(status) + QStringLiteral(" — ") +
                                             bodySnippet(*decoded.text));
    }
    const QByteArray utf8 = decoded.text->toUtf8();
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(utf8.constBegin(), utf8.constEnd());
    } catch (const nlohmann::json::parse_error& error) {
        // what() starts with the library's own tag ("[json.exception.parse_error.101] "): not for users.
        QString reason = QString::fromUtf8(error.what());
        if (reason.startsWith(u'[')) reason = reason.mid(reason.indexOf(u']') + 1).trimmed();
        return Failed{QStringLiteral("Response is not JSON: ") + reason};
    }
    if (!value.is_object()) {
        return Failed{QStringLiteral("Response is JSON but not an object (%1)").arg(QLatin1String(value.type_name()))};
    }
    return PrintDataFetchResult::data(std::move(value));
}

Outcome runRequest(const QString& origin, const QString& path, const QString& token, PrintDataFetchLimits limits) {
    // Joined as text: resolving the path against the origin would drop a path in a server override.
    const QString joined = origin + path;
    const QUrl url(joined, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        return Failed{QStringLiteral("Invalid URL: ") + joined};
    }

    // Declared before the reply: the reply must go first. Its connections close with it, so no
    // idle kept-alive connection outlives this one request.
    QNetworkAccessManager client;
    client.setAutoDeleteReplies(false);
    QNetworkRequest request(url);
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    // The bearer token must not follow a redirect to another server.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);

    QEventLoop loop;
    QTimer connectTimer;
    QTimer requestTimer;
    connectTimer.setSingleShot(true);
    requestTimer.setSingleShot(true);
    enum class Abort { None, Connect, Request } aborted = Abort::None;
    QStringList sslErrors;

    std::unique_ptr<QNetworkReply> reply(client.get(request));
    QNetworkReply* r = reply.get();
    // QtNetwork has no connect timeout: time the connection ourselves, from the first connect
    // attempt until the request is on the wire (TLS included).
    QObject::connect(r, &QNetworkReply::socketStartedConnecting, &loop,
                     [&] { connectTimer.start(limits.connect); });
    QObject::connect(r, &QNetworkReply::encrypted, &loop, [&] { connectTimer.stop(); });
    QObject::connect(r, &QNetworkReply::requestSent, &loop, [&] { connectTimer.stop(); });
    QObject::connect(r, &QNetworkReply::metaDataChanged, &loop, [&] { connectTimer.stop(); });
    QObject::connect(r, &QNetworkReply::sslErrors, &loop, [&](const QList<QSslError>& errors) {
        for (const QSslError& e : errors) sslErrors << e.errorString();
    });
    QObject::connect(&connectTimer, &QTimer::timeout, &loop, [&] {
        aborted = Abort::Connect;
        r->abort();
    });
    QObject::connect(&requestTimer, &QTimer::timeout, &loop, [&] {
        aborted = Abort::Request;
        r->abort();
    });
    QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    requestTimer.start(limits.request);
    if (!r->isFinished()) loop.exec();  // also left when stopPrintDataFetchWorkers quits the thread

    if (aborted == Abort::Connect) {
        return Failed{QStringLiteral("Connection timed out after %1 (%2)").arg(secondsText(limits.connect), hostAndPort(url))};
    }
    if (aborted == Abort::Request) {
        return Failed{QStringLiteral("TimeoutException: no complete answer within %1").arg(secondsText(limits.request))};
    }
    if (!r->isFinished()) return Failed{QStringLiteral("Print data fetch stopped: the program is closing")};

    if (auto transport = describeTransportError(r->error(), url, r->errorString(), sslErrors)) {
        return Failed{*transport};
    }
    const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return Failed{QStringLiteral("HTTP protocol error: ") + r->errorString()};
    std::optional<QByteArray> contentType;
    if (r->hasRawHeader("Content-Type")) contentType = r->rawHeader("Content-Type");
    const int code = status.toInt();
    if (r->error() == QNetworkReply::InsecureRedirectError) {
        // Refused by the redirect policy; Qt has dropped the body by now.
        return PrintDataFetchResult::failure(QStringLiteral("HTTP ") + decimal(code) +
                                             QStringLiteral(" — redirect to another server refused: ") +
                                             QString::fromLatin1(r->rawHeader("Location")));
    }
    return answerOf(code, code == 401 ? QByteArray() : r->readAll(), contentType);
}

// --- The worker thread and its registry -------------------------------------------------------

// Lives on the main thread: the worker posts its answer here, so the waiting coroutine resumes
// on the main thread, never on the worker's.
class FetchAnswerBox : public QObject {
    Q_OBJECT
public:
    void deliver(PrintDataFetchResult result) { Q_EMIT answered(std::move(result)); }
Q_SIGNALS:
    void answered(zentill::PrintDataFetchResult result);
};

// Worker threads still running; touched only on the main thread.
std::vector<QThread*>& runningWorkers() {
    static std::vector<QThread*> workers;
    return workers;
}

}  // namespace

// --- Public pure steps ------------------------------------------------------------------------

DecodedBody decodeResponseBody(const QByteArray& body, const std::optional<QByteArray>& contentType) {
    std::string charset;
    if (contentType) {
        auto parsed = charsetOf(*contentType);
        if (!parsed) {
            return {std::nullopt, QStringLiteral("Invalid Content-Type header: ") + QString::fromLatin1(*contentType)};
        }
        charset = *parsed;
    }
    switch (charsetKind(charset)) {
    case Charset::Utf8:
        if (const qsizetype at = firstInvalidUtf8(body); at >= 0) {
            return {std::nullopt, QStringLiteral("Response body is not valid UTF-8 (malformed byte at offset %1)")
                                      .arg(decimal(at))};
        }
        return {QString::fromUtf8(body), {}};
    case Charset::Ascii:
        for (qsizetype i = 0; i < body.size(); ++i) {
            if (static_cast<unsigned char>(body[i]) > 127) {
                return {std::nullopt, QStringLiteral("Response body is not valid US-ASCII (byte above 127 at offset %1)")
                                          .arg(decimal(i))};
            }
        }
        return {QString::fromLatin1(body), {}};
    case Charset::Latin1:
        break;
    }
    return {QString::fromLatin1(body), {}};
}

QString bodySnippet(const QString& body) {
    // Counts characters, not UTF-16 units, and never splits a surrogate pair.
    qsizetype end = 0;
    for (qsizetype count = 0; end < body.size() && count < kSnippetLength; ++count) {
        const bool pair = body.at(end).isHighSurrogate() && end + 1 < body.size() && body.at(end + 1).isLowSurrogate();
        end += pair ? 2 : 1;
    }
    if (end >= body.size()) return body;
    return body.left(end) + QChar(0x2026);
}

QString fetchFailureText(const QString& description) {
    static constexpr std::array<QStringView, 6> kNetworkMarks{
        u"connection timed out", u"connection refused", u"network is unreachable",
        u"no route to host",     u"socket",             u"timeoutexception"};
    const QString lower = description.toLower();
    for (QStringView mark : kNetworkMarks) {
        if (lower.contains(mark)) return QStringLiteral("Network error — cannot reach server (") + description + QStringLiteral(").");
    }
    return description;
}

QString printDataPath(const QString& type, std::int64_t id) {
    return type == QLatin1String("order") ? AppConfig::orderPrintDataPath(id) : AppConfig::invoicePrintDataPath(id);
}

// --- Worker -----------------------------------------------------------------------------------

PrintDataFetchResult printDataFetchWorker(const QString& origin, const QString& path, const QString& token,
                                          PrintDataFetchLimits limits) {
    try {
        Outcome outcome = runRequest(origin, path, token, limits);
        if (auto* failed = std::get_if<Failed>(&outcome)) return PrintDataFetchResult::failure(fetchFailureText(failed->description));
        return std::get<PrintDataFetchResult>(std::move(outcome));
    } catch (const std::exception& error) {
        return PrintDataFetchResult::failure(fetchFailureText(QString::fromUtf8(error.what())));
    }
}

QCoro::Task<PrintDataFetchResult> runPrintDataFetchWorker(QString origin, QString path, QString token,
                                                          PrintDataFetchLimits limits) {
    auto* box = new FetchAnswerBox;
    // The worker gets its own deep copies: nothing it reads is shared with the caller.
    QThread* worker = QThread::create(
        [box, limits, origin = QString(origin.constData(), origin.size()), path = QString(path.constData(), path.size()),
         token = QString(token.constData(), token.size())] {
            PrintDataFetchResult result = printDataFetchWorker(origin, path, token, limits);
            // The box outlives this call: it is deleted only after this thread has finished.
            QMetaObject::invokeMethod(
                box, [box, result = std::move(result)]() mutable { box->deliver(std::move(result)); },
                Qt::QueuedConnection);
        });
    worker->setObjectName(QStringLiteral("PrintDataFetch"));
    worker->setParent(box);
    // The answer was posted before the thread finished, so the box hands it out before it goes.
    QObject::connect(worker, &QThread::finished, box, [box, worker] {
        auto& running = runningWorkers();
        running.erase(std::remove(running.begin(), running.end(), worker), running.end());
        box->deleteLater();
    });
    runningWorkers().push_back(worker);
    worker->start();

    // The timer of this wait runs on the main thread; a late answer finds nobody waiting.
    std::optional<PrintDataFetchResult> answer = co_await qCoro(box, &FetchAnswerBox::answered, limits.overall);
    if (!answer) {
        qCWarning(lcPrintDataFetch).noquote() << "[EmbeddedPrintService] Print data fetch gave no answer within"
                                               << secondsText(limits.overall);
        co_return PrintDataFetchResult::failure(
            shortErrorText(QStringLiteral("Timed out after %1 waiting for the print data").arg(secondsText(limits.overall))));
    }
    co_return std::move(*answer);
}

QCoro::Task<PrintDataFetchResult> fetchPrintData(QString origin, QString type, std::int64_t id, QString token,
                                                 PrintDataFetchLimits limits) {
    if (token.isEmpty()) co_return PrintDataFetchResult::failure(kNoTokenStoredError);
    try {
        co_return co_await runPrintDataFetchWorker(std::move(origin), printDataPath(type, id), std::move(token), limits);
    } catch (const std::exception& error) {
        co_return PrintDataFetchResult::failure(shortErrorText(error));
    }
}

int runningPrintDataFetchWorkerCount() { return static_cast<int>(runningWorkers().size()); }

bool stopPrintDataFetchWorkers(std::chrono::milliseconds limit) {
    const QDeadlineTimer deadline(limit);
    const std::vector<QThread*> workers = runningWorkers();
    // quit() leaves every event loop of the thread, also the one the request waits in.
    for (QThread* worker : workers) worker->quit();
    bool allEnded = true;
    for (QThread* worker : workers) allEnded = worker->wait(deadline) && allEnded;
    return allEnded;
}

}  // namespace zentill

#include "print_data_fetch.moc"

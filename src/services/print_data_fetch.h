#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <qcorotask.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace zentill {

// The answer of a print-data fetch: exactly one of the two is set.
struct PrintDataFetchResult {
    std::optional<nlohmann::json> printData;  // always a JSON object
    std::optional<QString> error;             // in the user's words

    static PrintDataFetchResult data(nlohmann::json object) { return {std::move(object), std::nullopt}; }
    static PrintDataFetchResult failure(QString text) { return {std::nullopt, std::move(text)}; }
};

// Injectable so tests need not wait out the real limits.
struct PrintDataFetchLimits {
    std::chrono::milliseconds connect{6000};   // TCP connect and TLS handshake
    std::chrono::milliseconds request{12000};  // from sending until the whole body has arrived
    std::chrono::milliseconds overall{20000};  // the whole worker run, as seen by the caller
};

inline const QString kNoTokenStoredError = QStringLiteral("no token stored — open the app and sign in");
inline const QString kUnauthenticatedError = QStringLiteral("401 unauthenticated — session may be expired");

// "/api/orders/<id>" for the type "order", "/api/invoices/<id>" for every other type.
QString printDataPath(const QString& type, std::int64_t id);

// The print service's fetch once it has read the stored token: answers the missing-token text at
// once for an empty token, otherwise runs one worker for origin + the document's path.
// Never throws.
QCoro::Task<PrintDataFetchResult> fetchPrintData(QString origin, QString type, std::int64_t id, QString token,
                                                 PrintDataFetchLimits limits = {});

// Starts one worker thread for this request and waits at most limits.overall for its answer.
// A worker that outlives the limit keeps running until its own limits end it; its answer is
// dropped. Call on the main thread. Never throws.
QCoro::Task<PrintDataFetchResult> runPrintDataFetchWorker(QString origin, QString path, QString token,
                                                          PrintDataFetchLimits limits = {});

// The worker's body: one client, one GET, one answer. Blocks the calling thread (it runs its own
// event loop), so only worker threads call it. Never throws.
PrintDataFetchResult printDataFetchWorker(const QString& origin, const QString& path, const QString& token,
                                          PrintDataFetchLimits limits);

// Asks every running worker to stop and waits for them, at most `limit` in all; for the end of the
// program and of tests. True when none is left running. Main thread only.
bool stopPrintDataFetchWorkers(std::chrono::milliseconds limit);

// Workers still running, including those whose caller gave up waiting. Main thread only.
int runningPrintDataFetchWorkerCount();

// --- Pure steps of the worker, public for tests ------------------------------------------------

// Decodes a response body by the charset parameter of its Content-Type header (nullopt: no
// header). Fails with a description when the header does not parse or the body is not valid in
// a strict charset.
struct DecodedBody {
    std::optional<QString> text;
    QString error;
};
DecodedBody decodeResponseBody(const QByteArray& body, const std::optional<QByteArray>& contentType);

// The body as shown after "HTTP n — ": whole up to 300 characters, else its first 300 and "…".
QString bodySnippet(const QString& body);

// Wraps a failure description that names a connection problem in the network-error text;
// other descriptions are answered unchanged.
QString fetchFailureText(const QString& description);

}  // namespace zentill

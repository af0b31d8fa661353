/*
 * Takes print jobs either from the local server's onPrint callback or as JSON text from the page
 * (handlePrintRequest), and runs each one through the same steps: drop a repeat seen within the
 * duplicate window, fetch the print data with the stored token, refresh the token once on an
 * auth-related error, pick a printer and print. State shared across jobs is m_recentJobs (for
 * repeats), m_pendingJob (the last job, which retryWithTokenRefresh runs again), m_baseUrl and
 * m_printerConfigured, which the server reads synchronously. Options can supply a clock, a fetch,
 * a printer list and a print function in place of the real ones. Each coroutine holds a QPointer
 * to the service and stops after a wait if the service is gone.
 */
#include "services/embedded_print_service.h"

#include "platform/printer_platform.h"
#include "services/app_logger.h"
#include "services/print_settings.h"
#include "utils/number_text.h"
#include "utils/receipt_builder.h"

#include <QPointer>
#include <qcorotimer.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcEmbeddedPrintService, "zentill.service")

namespace zentill {

namespace {

void consoleLine(const QString& text) {
    qCInfo(lcEmbeddedPrintService).noquote() << QStringLiteral("[EmbeddedPrintService] ") + text;
}

void consoleWarning(const QString& text) {
    qCWarning(lcEmbeddedPrintService).noquote() << QStringLiteral("[EmbeddedPrintService] ") + text;
}

QString decimal(std::int64_t value) { return QString::fromStdString(number_text::integerText(value)); }

// A failure in the page's job message; its text follows "Print failed: ".
class JobMessageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// JSON numbers are made whole by truncation toward zero; a value that does not fit the target
// type is refused rather than wrapped (a wrapped id would print somebody else's receipt).
template <typename Int>
Int wholeNumber(const nlohmann::json& value, const char* key) {
    // Integers are range-checked as they are; any other number is truncated first, so 80.6 gives
    // 80 and -3.7 gives -3. An unsigned value above Int's maximum, such as 2^64-1 for int64, is
    // refused.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto v = value.get<std::uint64_t>();
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(v);
        } else {
            const auto v = value.get<std::int64_t>();
            if (v >= std::numeric_limits<Int>::min() && v <= std::numeric_limits<Int>::max())
                return static_cast<Int>(v);
        }
    } else {
        // A NaN fails both comparisons below and so reaches the throw; for Int = int the upper
        // bound is 2^31, so 3e9 is refused.
        const double truncated = std::trunc(value.get<double>());
        // 2^63 is exact in a double; anything at or beyond it does not fit an int64.
        if (truncated >= static_cast<double>(std::numeric_limits<Int>::min()) &&
            truncated < -static_cast<double>(std::numeric_limits<Int>::min()))
            return static_cast<Int>(truncated);
    }
    // The message names the offending key, for example "\"id\" is out of range".
    throw JobMessageError(std::string("\"") + key + "\" is out of range");
}

struct PageJob {
    QString type;
    std::int64_t id = 0;
    std::optional<int> paperWidth;
};

// Parsing runs without exceptions (no callback, allow_exceptions false), so bad JSON comes back as
// a discarded value and becomes a JobMessageError. "type" defaults to "order" when it is missing
// or null, "reference_id" wins over "id", and "paper_width" is optional: {"reference_id": 5, "id":
// 9} gives order, id 5, no width.
PageJob parsePageJob(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    const auto json = nlohmann::json::parse(utf8.begin(), utf8.end(), nullptr, false);
    if (json.is_discarded()) throw JobMessageError("the job is not valid JSON");
    if (!json.is_object()) throw JobMessageError("the job is not a JSON object");

    PageJob job;
    job.type = QStringLiteral("order");
    if (const auto it = json.find("type"); it != json.end() && !it->is_null()) {
        if (!it->is_string()) throw JobMessageError("\"type\" must be text");
        job.type = QString::fromStdString(it->get<std::string>());
    }

    const auto ref = json.find("reference_id");
    if (ref != json.end() && !ref->is_null()) {
        if (!ref->is_number()) throw JobMessageError("\"reference_id\" must be a number");
        job.id = wholeNumber<std::int64_t>(*ref, "reference_id");
    } else {
        const auto id = json.find("id");
        if (id == json.end() || id->is_null()) throw JobMessageError("the job has no \"reference_id\" or \"id\"");
        if (!id->is_number()) throw JobMessageError("\"id\" must be a number");
        job.id = wholeNumber<std::int64_t>(*id, "id");
    }

    if (const auto it = json.find("paper_width"); it != json.end() && !it->is_null()) {
        if (!it->is_number()) throw JobMessageError("\"paper_width\" must be a number");
        job.paperWidth = wholeNumber<int>(*it, "paper_width");
    }
    return job;
}

QString describe(const std::exception& error) { return shortErrorText(error); }

}  // namespace

EmbeddedPrintService& EmbeddedPrintService::instance() {
    // Made on first use and kept for the whole run; never destroyed before the event loop ends.
    static auto* service = new EmbeddedPrintService();
    return *service;
}

EmbeddedPrintService::EmbeddedPrintService() : EmbeddedPrintService(Options{}) {}

// The token limit goes to the bridge only when the options set one; otherwise the bridge keeps its
// own.
EmbeddedPrintService::EmbeddedPrintService(Options options, QObject* parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_server(std::make_unique<LocalPrintServer>(m_options.port)),
      m_tokenBridge(std::make_unique<PrintTokenBridge>()),
      m_baseUrl(AppConfig::defaultOrigin()) {
    if (m_options.tokenLimit) m_tokenBridge->setTokenLimit(*m_options.tokenLimit);
}

// The stop callback captures this, so it is cleared first and stopping the server during
// destruction cannot call back into a half-destroyed service.
EmbeddedPrintService::~EmbeddedPrintService() {
    m_server->onStopped = nullptr;
    m_server->stop();
}

// For example, type "order" and id 42 give "order:42", the key used for spotting duplicates.
QString EmbeddedPrintService::jobKey(const QString& type, std::int64_t id) {
    return type + QLatin1Char(':') + decimal(id);
}

// An injected clock lets tests move time across the duplicate window.
EmbeddedPrintService::Clock::time_point EmbeddedPrintService::now() const {
    return m_options.clock ? m_options.clock() : Clock::now();
}

void EmbeddedPrintService::status(const QString& message, bool isError) {
    if (onStatus) onStatus(message, isError);
}

void EmbeddedPrintService::setServiceState(bool running) {
    if (onServiceStateChanged) onServiceStateChanged(running);
}

// ---------------------------------------------------------------------------------------------
// Jobs

QCoro::Task<bool> EmbeddedPrintService::handlePrintRequest(QString jobText) {
    // Any exception, whether from parsing or thrown later by the fetch-and-print steps, is caught
    // here and shown as "Print failed: …". A duplicate also yields true, because dedupAndExecute
    // answers it that way.
    QPointer self(this);
    try {
        PageJob job = parsePageJob(jobText);
        int paperWidth = 0;
        if (job.paperWidth) {
            paperWidth = *job.paperWidth;
        } else {
            // The width is resolved here, so dedupAndExecute receives it and does not read the
            // setting again.
            paperWidth = co_await PrintSettings::getPaperWidth();
            if (!self) co_return false;
        }
        const bool result = co_await dedupAndExecute(job.type, job.id, paperWidth);
        co_return result;
    } catch (const std::exception& error) {
        if (!self) co_return false;
        consoleWarning(QStringLiteral("handlePrintRequest error: ") + QString::fromUtf8(error.what()));
        status(QStringLiteral("Print failed: ") + describe(error), true);
        co_return false;
    }
}

QCoro::Task<bool> EmbeddedPrintService::dedupAndExecute(QString type, std::int64_t id,
                                                         std::optional<int> paperWidth) {
    QPointer self(this);
    // From here to the insert nothing waits, so two arrivals of one job cannot both pass.
    const QString key = jobKey(type, id);
    const Clock::time_point arrived = now();
    // Entries older than the window, measured from this arrival, are dropped first; with the
    // strict ">", a repeat arriving exactly one window later is still treated as a duplicate.
    std::erase_if(m_recentJobs, [&](const auto& entry) { return arrived - entry.second > kDuplicateWindow; });
    // A duplicate counts as done, so the caller hears success and nothing is printed twice.
    if (m_recentJobs.contains(key)) {
        consoleLine(QStringLiteral("Duplicate ") + key + QStringLiteral(" — skipped"));
        co_return true;
    }
    // The key stays for the whole window whatever the outcome, so a job that fails and is sent
    // again inside the window is skipped too.
    m_recentJobs.emplace(key, arrived);

    int width = 0;
    if (paperWidth) {
        width = *paperWidth;
    } else {
        // Only runDetachedJob arrives without a width, so the stored paper width is used for
        // server-started jobs.
        width = co_await PrintSettings::getPaperWidth();
        if (!self) co_return false;
    }
    co_return co_await executeJob(width, id, std::move(type));
}

QCoro::Task<bool> EmbeddedPrintService::executeJob(int paperWidth, std::int64_t id, QString type) {
    QPointer self(this);
    // Stored before any step can fail, so the retry button can rerun a job that failed at fetch,
    // token or printer time.
    m_pendingJob = PendingJob{paperWidth, id, type};
    const QString label = type + QStringLiteral(" #") + decimal(id);

    consoleLine(QStringLiteral("Job type=%1 ref=%2 paper=%3mm").arg(type, decimal(id), decimal(paperWidth)));
    status(QStringLiteral("Fetching ") + label + QStringLiteral("…"));
    AppLogger::log(QStringLiteral("[Print] fetch start — type=") + type + QStringLiteral(" ref=") + decimal(id));

    PrintDataFetchResult fetched = co_await fetchPrintData(type, id);
    if (!self) co_return false;
    // Only one refresh and one refetch are tried; if the refresh fails, the first fetch's error is
    // the one reported.
    if (!fetched.printData && fetched.error && isAuthRelatedError(*fetched.error)) {
        status(QStringLiteral("Refreshing authentication token…"));
        const bool refreshed = co_await m_tokenBridge->refreshApiToken();
        if (!self) co_return false;
        if (refreshed) {
            fetched = co_await fetchPrintData(type, id);
            if (!self) co_return false;
        }
    }
    if (!fetched.printData) {
        status(QStringLiteral("Print data fetch failed:\n") + fetched.error.value_or(QStringLiteral("Unknown error")),
               true);
        co_return false;
    }

    InvoiceData invoice;
    try {
        // The type is passed through, so InvoiceData can read the response according to the job
        // type.
        invoice = InvoiceData::fromJson(*fetched.printData, type.toStdString());
    } catch (const std::exception& error) {
        status(QStringLiteral("Print failed — malformed response: ") + QString::fromUtf8(error.what()), true);
        co_return false;
    }

    const std::optional<QString> printerName = co_await resolveWindowsPrinterName();
    if (!self) co_return false;
    // An empty name counts as no printer, just like no name at all.
    if (!printerName || printerName->isEmpty()) {
        status(QStringLiteral("No printer configured. Open Settings → Printer to choose one."), true);
        co_return false;
    }

    status(QStringLiteral("Sending ") + label + QStringLiteral(" to printer…"));
    // A layout failure is thrown, not answered: the caller of this road reports it.
    const PrintResult result = co_await printInvoice(*printerName, std::move(invoice), paperWidth);
    if (!self) co_return false;
    if (result.success) {
        status(label + QStringLiteral(" sent to printer ✓"));
        co_return true;
    }
    // With no error message the status reads "Print failed — " with nothing after it.
    status(QStringLiteral("Print failed — ") + result.errorMessage.value_or(QString()), true);
    co_return false;
}

// Started from the server's onPrint and awaited by nobody, so every exception ends here as a
// status message rather than escaping.
QCoro::Task<> EmbeddedPrintService::runDetachedJob(QString type, std::int64_t id) {
    QPointer self(this);
    try {
        // No width is passed, so dedupAndExecute reads the stored paper width.
        co_await dedupAndExecute(std::move(type), id);
    } catch (const std::exception& error) {
        if (!self) co_return;
        consoleWarning(QStringLiteral("print job error: ") + QString::fromUtf8(error.what()));
        status(QStringLiteral("Print failed: ") + describe(error), true);
    } catch (...) {
        if (!self) co_return;
        status(QStringLiteral("Print failed: unknown error"), true);
    }
}

QCoro::Task<> EmbeddedPrintService::retryWithTokenRefresh() {
    QPointer self(this);
    // Started from a button and not awaited by anyone: nothing may escape.
    try {
        if (!m_pendingJob) {
            status(QStringLiteral("No pending print job to retry."), true);
            co_return;
        }
        // The refresh is not tried while the token bridge has no controller; the user is told what
        // to do instead.
        if (!controller()) {
            status(QStringLiteral("WebView not available — cannot refresh token.\n"
                                  "Navigate within the app and try printing again."),
                   true);
            co_return;
        }
        status(QStringLiteral("Refreshing authentication token…"));
        const bool refreshed = co_await m_tokenBridge->refreshApiToken();
        if (!self) co_return;
        if (!refreshed) {
            status(QStringLiteral("Session has expired — please log in again, then retry printing."), true);
            co_return;
        }
        status(QStringLiteral("Token refreshed — retrying print job…"));
        // Copied because executeJob assigns m_pendingJob anew as it starts.
        const PendingJob job = *m_pendingJob;
        co_await executeJob(job.paperWidth, job.id, job.type);
    } catch (const std::exception& error) {
        if (!self) co_return;
        consoleWarning(QStringLiteral("retry error: ") + QString::fromUtf8(error.what()));
        status(QStringLiteral("Print failed: ") + describe(error), true);
    } catch (...) {
        if (!self) co_return;
        status(QStringLiteral("Print failed: unknown error"), true);
    }
}

// A stored, non-empty name wins; next comes the system's default printer, then the first one
// listed. The result is nullopt when no printer is listed or listing throws; an exception from
// reading the stored name is not caught here.
QCoro::Task<std::optional<QString>> EmbeddedPrintService::resolveWindowsPrinterName() {
    QPointer self(this);
    const std::optional<QString> stored = co_await PrintSettings::getWindowsPrinterName();
    if (stored && !stored->isEmpty()) co_return stored;
    if (!self) co_return std::nullopt;

    std::vector<PrinterEntry> printers;
    try {
        printers = co_await listPrinters();
    } catch (const std::exception& error) {
        consoleWarning(QStringLiteral("printer listing failed: ") + QString::fromUtf8(error.what()));
        co_return std::nullopt;
    }
    if (printers.empty()) co_return std::nullopt;
    for (const PrinterEntry& printer : printers) {
        if (printer.isDefault) co_return QString::fromStdString(printer.name);
    }
    co_return QString::fromStdString(printers.front().name);
}

// The server's isPrinterConfigured callback reads this cached flag without waiting, so it holds
// only whether a non-empty name is stored. If reading the name fails, the flag is false.
QCoro::Task<> EmbeddedPrintService::refreshPrinterConfiguredCache() {
    QPointer self(this);
    bool configured = false;
    try {
        const std::optional<QString> stored = co_await PrintSettings::getWindowsPrinterName();
        configured = stored && !stored->isEmpty();
    } catch (const std::exception& error) {
        // A hand-edited preferences file must not keep the service from starting.
        consoleWarning(QStringLiteral("reading the receipt printer failed: ") + QString::fromUtf8(error.what()));
    }
    if (!self) co_return;
    m_printerConfigured = configured;
}

QString EmbeddedPrintService::setBaseUrl(QString origin) {
    if (origin.endsWith(QLatin1Char('/'))) origin.chop(1);
    m_baseUrl = origin;
    return m_baseUrl;
}

QCoro::Task<PrintDataFetchResult> EmbeddedPrintService::fetchPrintData(QString type, std::int64_t id) {
    // Taken before the first wait: a job under way keeps its origin even if it changes, and
    // nothing of this object is touched afterwards.
    const QString origin = m_baseUrl;
    // The injected fetch, when set, replaces the default fetch entirely, including its limits.
    const auto fetch = m_options.fetchPrintData;
    const PrintDataFetchLimits limits = m_options.fetchLimits;
    QString token;
    try {
        // Read anew for every fetch, so a token stored by a refresh is used at once.
        token = (co_await PrintSettings::getPrintToken()).value_or(QString());
    } catch (const std::exception& error) {
        // A failure to read the token becomes a failed fetch result rather than an exception, so
        // executeJob reports it as a fetch failure.
        co_return PrintDataFetchResult::failure(shortErrorText(error));
    }
    if (fetch) co_return co_await fetch(origin, std::move(type), id, std::move(token));
    co_return co_await zentill::fetchPrintData(origin, std::move(type), id, std::move(token), limits);
}

QCoro::Task<PrintResult> EmbeddedPrintService::printInvoice(QString printerName, InvoiceData invoice,
                                                            int paperWidthMm) {
    if (m_options.printInvoice)
        return m_options.printInvoice(std::move(printerName), std::move(invoice), paperWidthMm);
    return PrinterPlatform::printInvoice(std::move(printerName), std::move(invoice), paperWidthMm);
}

QCoro::Task<std::vector<PrinterEntry>> EmbeddedPrintService::listPrinters() {
    if (m_options.listPrinters) return m_options.listPrinters();
    return PrinterPlatform::listPrinters();
}

// ---------------------------------------------------------------------------------------------
// Token

void EmbeddedPrintService::setController(BrowserController* controller) {
    // A null controller clears the bridge's controller, which turns off token refreshes and makes
    // retryWithTokenRefresh refuse.
    if (controller)
        m_tokenBridge->setController(controller);
    else
        m_tokenBridge->clearController();
}

BrowserController* EmbeddedPrintService::controller() const { return m_tokenBridge->controller(); }

QCoro::Task<bool> EmbeddedPrintService::refreshApiToken() { return m_tokenBridge->refreshApiToken(); }

QCoro::Task<bool> EmbeddedPrintService::hasPrintToken() { return m_tokenBridge->hasPrintToken(); }

QCoro::Task<std::optional<QString>> EmbeddedPrintService::maskedPrintToken() {
    return m_tokenBridge->maskedPrintToken();
}

std::optional<QString> EmbeddedPrintService::lastTokenError() const { return m_tokenBridge->lastTokenError(); }

// ---------------------------------------------------------------------------------------------
// Lifecycle

bool EmbeddedPrintService::isRunning() const { return m_server->isRunning(); }

QCoro::Task<> EmbeddedPrintService::start() {
    QPointer self(this);
    // The cache is filled before any callback is set or the server starts, so the first
    // isPrinterConfigured answer is already up to date.
    co_await refreshPrinterConfiguredCache();
    if (!self) co_return;

    m_server->isPrinterConfigured = [this] { return m_printerConfigured; };
    m_server->onOpenSettings = [this] {
        if (onOpenSettings) onOpenSettings();
    };
    // Each job runs detached; the callback returns before the job finishes.
    m_server->onPrint = [this](QString type, std::int64_t id) { runDetachedJob(std::move(type), id); };

    co_await startWithRetry();
    if (!self) co_return;

    // Hooked only after the start attempts, so from then on any stop of the server reports the
    // service as not running.
    m_server->onStopped = [this] { setServiceState(false); };
}

QCoro::Task<> EmbeddedPrintService::startWithRetry() {
    QPointer self(this);
    const QString port = decimal(m_options.port);
    // Each pass ends in one of four ways: bound (running), failed for a reason other than a busy
    // port (not running, no start error), port held by another copy of this program (reported as
    // running), or port held by some other reachable app (not running, message naming it). Only a
    // busy port whose holder does not answer leads to a pause and another try.
    for (int attempt = 1; attempt <= kBindAttempts; ++attempt) {
        m_server->start();
        if (m_server->isRunning()) {
            m_startError.reset();
            setServiceState(true);
            co_return;
        }
        // The server's own lastError explains this failure, so m_startError is left empty.
        if (!m_server->portInUse()) {
            // The server's lastError tells why; the title bar shows it.
            m_startError.reset();
            setServiceState(false);
            co_return;
        }

        const HealthProbeResult probe = co_await probeHealth();
        if (!self) co_return;
        // Reported as running, since print requests reach the other copy.
        if (probe.isZentill()) {
            // Another copy of this program serves the port; print requests reach it.
            m_startError.reset();
            setServiceState(true);
            co_return;
        }
        if (probe.reachable) {
            QString text = QStringLiteral("Port ") + port + QStringLiteral(" is already in use by another app");
            if (probe.app) text += QStringLiteral(" (\"") + *probe.app + QStringLiteral("\")");
            text += QStringLiteral(" — printer changes made here will not take effect until that app is closed or "
                                   "uninstalled.");
            m_startError = text;
            setServiceState(false);
            co_return;
        }
        // No pause comes after the last attempt; the loop ends and the final start error is set.
        if (attempt < kBindAttempts) {
            consoleLine(QStringLiteral("Port %1 busy but unreachable (ghost port?) — retry %2/%3 in %4s…")
                            .arg(port, decimal(attempt), decimal(kBindAttempts), decimal(2)));
            co_await QCoro::sleepFor(m_options.ghostPortPause);
            if (!self) co_return;
        }
    }
    m_startError = QStringLiteral("Could not start the local print service — port ") + port +
                   QStringLiteral(" stayed busy after 3 attempts. Tap the status dot to retry, or restart the app.");
    setServiceState(false);
}

// The callbacks set by start stay in place, so a restart needs only the bind attempts again.
QCoro::Task<> EmbeddedPrintService::restart() {
    m_server->stop();
    co_await startWithRetry();
}

// The server is stopped and the controller dropped; the callbacks and cached state are kept.
QCoro::Task<> EmbeddedPrintService::dispose() {
    m_server->stop();
    m_tokenBridge->clearController();
    co_return;
}

// Uses the configured port and probe limits to see who holds the port.
QCoro::Task<HealthProbeResult> EmbeddedPrintService::probeHealth() {
    return zentill::probeHealth(m_options.port, m_options.probeLimits);
}

}  // namespace zentill

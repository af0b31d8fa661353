#pragma once

#include "config/app_config.h"
#include "models/invoice_data.h"
#include "platform/print_result.h"
#include "platform/printer_channel.h"
#include "services/health_probe.h"
#include "services/local_print_server.h"
#include "services/print_data_fetch.h"
#include "services/print_errors.h"
#include "services/print_token_bridge.h"

#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcEmbeddedPrintService)

namespace zentill {

class BrowserController;

// The print service: takes receipt jobs from the page and from the local print server, drops
// repeats, fetches the print data with the print token (refreshing the token through the
// logged-in page once when the backend wants a new one), resolves the printer and prints.
// Every step is told to the main screen through onStatus; neither the page nor the local
// client learns the outcome.
//
// One shared instance runs for the whole program (instance()); tests build their own with
// injected limits and seams.
class EmbeddedPrintService : public QObject {
    Q_OBJECT

public:
    // Measured on a monotonic clock: setting the wall clock (or a daylight-saving change)
    // must neither drop a new job nor let a repeat through.
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::microseconds kDuplicateWindow{5'000'000};
    static constexpr int kBindAttempts = 3;

    struct PendingJob {
        int paperWidth = 0;
        std::int64_t id = 0;
        QString type;
    };

    // Everything a test may want to replace. Empty functions mean the real collaborator.
    struct Options {
        quint16 port = AppConfig::kLocalPrintPort;
        HealthProbeLimits probeLimits;
        // How long a token refresh waits for the page (10 s when unset).
        std::optional<std::chrono::milliseconds> tokenLimit;
        std::chrono::milliseconds ghostPortPause{2000};
        std::function<Clock::time_point()> clock;
        PrintDataFetchLimits fetchLimits;
        std::function<QCoro::Task<PrintDataFetchResult>(QString origin, QString type, std::int64_t id, QString token)>
            fetchPrintData;
        std::function<QCoro::Task<PrintResult>(QString printerName, InvoiceData invoice, int paperWidthMm)>
            printInvoice;
        std::function<QCoro::Task<std::vector<PrinterEntry>>()> listPrinters;
    };

    static EmbeddedPrintService& instance();

    EmbeddedPrintService();
    explicit EmbeddedPrintService(Options options, QObject* parent = nullptr);
    ~EmbeddedPrintService() override;

    // Callbacks set by the main screen; each is skipped while empty.
    std::function<void(QString message, bool isError)> onStatus;
    std::function<void(bool running)> onServiceStateChanged;
    std::function<void()> onOpenSettings;

    // --- jobs ---

    // A job object from the page, as JSON text. True when the receipt went to the printer or
    // the job was a repeat; false when it failed (reported through onStatus).
    QCoro::Task<bool> handlePrintRequest(QString jobText);
    // Both roads meet here. No paper width means the stored one.
    QCoro::Task<bool> dedupAndExecute(QString type, std::int64_t id, std::optional<int> paperWidth = std::nullopt);
    // The "Refresh Token & Retry" action: refreshes the token and runs the last job again.
    QCoro::Task<> retryWithTokenRefresh();
    // The stored receipt printer, else the default printer, else the first one; none when
    // no printer is installed or the listing fails.
    QCoro::Task<std::optional<QString>> resolveWindowsPrinterName();
    QCoro::Task<> refreshPrinterConfiguredCache();

    // Stores the origin with one trailing "/" removed; answers what was stored.
    QString setBaseUrl(QString origin);
    const QString& baseUrl() const { return m_baseUrl; }

    bool printerConfigured() const { return m_printerConfigured; }
    const std::optional<PendingJob>& pendingJob() const { return m_pendingJob; }

    // --- token (kept by the bridge, which holds the main browser) ---

    // The main browser, held but not owned; nullptr forgets it.
    void setController(BrowserController* controller);
    BrowserController* controller() const;
    PrintTokenBridge& tokenBridge() { return *m_tokenBridge; }
    QCoro::Task<bool> refreshApiToken();
    QCoro::Task<bool> hasPrintToken();
    QCoro::Task<std::optional<QString>> maskedPrintToken();
    std::optional<QString> lastTokenError() const;

    // --- lifecycle ---

    // Wires the local server to this service and binds it (up to three attempts).
    QCoro::Task<> start();
    QCoro::Task<> restart();
    // Stops the server without reporting and forgets the browser.
    QCoro::Task<> dispose();
    // This program's own server is bound and serving.
    bool isRunning() const;
    const std::optional<QString>& startError() const { return m_startError; }
    LocalPrintServer& server() { return *m_server; }
    const LocalPrintServer& server() const { return *m_server; }

private:
    // The duplicate filter's key, e.g. "order:1234".
    static QString jobKey(const QString& type, std::int64_t id);
    QCoro::Task<bool> executeJob(int paperWidth, std::int64_t id, QString type);
    QCoro::Task<> startWithRetry();
    QCoro::Task<HealthProbeResult> probeHealth();
    // Fire-and-forget roads (a local-server job): every failure ends in onStatus.
    QCoro::Task<> runDetachedJob(QString type, std::int64_t id);

    QCoro::Task<PrintDataFetchResult> fetchPrintData(QString type, std::int64_t id);
    QCoro::Task<PrintResult> printInvoice(QString printerName, InvoiceData invoice, int paperWidthMm);
    QCoro::Task<std::vector<PrinterEntry>> listPrinters();
    Clock::time_point now() const;
    void status(const QString& message, bool isError = false);
    void setServiceState(bool running);

    Options m_options;
    std::unique_ptr<LocalPrintServer> m_server;
    std::unique_ptr<PrintTokenBridge> m_tokenBridge;
    QString m_baseUrl;
    bool m_printerConfigured = false;
    std::optional<PendingJob> m_pendingJob;
    std::map<QString, Clock::time_point> m_recentJobs;
    std::optional<QString> m_startError;
};

}  // namespace zentill

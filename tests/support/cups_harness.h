#pragma once

// A private CUPS scheduler for tests, with capture printers: TCP listeners on 127.0.0.1 that
// record what the spooler's socket backend sends them, one connection being one job. Queues
// are attached as socket://127.0.0.1:PORT, the way network receipt printers are.
//
//   CupsHarness cups;                       // starts cupsd, sets CUPS_SERVER for this process
//   cups.addRawPrinter("Receipt");          // ESC/POS-style queue without a driver
//   cups.addDriverPrinter("Office");        // queue with a PPD that passes PNG through unchanged
//   cups.setDefault("Office");
//   ... print ...
//   ASSERT_TRUE(cups.capture("Receipt").waitForJobs(1));
//   QByteArray bytes = cups.capture("Receipt").jobs().at(0);

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace zentill::test {

class CapturePrinter {
public:
    CapturePrinter();  // listens on a free 127.0.0.1 port at once
    ~CapturePrinter();
    CapturePrinter(const CapturePrinter&) = delete;
    CapturePrinter& operator=(const CapturePrinter&) = delete;

    quint16 port() const { return m_port; }
    QString uri() const;  // socket://127.0.0.1:PORT

    // Waits until at least `count` jobs have arrived, running the Qt event loop meanwhile (the
    // print that produces them may be a coroutine on it). Answers whether they arrived in time.
    bool waitForJobs(int count, std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::vector<QByteArray> jobs() const;
    int jobCount() const;
    void clear();

private:
    void serve();

    int m_listenFd = -1;
    int m_wakeFds[2] = {-1, -1};
    quint16 m_port = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<QByteArray> m_jobs;
    std::thread m_thread;
};

class CupsHarness {
public:
    // Starts the scheduler (throws std::runtime_error when it cannot) and points CUPS_SERVER
    // of this process at it; the destructor stops it and restores CUPS_SERVER.
    CupsHarness();
    ~CupsHarness();
    CupsHarness(const CupsHarness&) = delete;
    CupsHarness& operator=(const CupsHarness&) = delete;

    QString serverSocket() const;  // the value of CUPS_SERVER
    QString directory() const;     // config, spool and logs
    pid_t pid() const { return m_pid; }

    // Both add an enabled queue that accepts jobs, attached to a new capture printer.
    CapturePrinter& addRawPrinter(const QString& name);
    // The driver's PPD (tests/fixtures/printers/png_passthrough.ppd) hands image/png to the
    // backend unchanged, so the capture holds exactly the PNG that was submitted.
    CapturePrinter& addDriverPrinter(const QString& name);
    void setDefault(const QString& name);
    // Stops or resumes the queue's acceptance of jobs (cupsreject / cupsaccept).
    void setAccepting(const QString& name, bool accepting);
    CapturePrinter& capture(const QString& name);

    // SIGSTOP / SIGCONT the scheduler: a hung spooler that still accepts connections.
    void pause();
    void resume();
    void stop();

    // An attribute of the newest job on `printer` as text ("none", "203"), empty when absent.
    QString lastJobAttribute(const QString& printer, const QString& attribute) const;

    // The scheduler's error log, for failure messages.
    QString errorLog() const;

private:
    void runAdmin(const QStringList& arguments);
    CapturePrinter& addPrinter(const QString& name, const QStringList& driverArguments);

    QString m_dir;
    pid_t m_pid = -1;
    bool m_paused = false;
    QByteArray m_previousServer;
    bool m_hadPreviousServer = false;
    std::map<QString, std::unique_ptr<CapturePrinter>> m_captures;
};

}  // namespace zentill::test

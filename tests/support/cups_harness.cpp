#include "support/cups_harness.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <cups/cups.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zentill::test {

// ---- CapturePrinter ------------------------------------------------------------------------

CapturePrinter::CapturePrinter() {
    // SOCK_CLOEXEC keeps the listener from leaking into the cupsd and lpadmin processes this
    // harness starts later.
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) throw std::runtime_error("capture printer: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads back the one it chose.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, 16) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_listenFd);
        throw std::runtime_error("capture printer: cannot listen on 127.0.0.1");
    }
    m_port = ntohs(address.sin_port);
    // The pipe is the only way to wake the serving thread: serve polls its read end next to the
    // sockets, so a blocked accept or read can still be interrupted on destruction.
    if (::pipe2(m_wakeFds, O_CLOEXEC) != 0) {
        ::close(m_listenFd);
        throw std::runtime_error("capture printer: pipe failed");
    }
    // The thread starts last, after every descriptor and the port it uses are set.
    m_thread = std::thread([this] { serve(); });
}

// Writing one byte wakes whichever poll loop serve is in; join must come before the descriptors
// are closed, since the thread still polls them. The write result is deliberately ignored.
CapturePrinter::~CapturePrinter() {
    const char stop = 1;
    [[maybe_unused]] const auto written = ::write(m_wakeFds[1], &stop, 1);
    m_thread.join();
    ::close(m_listenFd);
    ::close(m_wakeFds[0]);
    ::close(m_wakeFds[1]);
}

QString CapturePrinter::uri() const {
    // This is the device URI handed to lpadmin, so the spooler's socket backend connects to this
    // listener.
    return QStringLiteral("socket://127.0.0.1:%1").arg(m_port);
}

// One connection at a time, read to its end: the socket backend sends one job per connection.
void CapturePrinter::serve() {
    // Blocks with no timeout; EINTR retries, any other poll failure ends the thread.
    for (;;) {
        pollfd waits[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A wake byte wins over a pending connection, so shutdown is never delayed by a new job.
        if (waits[1].revents) return;
        const int connection = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept skips to the next wait instead of ending the thread.
        if (connection < 0) continue;
        QByteArray bytes;
        bool stopping = false;
        // A job ends only when the peer closes (read returns 0) or a read fails, so the bytes
        // gathered up to that point become one job.
        for (;;) {
            pollfd reads[2] = {{connection, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
            if (::poll(reads, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Shutdown during a connection discards its partial bytes rather than storing them.
            if (reads[1].revents) {
                stopping = true;
                break;
            }
            char buffer[65536];
            const ssize_t got = ::read(connection, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            bytes.append(buffer, static_cast<qsizetype>(got));
        }
        ::close(connection);
        if (stopping) return;
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(bytes));
        }
        // Notifies after the lock is released, so a woken waiter can take the mutex at once.
        m_arrived.notify_all();
    }
}

// Waits in 10 ms slices and runs the Qt event loop between them, because the print producing the
// jobs may itself need that loop. The limit is checked only between slices, so the wait can
// overrun it by about 20 ms.
bool CapturePrinter::waitForJobs(int count, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            // The predicate also covers jobs that arrived before the call and spurious wakeups.
            if (m_arrived.wait_for(lock, std::chrono::milliseconds(10),
                                   [&] { return static_cast<int>(m_jobs.size()) >= count; })) {
                return true;
            }
        }
        if (clock.elapsed() >= limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// Returns a copy made under the lock, so the caller can inspect it while the thread keeps
// appending.
std::vector<QByteArray> CapturePrinter::jobs() const {
    std::lock_guard lock(m_mutex);
    return m_jobs;
}

int CapturePrinter::jobCount() const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_jobs.size());
}

// After clearing, waitForJobs counts from zero again.
void CapturePrinter::clear() {
    std::lock_guard lock(m_mutex);
    m_jobs.clear();
}

// ---- CupsHarness ---------------------------------------------------------------------------

namespace {

// A short write counts as failure as well as a failed open.
void writeFile(const QString& path, const QByteArray& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
        throw std::runtime_error("cups harness: cannot write " + path.toStdString());
    }
}

// A successful connect is the readiness test, since the socket file can exist before cupsd accepts
// on it. The path is cut to fit sun_path with its terminator.
bool socketAnswers(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), std::min<std::size_t>(native.size(), sizeof address.sun_path - 1));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

CupsHarness::CupsHarness() {
    // mkdtemp creates the folder readable only by its owner, hence the chmod that follows.
    char pattern[] = "/tmp/zentill-cups-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("cups harness: mkdtemp failed");
    m_dir = QString::fromLocal8Bit(pattern);
    // Backends and filters run as the lp user: every folder on the way must be traversable.
    ::chmod(pattern, 0755);
    for (const char* sub : {"spool", "cache", "state", "log", "tmp", "ppd"}) {
        QDir(m_dir).mkdir(QString::fromLatin1(sub));
        ::chmod(QFile::encodeName(m_dir + '/' + QString::fromLatin1(sub)).constData(), 0755);
    }

    const QByteArray dir = QFile::encodeName(m_dir);
    // The scheduler listens only on the socket in the folder, with browsing, the web interface and
    // authentication off and a policy allowing every operation; JobPrivateValues none keeps job
    // attributes visible to lastJobAttribute.
    writeFile(m_dir + "/cupsd.conf",
              "LogLevel warn\n"
              "Listen " + dir + "/cups.sock\n"
              "Browsing No\n"
              "BrowseLocalProtocols none\n"
              "WebInterface No\n"
              "DefaultAuthType None\n"
              "JobRetryLimit 0\n"
              "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
              "<Policy default>\n"
              "  JobPrivateAccess all\n  JobPrivateValues none\n"
              "  SubscriptionPrivateAccess all\n  SubscriptionPrivateValues none\n"
              "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
              "</Policy>\n");
    // Every folder and log cupsd uses lies inside the temporary folder, so nothing touches the
    // system's CUPS state.
    writeFile(m_dir + "/cups-files.conf",
              "ServerRoot " + dir + "\n"
              "RequestRoot " + dir + "/spool\n"
              "CacheDir " + dir + "/cache\n"
              "StateDir " + dir + "/state\n"
              "TempDir " + dir + "/tmp\n"
              "AccessLog " + dir + "/log/access_log\n"
              "ErrorLog " + dir + "/log/error_log\n"
              "PageLog " + dir + "/log/page_log\n"
              "FileDevice No\n"
              "User lp\nGroup lp\nSystemGroup root\n");

    const QByteArray config = dir + "/cupsd.conf";
    const QByteArray files = dir + "/cups-files.conf";
    // -f keeps cupsd in the foreground, so the forked pid is the scheduler itself and stop can
    // signal and reap it directly.
    const char* argv[] = {"/usr/sbin/cupsd", "-f", "-c", config.constData(), "-s", files.constData(), nullptr};
    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("cups harness: cannot start /usr/sbin/cupsd");
    if (m_pid == 0) {
        // Only async-signal-safe calls until exec. The scheduler dies with the test, even when
        // the test crashes, and does not hold the test's output open (a pipe reader would wait).
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If /dev/null cannot be opened the child keeps the test's descriptors.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }

    // Polls every 2 ms for up to 10 s. If cupsd exits first it is reaped and its error log goes
    // into the exception; on timeout stop is called here because a throwing constructor never runs
    // the destructor.
    const QString socket = serverSocket();
    QElapsedTimer clock;
    clock.start();
    while (!socketAnswers(socket)) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("cups harness: cupsd exited: " + errorLog().toStdString());
        }
        if (clock.elapsed() > 10000) {
            stop();
            throw std::runtime_error("cups harness: cupsd did not start listening");
        }
        ::usleep(2000);
    }

    // Both whether CUPS_SERVER was set and its value are kept, so the destructor can restore it or
    // unset it; libcups calls in this process then reach the private scheduler.
    m_hadPreviousServer = qEnvironmentVariableIsSet("CUPS_SERVER");
    m_previousServer = qgetenv("CUPS_SERVER");
    qputenv("CUPS_SERVER", QFile::encodeName(socket));
}

CupsHarness::~CupsHarness() {
    stop();
    if (m_hadPreviousServer) {
        qputenv("CUPS_SERVER", m_previousServer);
    } else {
        qunsetenv("CUPS_SERVER");
    }
    // Captures are released only after the scheduler has been stopped.
    m_captures.clear();
    if (!m_dir.isEmpty()) QDir(m_dir).removeRecursively();
}

QString CupsHarness::serverSocket() const {
    return m_dir + "/cups.sock";
}

QString CupsHarness::directory() const {
    return m_dir;
}

// The first entry is the program. CUPS_SERVER is set for the child explicitly, output is merged,
// and a crash, a non-zero exit or 30 s without finishing throws with that output.
void CupsHarness::runAdmin(const QStringList& arguments) {
    QProcess process;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CUPS_SERVER"), serverSocket());
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QString program = arguments.first();
    process.start(program, arguments.mid(1));
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        throw std::runtime_error("cups harness: " + arguments.join(' ').toStdString() + " failed: " +
                                 QString::fromLocal8Bit(process.readAll()).toStdString());
    }
}

// The listener exists before lpadmin so its port is known for -v; -E enables the queue and makes
// it accept jobs. The capture is stored only after lpadmin succeeds, and reusing a name replaces
// and destroys the earlier capture.
CapturePrinter& CupsHarness::addPrinter(const QString& name, const QStringList& driverArguments) {
    auto capture = std::make_unique<CapturePrinter>();
    runAdmin(QStringList{QStringLiteral("lpadmin"), QStringLiteral("-p"), name, QStringLiteral("-E"),
                         QStringLiteral("-v"), capture->uri()} +
             driverArguments);
    auto& slot = m_captures[name];
    slot = std::move(capture);
    return *slot;
}

CapturePrinter& CupsHarness::addRawPrinter(const QString& name) {
    // No driver: CUPS 2.4 makes a raw queue ("Local Raw Printer") when lpadmin gets no -m/-P.
    return addPrinter(name, {});
}

CapturePrinter& CupsHarness::addDriverPrinter(const QString& name) {
    return addPrinter(name, {QStringLiteral("-P"),
                             QStringLiteral(ZENTILL_FIXTURES_DIR "/printers/png_passthrough.ppd")});
}

void CupsHarness::setDefault(const QString& name) {
    runAdmin({QStringLiteral("lpadmin"), QStringLiteral("-d"), name});
}

void CupsHarness::setAccepting(const QString& name, bool accepting) {
    runAdmin({accepting ? QStringLiteral("cupsaccept") : QStringLiteral("cupsreject"), name});
}

// Throws for a name that addPrinter never stored.
CapturePrinter& CupsHarness::capture(const QString& name) {
    const auto found = m_captures.find(name);
    if (found == m_captures.end()) throw std::runtime_error("cups harness: no printer " + name.toStdString());
    return *found->second;
}

// A stopped scheduler keeps its socket open, so clients connect but get no answer. m_paused lets
// stop resume it first, because a stopped process leaves SIGTERM pending.
void CupsHarness::pause() {
    if (m_pid > 0 && ::kill(m_pid, SIGSTOP) == 0) m_paused = true;
}

void CupsHarness::resume() {
    if (m_pid > 0 && ::kill(m_pid, SIGCONT) == 0) m_paused = false;
}

// Sends SIGTERM and reaps in 2 ms steps; after 5 s it sends SIGKILL and waits blocking. Setting
// m_pid to -1 makes later calls return at once.
void CupsHarness::stop() {
    if (m_pid <= 0) return;
    if (m_paused) resume();
    ::kill(m_pid, SIGTERM);
    int status = 0;
    QElapsedTimer clock;
    clock.start();
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (clock.elapsed() > 5000) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        ::usleep(2000);
    }
    m_pid = -1;
}

QString CupsHarness::lastJobAttribute(const QString& printer, const QString& attribute) const {
    http_t* http = httpConnect2(QFile::encodeName(serverSocket()).constData(), ippPort(), nullptr, AF_UNSPEC,
                                HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    if (!http) return {};
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(http, &jobs, printer.toUtf8().constData(), 0, CUPS_WHICHJOBS_ALL);
    int newest = 0;
    for (int i = 0; i < count; ++i) newest = std::max(newest, jobs[i].id);
    cupsFreeJobs(count, jobs);
    QString value;
    if (newest > 0) {
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        const QByteArray uri = "ipp://localhost/jobs/" + QByteArray::number(newest);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.constData());
        ipp_t* response = cupsDoRequest(http, request, "/");
        if (ipp_attribute_t* found = ippFindAttribute(response, attribute.toUtf8().constData(), IPP_TAG_ZERO)) {
            char text[256];
            ippAttributeString(found, text, sizeof text);
            value = QString::fromUtf8(text);
        }
        ippDelete(response);
    }
    httpClose(http);
    return value;
}

// Empty when the log cannot be opened, for example before cupsd wrote anything.
QString CupsHarness::errorLog() const {
    QFile file(m_dir + "/log/error_log");
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

}  // namespace zentill::test

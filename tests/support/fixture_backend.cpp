/*
 * Runs the fixture backend script under python3 as a child process and talks to it over loopback
 * HTTP. The constructor blocks until the script reports its ports as one JSON line on stdout, or
 * else records a start error, so isRunning and startError are settled once construction returns.
 * Every origin is built from those ports. Each control call creates a short-lived network client
 * and runs a local event loop until the reply arrives or five seconds pass. The destructor asks
 * the child to stop and kills it if it lingers.
 */
#include "support/fixture_backend.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTimer>

#include <stdexcept>

#ifndef ZENTILL_FIXTURE_BACKEND_SCRIPT
#error "ZENTILL_FIXTURE_BACKEND_SCRIPT must name tools/fixture_backend/fixture_backend.py"
#endif

namespace zentill::test {

namespace {

QString loopbackOrigin(const char* scheme, std::uint16_t port) {
    return QStringLiteral("%1://127.0.0.1:%2").arg(QLatin1String(scheme)).arg(port);
}

}  // namespace

FixtureBackend::FixtureBackend() {
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Port 0 lets the script choose free ports, and its stderr is forwarded to the test's own
    // stderr so its failures stay visible.
    m_process.start(QStringLiteral("python3"),
                    {QStringLiteral(ZENTILL_FIXTURE_BACKEND_SCRIPT), QStringLiteral("--port"), QStringLiteral("0"),
                     QStringLiteral("--port-file"), m_dir.filePath(QStringLiteral("ports.json"))});
    // Once every port listens the script prints its ports as one JSON line (after making its
    // certificate, which takes a moment).
    const QDeadlineTimer deadline(15000);
    // Only a whole line counts, so a partly written JSON line keeps the loop waiting; each wait
    // gets just the time left of the 15 second budget.
    while (!m_process.canReadLine()) {
        if (deadline.hasExpired() || !m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            m_startError = QStringLiteral("fixture backend did not start: ") + m_process.errorString();
            return;
        }
    }
    // Parsed without exceptions: malformed output yields a discarded value, which fails the object
    // check below.
    const auto ports = nlohmann::json::parse(m_process.readLine().toStdString(), nullptr, false);
    if (!ports.is_object()) {
        m_startError = QStringLiteral("fixture backend printed no ports");
        return;
    }
    // A missing key gives 0 or an empty token; a 0 HTTP port leaves isRunning false.
    m_tlsPort = ports.value("https", std::uint16_t{0});
    m_silentPort = ports.value("silent", std::uint16_t{0});
    m_token = QString::fromStdString(ports.value("token", std::string()));
    m_httpPort = ports.value("http", std::uint16_t{0});
}

FixtureBackend::~FixtureBackend() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();
    // Terminate is tried first, and kill only after five seconds without an exit.
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

QString FixtureBackend::origin() const { return loopbackOrigin("http", m_httpPort); }
QString FixtureBackend::tlsOrigin() const { return loopbackOrigin("https", m_tlsPort); }
QString FixtureBackend::silentOrigin() const { return loopbackOrigin("http", m_silentPort); }
QString FixtureBackend::signInUrl() const { return origin() + QStringLiteral("/__fixture/sign-in"); }

nlohmann::json FixtureBackend::control(const QByteArray& method, const QString& route, const QByteArray& body) {
    QNetworkAccessManager client;
    QNetworkRequest request(QUrl(origin() + route));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    std::unique_ptr<QNetworkReply> reply(client.sendCustomRequest(request, method, body));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The timer quits the same loop, so a hung route comes back here unfinished and the check
    // below reports it.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError) {
        throw std::runtime_error("fixture control " + route.toStdString() + " failed: " + reply->errorString().toStdString());
    }
    // A reply body that is not JSON makes parse throw.
    return nlohmann::json::parse(reply->readAll().toStdString());
}

void FixtureBackend::setFault(const nlohmann::json& fault) {
    control("POST", QStringLiteral("/__fixture/fault"), QByteArray::fromStdString(fault.dump()));
}

void FixtureBackend::reset() { control("POST", QStringLiteral("/__fixture/reset")); }

nlohmann::json FixtureBackend::requests() { return control("GET", QStringLiteral("/__fixture/requests")); }

std::uint16_t FixtureBackend::unusedPort() {
    QTcpServer probe;
    // Port 0 makes the system pick a free port, which is released again when probe is destroyed on
    // return.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();  // closed again when probe goes
}

}  // namespace zentill::test

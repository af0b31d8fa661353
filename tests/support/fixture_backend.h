#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>

namespace zentill::test {

// The fixture POS backend (tools/fixture_backend/fixture_backend.py) in a child process, on free
// loopback ports. Started by the constructor, stopped by the destructor. See the script's header
// for its routes.
class FixtureBackend {
public:
    FixtureBackend();
    ~FixtureBackend();
    FixtureBackend(const FixtureBackend&) = delete;
    FixtureBackend& operator=(const FixtureBackend&) = delete;

    bool isRunning() const { return m_httpPort != 0; }
    QString startError() const { return m_startError; }

    QString origin() const;        // http://127.0.0.1:P
    QString tlsOrigin() const;     // https://127.0.0.1:P, a self-signed certificate that does not validate
    QString silentOrigin() const;  // http://127.0.0.1:P: accepts connections, never answers
    std::uint16_t silentPort() const { return m_silentPort; }
    QString printToken() const { return m_token; }  // the token the API accepts
    // Opening this in a browser starts a signed-in session (cookie) and lands on /vendor/dashboard.
    QString signInUrl() const;

    // A scripted answer for the requests whose path contains fault["path"] (default "/api/"):
    //   "status", "body" (text, sent in "encoding", default utf-8) or "body_hex",
    //   "content_type" (null: no header), "headers", "delay_ms", "silent" (never answers),
    //   "close" (drops the connection), "times" (then it is used up).
    // The latest matching fault wins. Throws when the fixture does not take it.
    void setFault(const nlohmann::json& fault);
    void reset();  // no faults, empty request log

    // Every request except the control routes: [{"method", "path", "headers": {lower-case: value}}].
    nlohmann::json requests();

    // A loopback port with nothing listening on it.
    static std::uint16_t unusedPort();

private:
    nlohmann::json control(const QByteArray& method, const QString& route, const QByteArray& body = {});

    QTemporaryDir m_dir;
    QProcess m_process;
    std::uint16_t m_httpPort = 0;
    std::uint16_t m_tlsPort = 0;
    std::uint16_t m_silentPort = 0;
    QString m_token;
    QString m_startError;
};

}  // namespace zentill::test

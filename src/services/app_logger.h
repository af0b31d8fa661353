#pragma once

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

namespace zentill {

// The optional debug log file for support: "debug.log" in the data folder. Off by default;
// while off, log() and error() return after one test and write nothing. Never fails: every
// internal failure is swallowed. Only explicit calls reach the file, never console output, and
// no caller passes a credential.
class AppLogger {
public:
    static constexpr int kMaxLinesAtOpen = 200;
    static constexpr const char* kFileName = "debug.log";

    AppLogger() = delete;

    // At program start: opens the log when the stored preference says so.
    static QCoro::Task<> init();
    // Stores the preference and opens or closes the log; the same value again does nothing.
    static QCoro::Task<> setEnabled(bool value);
    static bool isEnabled() { return s_enabled; }
    // The open file's path while enabled.
    static std::optional<QString> logFilePath();

    static void log(const QString& message) {
        if (s_enabled) writeInfo(message);
    }
    static void error(const QString& message, const std::optional<QString>& errorText = std::nullopt,
                      const std::optional<QString>& stackTrace = std::nullopt) {
        if (s_enabled) writeError(message, errorText, stackTrace);
    }
    static void error(const QString& message, const std::exception& err) {
        if (s_enabled) writeError(message, QString::fromUtf8(err.what()), std::nullopt);
    }

    // Closes the file and turns logging off without touching the preference (tests).
    static void resetForTests();

    // Pure helpers (public for tests): the last `maxLines` lines of a log, each ending in a
    // line feed, or nullopt when it has no more than that many lines.
    static std::optional<QByteArray> trimmedLog(const QByteArray& content, int maxLines);

private:
    static void openSink();
    static void closeSink();
    static void write(const QString& text);
    static void writeInfo(const QString& message);
    static void writeError(const QString& message, const std::optional<QString>& errorText,
                           const std::optional<QString>& stackTrace);

    static inline bool s_enabled = false;
    static inline std::optional<bool> s_requested;
};

}  // namespace zentill

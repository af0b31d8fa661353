#include "services/app_logger.h"

#include "config/app_config.h"
#include "services/print_settings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <charconv>
#include <chrono>
#include <memory>

namespace zentill {

namespace {

struct Sink {
    std::unique_ptr<QFile> file;
    QString path;
};

Sink& sink() {
    static Sink s;
    return s;
}

QString bannerText() {
    const QString rule(40, QChar(0x2550));
    // Full local time with the fraction of the second: milliseconds, plus microseconds when
    // they are not zero.
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(micros / 1000);
    QString time = local.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    const int extraMicros = static_cast<int>(((micros % 1000) + 1000) % 1000);
    if (extraMicros != 0) {
        char digits[4] = {'0', '0', '0', '\0'};
        char buffer[4];
        auto [end, ec] = std::to_chars(buffer, buffer + 3, extraMicros);
        if (ec == std::errc()) {
            const auto length = end - buffer;
            std::copy(buffer, end, digits + (3 - length));
            time += QLatin1String(digits, 3);
        }
    }
    return rule + QLatin1Char('\n') + QStringLiteral("Zentill logging enabled\n") + QStringLiteral("Version : ") +
           AppConfig::versionText() + QLatin1Char('\n') + QStringLiteral("URL     : ") + AppConfig::defaultOrigin() +
           QLatin1Char('\n') + QStringLiteral("Env     : production\n") + QStringLiteral("Time    : ") + time +
           QLatin1Char('\n') + rule;
}

}  // namespace

QCoro::Task<> AppLogger::init() {
    bool wanted = false;
    try {
        wanted = co_await PrintSettings::getDebugLoggingEnabled();
    } catch (...) {
    }
    if (wanted) openSink();
}

QCoro::Task<> AppLogger::setEnabled(bool value) {
    // Compared with the latest request, not only the current state: a switch flipped on and off
    // again while the first change is still being stored must end off.
    if (value == s_requested.value_or(s_enabled)) co_return;
    s_requested = value;
    try {
        co_await PrintSettings::setDebugLoggingEnabled(value);
    } catch (...) {
    }
    if (s_requested != value) co_return;  // a later call finishes the job
    s_requested.reset();
    if (value)
        openSink();
    else
        closeSink();
}

std::optional<QString> AppLogger::logFilePath() {
    if (!s_enabled) return std::nullopt;
    return sink().path;
}

void AppLogger::resetForTests() {
    s_requested.reset();
    closeSink();
}

std::optional<QByteArray> AppLogger::trimmedLog(const QByteArray& content, int maxLines) {
    // Lines are cut at line feeds without decoding them: a stray byte that is not UTF-8 (say,
    // from an entry cut short by a crash) must not keep logging off for good.
    QList<QByteArray> lines = content.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    if (lines.size() <= maxLines) return std::nullopt;
    QByteArray kept;
    for (qsizetype i = lines.size() - maxLines; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r')) line.chop(1);
        kept += line;
        kept += '\n';
    }
    return kept;
}

void AppLogger::openSink() {
    if (s_enabled) return;
    try {
        const QString folder = AppConfig::dataFolder();
        if (!QDir().mkpath(folder)) return;
        const QString path = QDir::toNativeSeparators(QDir(folder).filePath(QLatin1String(kFileName)));

        QFile existing(path);
        if (existing.exists()) {
            if (!existing.open(QIODevice::ReadOnly)) return;
            const std::optional<QByteArray> trimmed = trimmedLog(existing.readAll(), kMaxLinesAtOpen);
            existing.close();
            if (trimmed) {
                QSaveFile rewrite(path);
                if (!rewrite.open(QIODevice::WriteOnly)) return;
                rewrite.write(*trimmed);
                if (!rewrite.commit()) return;
            }
        }

        // Unbuffered: each entry reaches the operating system when it is written, so the last
        // entries before a crash or an exit are in the file; that is when they matter most.
        auto file = std::make_unique<QFile>(path);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) return;
        sink().file = std::move(file);
        sink().path = path;
        s_enabled = true;
        write(bannerText());
    } catch (...) {
    }
}

void AppLogger::closeSink() {
    s_enabled = false;
    try {
        Sink& s = sink();
        if (s.file) {
            s.file->flush();
            s.file->close();
        }
        s.file.reset();
        s.path.clear();
    } catch (...) {
    }
}

void AppLogger::write(const QString& text) {
    try {
        Sink& s = sink();
        if (!s.file) return;
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
        const QByteArray entry = (stamp + QStringLiteral("  ") + text + QLatin1Char('\n')).toUtf8();
        s.file->write(entry);
    } catch (...) {
    }
}

void AppLogger::writeInfo(const QString& message) { write(QStringLiteral("[INFO ] ") + message); }

void AppLogger::writeError(const QString& message, const std::optional<QString>& errorText,
                           const std::optional<QString>& stackTrace) {
    QString text = QStringLiteral("[ERROR] ") + message;
    if (errorText) text += QStringLiteral("\n        ") + *errorText;
    if (stackTrace) text += QLatin1Char('\n') + *stackTrace;
    write(text);
}

}  // namespace zentill

/*
 * Tests AppLogger through its static calls, each test in its own ScopedDataFolder. The areas
 * covered are start-up from the stored preference, switching on and off, trimming the old log, the
 * banner, entry formats, and failure paths. The helpers read debug.log as raw bytes, split it into
 * lines, and match the seven-line banner against timestamp patterns. init and setEnabled return
 * tasks that waitForTask runs to completion. The stored choice is read back through PrintSettings.
 */
#include "config/app_config.h"
#include "services/app_logger.h"
#include "services/preferences_store.h"
#include "services/print_settings.h"
#include "support/settings_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace zentill;
using test::ScopedDataFolder;
using test::waitForTask;

namespace {

QString logPath(const ScopedDataFolder& folder) { return QDir(folder.zentillFolder()).filePath("debug.log"); }

QByteArray readLog(const ScopedDataFolder& folder) {
    QFile file(logPath(folder));
    // A missing file reads as empty, so tests on a log that was never created still compare
    // cleanly.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList lines(const QByteArray& content) {
    QStringList all = QString::fromUtf8(content).split(QLatin1Char('\n'));
    // Content ending in a line feed splits into an extra empty element. Dropping it makes "a\nb\n"
    // two lines, not three.
    if (!all.isEmpty() && all.last().isEmpty()) all.removeLast();
    return all;
}

// Second precision without a fraction: a four-digit year, then two-digit fields joined by dashes,
// a T and colons.
const QString kStamp = QStringLiteral(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)");

// The seven banner lines, starting at `at`.
void expectBanner(const QStringList& all, qsizetype at) {
    ASSERT_GE(all.size(), at + 7);
    // The first banner line is a stamp, two spaces and this rule of forty characters; the last
    // banner line is the rule alone.
    const QString rule(40, QChar(0x2550));
    EXPECT_TRUE(QRegularExpression("^" + kStamp + "  " + rule + "$").match(all[at]).hasMatch()) << all[at].toStdString();
    EXPECT_EQ(all[at + 1], "Zentill logging enabled");
    EXPECT_EQ(all[at + 2], "Version : 1.3.0+3");
    EXPECT_EQ(all[at + 3], "URL     : " + AppConfig::defaultOrigin());
    EXPECT_EQ(all[at + 4], "Env     : production");
    // Milliseconds are required and microseconds optional, so either clock precision passes.
    EXPECT_TRUE(QRegularExpression(R"(^Time    : \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?$)")
                    .match(all[at + 5])
                    .hasMatch())
        << all[at + 5].toStdString();
    EXPECT_EQ(all[at + 6], rule);
}

}  // namespace

TEST(AppLogger, OffByDefaultWritesNothingAndHasNoPath) {
    ScopedDataFolder folder;
    waitForTask(AppLogger::init());
    AppLogger::log("not written");
    AppLogger::error("not written", QStringLiteral("boom"), QStringLiteral("trace"));
    EXPECT_FALSE(AppLogger::isEnabled());
    EXPECT_EQ(AppLogger::logFilePath(), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(logPath(folder)));

    // Switching off while off does not even write the preference.
    waitForTask(AppLogger::setEnabled(false));
    // Shows that turning off while already off stores nothing: no preferences file appears.
    EXPECT_FALSE(QFileInfo::exists(folder.preferencesPath()));
}

TEST(AppLogger, SwitchingOnWritesOneBannerWithTheCompiledInOriginAndEntriesInTheirFormats) {
    ScopedDataFolder folder;
    // The override is set first so that the banner's URL line can be shown to still carry
    // AppConfig::defaultOrigin.
    waitForTask(PrintSettings::setBaseUrlOverride("https://override.example.com"));
    waitForTask(AppLogger::setEnabled(true));
    // Enabling twice must still leave a single banner, which the line count below relies on.
    waitForTask(AppLogger::setEnabled(true));
    ASSERT_TRUE(AppLogger::isEnabled());
    EXPECT_EQ(AppLogger::logFilePath(), QDir::toNativeSeparators(logPath(folder)));
    EXPECT_TRUE(waitForTask(PrintSettings::getDebugLoggingEnabled()));

    AppLogger::log(QStringLiteral("[Print] fetch start — type=order ref=42"));
    AppLogger::error(QStringLiteral("WebView load error: refused | URL: https://x"));
    AppLogger::error(QStringLiteral("Print failed"), QStringLiteral("printer offline"), QStringLiteral("#0 frame\n#1 frame"));
    AppLogger::error(QStringLiteral("Parse failed"), std::runtime_error("bad json"));

    const QByteArray content = readLog(folder);
    EXPECT_FALSE(content.contains('\r'));
    const QStringList all = lines(content);
    expectBanner(all, 0);
    // Seven banner lines, one info line, one error line, four for the error with detail and a
    // two-line trace, and two for the exception: 15 in all.
    ASSERT_EQ(all.size(), 7 + 1 + 1 + 4 + 2);
    const auto matches = [](const QString& line, const QString& text) {
        return QRegularExpression("^" + kStamp + "  " + QRegularExpression::escape(text) + "$").match(line).hasMatch();
    };
    EXPECT_TRUE(matches(all[7], "[INFO ] [Print] fetch start — type=order ref=42")) << all[7].toStdString();
    EXPECT_TRUE(matches(all[8], "[ERROR] WebView load error: refused | URL: https://x")) << all[8].toStdString();
    EXPECT_TRUE(matches(all[9], "[ERROR] Print failed")) << all[9].toStdString();
    // The detail is indented by eight spaces. The trace follows unindented, split at its own line
    // feeds.
    EXPECT_EQ(all[10], "        printer offline");
    EXPECT_EQ(all[11], "#0 frame");
    EXPECT_EQ(all[12], "#1 frame");
    EXPECT_TRUE(matches(all[13], "[ERROR] Parse failed"));
    EXPECT_EQ(all[14], "        bad json");

    // Off: nothing more reaches the file, and the choice is stored.
    waitForTask(AppLogger::setEnabled(false));
    AppLogger::log("after");
    EXPECT_EQ(readLog(folder), content);
    EXPECT_EQ(AppLogger::logFilePath(), std::nullopt);
    EXPECT_FALSE(waitForTask(PrintSettings::getDebugLoggingEnabled()));
}

TEST(AppLogger, OpeningKeepsTheLast200LinesThenTheBanner) {
    ScopedDataFolder folder;
    QDir().mkpath(folder.zentillFolder());
    QByteArray old;
    for (int i = 1; i <= 250; ++i) old += "line " + QByteArray::number(i) + "\n";
    {
        QFile file(logPath(folder));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(old);
    }
    waitForTask(AppLogger::setEnabled(true));
    const QStringList all = lines(readLog(folder));
    ASSERT_EQ(all.size(), 207);
    EXPECT_EQ(all.first(), "line 51");
    EXPECT_EQ(all[199], "line 250");
    expectBanner(all, 200);
}

TEST(AppLogger, TrimCountsLinesWithoutDecodingThem) {
    QByteArray content;
    // The bytes are not valid UTF-8, and each line ends in CRLF. Trimming to 2 keeps entries 3 and
    // 4 and writes plain LF endings. A limit of 5 on 5 lines leaves nothing to trim, so the result
    // is nullopt.
    for (int i = 0; i < 5; ++i) content += "entry \xff\xfe " + QByteArray::number(i) + "\r\n";
    EXPECT_EQ(AppLogger::trimmedLog(content, 2), QByteArray("entry \xff\xfe 3\nentry \xff\xfe 4\n"));
    EXPECT_EQ(AppLogger::trimmedLog(content, 5), std::nullopt);
    // A last line without its line feed still counts and gets one.
    EXPECT_EQ(AppLogger::trimmedLog("a\nb\nc", 2), QByteArray("b\nc\n"));
}

TEST(AppLogger, InitOpensTheLogWhenThePreferenceIsOn) {
    ScopedDataFolder folder;
    folder.writePreferences(R"({"debug_logging_enabled": true})");
    folder.restartStore();
    waitForTask(AppLogger::init());
    EXPECT_TRUE(AppLogger::isEnabled());
    expectBanner(lines(readLog(folder)), 0);
}

TEST(AppLogger, AnUnwritableFolderLeavesLoggingOffButKeepsTheChoiceInMemory) {
    ScopedDataFolder folder;
    // A file where the folder belongs: nothing can be created under it, even as root.
    QFile blocker(folder.zentillFolder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    EXPECT_NO_THROW(waitForTask(AppLogger::setEnabled(true)));
    EXPECT_FALSE(AppLogger::isEnabled());
    EXPECT_EQ(AppLogger::logFilePath(), std::nullopt);
    AppLogger::log("lost");
    AppLogger::error("lost", QStringLiteral("too"));
    // The preference is still saved as on, although no log file could be opened.
    EXPECT_TRUE(waitForTask(PrintSettings::getDebugLoggingEnabled()));
}

TEST(AppLogger, APreferenceOfTheWrongTypeIsSwallowedAtInit) {
    ScopedDataFolder folder;
    folder.writePreferences(R"({"debug_logging_enabled": "yes"})");
    folder.restartStore();
    // The string "yes" where a boolean belongs must neither throw out of init nor turn logging on.
    EXPECT_NO_THROW(waitForTask(AppLogger::init()));
    EXPECT_FALSE(AppLogger::isEnabled());
}

TEST(AppLogger, FlippingTheSwitchBackBeforeTheFirstChangeIsStoredEndsOff) {
    ScopedDataFolder folder;
    folder.restartStore();  // the token load is still ahead, so both calls wait for it
    // Both tasks are created before either is awaited, so the off request is queued behind the on
    // request. Neither a file nor a stored true may survive.
    auto on = AppLogger::setEnabled(true);
    auto off = AppLogger::setEnabled(false);
    waitForTask(std::move(on));
    waitForTask(std::move(off));
    EXPECT_FALSE(AppLogger::isEnabled());
    EXPECT_FALSE(QFileInfo::exists(logPath(folder)));
    EXPECT_FALSE(waitForTask(PrintSettings::getDebugLoggingEnabled()));
}

#include "platform/secret_store.h"
#include "services/preferences_store.h"
#include "services/print_settings.h"
#include "support/settings_test_support.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// Runs twice: inside tests/support/with-keyring.sh (a private D-Bus session with an unlocked
// gnome-keyring, ZENTILL_TEST_KEYRING=1), and on its own with no session bus at all.

using namespace zentill;
using test::ScopedDataFolder;
using test::waitForTask;

namespace {

bool withKeyring() { return qEnvironmentVariableIsSet("ZENTILL_TEST_KEYRING"); }

// The real keychain for the next run of the store.
void restartWithKeychain() {
    PreferencesStore::reset(makeKeychainSecretStore(PreferencesStore::kKeychainService), std::chrono::seconds(10));
}

// Whether `needle` occurs in any file under `folder`.
bool anyFileContains(const QString& folder, const QByteArray& needle) {
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle)) return true;
    }
    return false;
}

}  // namespace

TEST(KeychainWithSecretService, TokenIsStoredProtectedAndReadByTheNextRun) {
    if (!withKeyring()) GTEST_SKIP() << "needs the keyring wrapper";
    ScopedDataFolder folder;
    folder.writePreferences(R"({"print_api_token": "5|legacyclearvalue", "thermal_paper_width": 58})");
    restartWithKeychain();

    // The plain token of an earlier installation moves into the keyring.
    EXPECT_EQ(waitForTask(PrintSettings::getPrintToken()), QStringLiteral("5|legacyclearvalue"));
    EXPECT_TRUE(PreferencesStore::instance().hasProtectedStorage());
    EXPECT_FALSE(folder.readPreferences().contains("legacyclearvalue"));

    restartWithKeychain();
    EXPECT_EQ(waitForTask(PrintSettings::getPrintToken()), QStringLiteral("5|legacyclearvalue"));
    waitForTask(PrintSettings::setPrintToken(QStringLiteral("6|freshkeyringtoken")));
    waitForTask(PrintSettings::setPaperWidth(80));

    restartWithKeychain();
    EXPECT_EQ(waitForTask(PrintSettings::getPrintToken()), QStringLiteral("6|freshkeyringtoken"));
    EXPECT_EQ(waitForTask(PrintSettings::getPaperWidth()), 80);
    EXPECT_FALSE(anyFileContains(folder.appData(), "freshkeyringtoken"));

    waitForTask(PrintSettings::removePrintToken());
    restartWithKeychain();
    EXPECT_FALSE(waitForTask(PrintSettings::hasPrintToken()));
}

TEST(KeychainWithoutBus, TokenStaysInMemoryAndNothingIsWrittenInTheClear) {
    if (withKeyring()) GTEST_SKIP() << "runs without a session bus";
    // No session bus at all: an address that cannot be reached, and no runtime folder or
    // display through which one could be found or started.
    QTemporaryDir home;
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zentill-test-bus");
    qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qunsetenv("DISPLAY");

    ScopedDataFolder folder;
    folder.writePreferences(R"({"print_api_token": "5|legacyclearvalue"})");
    restartWithKeychain();
    EXPECT_EQ(waitForTask(PrintSettings::getPrintToken()), QStringLiteral("5|legacyclearvalue"));
    EXPECT_FALSE(PreferencesStore::instance().hasProtectedStorage());

    waitForTask(PrintSettings::setPrintToken(QStringLiteral("6|memoryonlytoken")));
    waitForTask(PrintSettings::setPaperWidth(58));
    EXPECT_EQ(waitForTask(PrintSettings::getPrintToken()), QStringLiteral("6|memoryonlytoken"));

    EXPECT_FALSE(anyFileContains(folder.appData(), "legacyclearvalue"));
    EXPECT_FALSE(anyFileContains(folder.appData(), "memoryonlytoken"));
    EXPECT_FALSE(anyFileContains(home.path(), "memoryonlytoken"));

    // The next run has no token: it was never written anywhere.
    restartWithKeychain();
    EXPECT_FALSE(waitForTask(PrintSettings::hasPrintToken()));
}

/*
 * Checks the PrintSettings accessors against a preferences file in a throwaway data folder and an
 * in-memory secret store. The tests cover defaults on a fresh folder, typed JSON values on disk
 * after each completed write, and type errors when a stored value has the wrong type. They also
 * cover setting a corrupt file aside, and keeping the print token out of the file. Each test
 * creates a ScopedDataFolder first, and restartStore simulates a new run of the application so
 * that values must be read back from disk or from the secret map. Every PrintSettings call returns
 * a QCoro task, which run() drives to completion before any file is inspected.
 */
#include "services/preferences_store.h"
#include "services/print_settings.h"
#include "support/settings_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <nlohmann/json.hpp>

using namespace zentill;
using test::MemorySecretStore;
using test::ScopedDataFolder;
using Json = nlohmann::json;

namespace {

// Blocks until the coroutine finishes and returns its value, so every assertion sees the state
// after the read or write has completed. An exception thrown inside the task escapes from here,
// which the type-error cases rely on.
template <typename T>
T run(QCoro::Task<T> task) {
    return test::waitForTask(std::move(task));
}

// Parses the whole preferences file so that tests compare keys and JSON value types rather than
// text layout; nlohmann throws if the bytes are not valid JSON.
Json parsed(const QByteArray& bytes) { return Json::parse(bytes.begin(), bytes.end()); }

}  // namespace

// A fresh folder reads as: no printer names, 80 paper width, 50 by 25 label size, empty vendor, no
// token, no URL override and debug off.
TEST(PrintSettings, FreshUserReadsEveryDefaultAndWritesNothing) {
    ScopedDataFolder folder;
    EXPECT_EQ(run(PrintSettings::getWindowsPrinterName()), std::nullopt);
    EXPECT_FALSE(run(PrintSettings::isPrinterConfigured()));
    EXPECT_EQ(run(PrintSettings::getPaperWidth()), 80);
    EXPECT_EQ(run(PrintSettings::getLabelWindowsPrinterName()), std::nullopt);
    EXPECT_EQ(run(PrintSettings::getLabelWidthMm()), 50.0);
    EXPECT_EQ(run(PrintSettings::getLabelHeightMm()), 25.0);
    EXPECT_EQ(run(PrintSettings::getVendorName()), QString());
    EXPECT_FALSE(run(PrintSettings::hasPrintToken()));
    EXPECT_EQ(run(PrintSettings::maskedPrintToken()), std::nullopt);
    EXPECT_EQ(run(PrintSettings::getBaseUrlOverride()), std::nullopt);
    EXPECT_FALSE(run(PrintSettings::getDebugLoggingEnabled()));
    // Reading alone must never create the preferences file.
    EXPECT_FALSE(QFileInfo::exists(folder.preferencesPath()));
}

// Each write is checked as soon as its task completes, so a save may not be batched or deferred
// past the returned task.
TEST(PrintSettings, EveryWriteIsOnDiskWithItsTypeWhenItCompletes) {
    ScopedDataFolder folder;
    // The non-ASCII name checks that the file holds and returns UTF-8 text intact.
    run(PrintSettings::setWindowsPrinterName(QStringLiteral("POS-80 Ünïcode")));
    EXPECT_EQ(parsed(folder.readPreferences())["selected_printer_name"], "POS-80 Ünïcode");

    run(PrintSettings::setPaperWidth(58));
    Json file = parsed(folder.readPreferences());
    // The width must be a JSON integer, because the reader rejects 80.0 as a type error.
    EXPECT_TRUE(file["thermal_paper_width"].is_number_integer());
    EXPECT_EQ(file["thermal_paper_width"], 58);

    run(PrintSettings::setLabelWidthMm(50.0));
    run(PrintSettings::setLabelHeightMm(30.5));
    // A whole real number keeps its type on disk: 50.0, not 50.
    EXPECT_TRUE(folder.readPreferences().contains("\"label_width_mm\": 50.0"));
    file = parsed(folder.readPreferences());
    // 30.5 must come back as a float, neither rounded nor stored as text.
    EXPECT_TRUE(file["label_height_mm"].is_number_float());

    run(PrintSettings::setLabelWindowsPrinterName(QStringLiteral("Zebra")));
    run(PrintSettings::setDebugLoggingEnabled(true));
    file = parsed(folder.readPreferences());
    EXPECT_EQ(file["selected_label_printer_name"], "Zebra");
    EXPECT_EQ(file["debug_logging_enabled"], true);
    // Successful writes never produce the .bad quarantine file.
    EXPECT_FALSE(QFileInfo::exists(folder.preferencesPath() + ".bad"));

    // The next run sees every value.
    folder.restartStore();
    EXPECT_EQ(run(PrintSettings::getWindowsPrinterName()), QStringLiteral("POS-80 Ünïcode"));
    // isPrinterConfigured follows from the reloaded non-empty receipt printer name.
    EXPECT_TRUE(run(PrintSettings::isPrinterConfigured()));
    EXPECT_EQ(run(PrintSettings::getPaperWidth()), 58);
    EXPECT_EQ(run(PrintSettings::getLabelWidthMm()), 50.0);
    EXPECT_EQ(run(PrintSettings::getLabelHeightMm()), 30.5);
    EXPECT_EQ(run(PrintSettings::getLabelWindowsPrinterName()), QStringLiteral("Zebra"));
    EXPECT_TRUE(run(PrintSettings::getDebugLoggingEnabled()));
}

TEST(PrintSettings, EmptyReceiptPrinterNameCountsAsNotConfigured) {
    ScopedDataFolder folder;
    run(PrintSettings::setWindowsPrinterName(QString()));
    // An empty name is stored and read back as an empty string, which is distinct from the unset
    // nullopt, yet it still counts as not configured.
    EXPECT_EQ(run(PrintSettings::getWindowsPrinterName()), QString());
    EXPECT_FALSE(run(PrintSettings::isPrinterConfigured()));
}

// Each case seeds a hand-written file and reads one key. The integer width accepts only plain JSON
// integers: "80", 80.0 and 99999999999 all throw. A double key accepts the integer 50 as 50.0.
// Booleans reject both 1 and "true". A null value reads as the default, like a missing key.
TEST(PrintSettings, ValuesOfAnotherTypeFailWithATypeError) {
    struct Case {
        const char* file;
        // The read runs inside a lambda so that EXPECT_THROW can catch the exception escaping from
        // run().
        std::function<void()> read;
        bool throws;
    };
    const Case cases[] = {
        {R"({"thermal_paper_width": "80"})", [] { run(PrintSettings::getPaperWidth()); }, true},
        {R"({"thermal_paper_width": 80.0})", [] { run(PrintSettings::getPaperWidth()); }, true},
        {R"({"thermal_paper_width": 99999999999})", [] { run(PrintSettings::getPaperWidth()); }, true},
        {R"({"label_width_mm": "50"})", [] { run(PrintSettings::getLabelWidthMm()); }, true},
        {R"({"label_width_mm": 50})", [] { EXPECT_EQ(run(PrintSettings::getLabelWidthMm()), 50.0); }, false},
        {R"({"selected_printer_name": 5})", [] { run(PrintSettings::getWindowsPrinterName()); }, true},
        {R"({"vendor_name": ["a"]})", [] { run(PrintSettings::getVendorName()); }, true},
        {R"({"debug_logging_enabled": "true"})", [] { run(PrintSettings::getDebugLoggingEnabled()); }, true},
        {R"({"debug_logging_enabled": 1})", [] { run(PrintSettings::getDebugLoggingEnabled()); }, true},
        {R"({"thermal_paper_width": null})", [] { EXPECT_EQ(run(PrintSettings::getPaperWidth()), 80); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A new folder for each case, so the store sees only that case's file.
        ScopedDataFolder folder;
        folder.writePreferences(c.file);
        if (c.throws)
            EXPECT_THROW(c.read(), PreferenceTypeError);
        else
            EXPECT_NO_THROW(c.read());
    }
}

// A truncated object and valid JSON that is not an object both count as corrupt. The read falls
// back to the default 80, the original bytes are kept in a .bad sibling, and the store continues
// from an empty map.
TEST(PrintSettings, ACorruptFileIsKeptAsideAndTheStoreStartsEmpty) {
    for (const QByteArray& content : {QByteArray("{\"thermal_paper_width\": 58,"), QByteArray("[1, 2]")}) {
        SCOPED_TRACE(content.toStdString());
        ScopedDataFolder folder;
        folder.writePreferences(content);
        EXPECT_EQ(run(PrintSettings::getPaperWidth()), 80);

        QFile aside(folder.preferencesPath() + ".bad");
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
        EXPECT_EQ(aside.readAll(), content);

        run(PrintSettings::setLabelWidthMm(40.0));
        // Only the new key is saved; the 58 from the corrupt file is not carried over.
        EXPECT_EQ(parsed(folder.readPreferences()), Json::parse(R"({"label_width_mm": 40.0})"));
    }
}

// When the data folder path is taken by a file, saving fails without an exception reaching the
// caller, and the written values stay readable from memory.
TEST(PrintSettings, AWriteThatCannotBeSavedStaysInMemory) {
    ScopedDataFolder folder;
    // A file where the data folder belongs: nothing can be created under it, even as root.
    QFile blocker(folder.zentillFolder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    run(PrintSettings::setPaperWidth(58));
    run(PrintSettings::setWindowsPrinterName(QStringLiteral("POS-58")));
    EXPECT_EQ(run(PrintSettings::getPaperWidth()), 58);
    EXPECT_EQ(run(PrintSettings::getWindowsPrinterName()), QStringLiteral("POS-58"));
}

// Entries are trimmed of surrounding blanks and lose one trailing slash, so "pos//" keeps one. An
// entry that is blank, or empty once trimmed, removes the key from the file instead of storing an
// empty string.
TEST(PrintSettings, BaseUrlOverrideIsTrimmedAndAnEmptyEntryRemovesIt) {
    struct Case {
        const char* entered;
        std::optional<QString> stored;
    };
    const Case cases[] = {
        {"  https://shop.example.com/  ", QStringLiteral("https://shop.example.com")},
        {"https://shop.example.com/pos//", QStringLiteral("https://shop.example.com/pos/")},
        {"http://127.0.0.1:8000", QStringLiteral("http://127.0.0.1:8000")},
        {"   ", std::nullopt},
        {"/", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entered);
        ScopedDataFolder folder;
        // A previous value is set first, so the empty cases prove removal and not just absence.
        run(PrintSettings::setBaseUrlOverride(QStringLiteral("https://previous.example.com")));
        run(PrintSettings::setBaseUrlOverride(QString::fromUtf8(c.entered)));
        EXPECT_EQ(run(PrintSettings::getBaseUrlOverride()), c.stored);
        // The key's presence in the file must match whether a value is stored.
        EXPECT_EQ(parsed(folder.readPreferences()).contains("base_url_override"), c.stored.has_value());
    }
}

// The mask keeps the first eight characters and appends an ellipsis. A shorter token such as
// "7|ab" keeps all its characters but still gets the ellipsis. Counting is by character, so a
// surrogate pair is never split.
TEST(PrintSettings, TokenIsMaskedByCharacters) {
    EXPECT_EQ(PrintSettings::maskToken(QStringLiteral("12|abcdefghijk")), QStringLiteral("12|abcde…"));
    EXPECT_EQ(PrintSettings::maskToken(QStringLiteral("7|ab")), QStringLiteral("7|ab…"));
    // Eight characters, one of them outside the basic plane (two UTF-16 units).
    EXPECT_EQ(PrintSettings::maskToken(QStringLiteral("1234567\U0001F600tail")), QStringLiteral("1234567\U0001F600…"));
}

// The token is stored in the secret map under print_api_token. hasPrintToken and maskedPrintToken
// are derived from it: "41|secretsecretsecret" masks to "41|secre…".
TEST(PrintSettings, TokenGoesToProtectedStorageAndNeverIntoTheFile) {
    ScopedDataFolder folder;
    run(PrintSettings::setPaperWidth(58));
    run(PrintSettings::setPrintToken(QStringLiteral("41|secretsecretsecret")));
    EXPECT_EQ(folder.secrets()["print_api_token"], "41|secretsecretsecret");
    EXPECT_TRUE(run(PrintSettings::hasPrintToken()));
    EXPECT_EQ(run(PrintSettings::maskedPrintToken()), QStringLiteral("41|secre…"));

    // The plain setter of the store is routed to protected storage too.
    PreferencesStore::instance().setString("print_api_token", QStringLiteral("42|othersecret"));
    // A later ordinary write forces a save, which is where a leaked token would show up in the
    // file.
    run(PrintSettings::setWindowsPrinterName(QStringLiteral("POS-80")));
    EXPECT_FALSE(folder.readPreferences().contains("secret"));
    EXPECT_FALSE(folder.readPreferences().contains("print_api_token"));

    folder.restartStore();
    // After a restart the token comes from protected storage, which shows that the plain setter
    // overwrote it there.
    EXPECT_EQ(run(PrintSettings::getPrintToken()), QStringLiteral("42|othersecret"));

    // Empty text means no token.
    run(PrintSettings::setPrintToken(QString()));
    EXPECT_FALSE(run(PrintSettings::hasPrintToken()));
    // Clearing removes the secret entry altogether rather than storing an empty value.
    EXPECT_EQ(folder.secrets().count("print_api_token"), 0u);
}

// In both Unavailable and Silent modes, the store ends up without protected storage once the 20 ms
// limit given to restartStore has passed. The token is then held only in memory for this run, and
// appears neither in the file nor in the secret map.
TEST(PrintSettings, WithoutProtectedStorageTheTokenLivesInMemoryOnly) {
    using Mode = MemorySecretStore::Mode;
    for (const Mode mode : {Mode::Unavailable, Mode::Silent}) {
        SCOPED_TRACE(static_cast<int>(mode));
        ScopedDataFolder folder;
        folder.restartStore(mode, std::chrono::milliseconds(20));
        run(PrintSettings::setPrintToken(QStringLiteral("43|memoryonly")));
        run(PrintSettings::setPaperWidth(58));
        EXPECT_EQ(run(PrintSettings::getPrintToken()), QStringLiteral("43|memoryonly"));
        EXPECT_FALSE(PreferencesStore::instance().hasProtectedStorage());
        EXPECT_FALSE(folder.readPreferences().contains("memoryonly"));
        EXPECT_TRUE(folder.secrets().empty());
    }
}

// An old protected token and a plain token in the file are both seeded, and the plain one wins on
// read. With Deferred storage it replaces the protected entry. With the other two modes it lives
// only in memory, so after another restart no token is found.
TEST(PrintSettings, APlainTokenFromAnEarlierInstallationIsMovedOutOfTheFile) {
    using Mode = MemorySecretStore::Mode;
    struct Case {
        Mode mode;
        bool protectedAfterwards;
    };
    for (const Case c : {Case{Mode::Deferred, true}, Case{Mode::Unavailable, false}, Case{Mode::Silent, false}}) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        ScopedDataFolder folder;
        folder.secrets()["print_api_token"] = "1|olderprotectedtoken";
        folder.writePreferences(R"({"print_api_token": "7|legacyplaintoken", "thermal_paper_width": 58})");
        folder.restartStore(c.mode, std::chrono::milliseconds(20));

        EXPECT_EQ(run(PrintSettings::getPrintToken()), QStringLiteral("7|legacyplaintoken"));
        // Taken out of the file at once, other values kept.
        EXPECT_EQ(parsed(folder.readPreferences()), Json::parse(R"({"thermal_paper_width": 58})"));
        if (c.protectedAfterwards) {
            EXPECT_EQ(folder.secrets()["print_api_token"], "7|legacyplaintoken");
        }

        // Later writes never bring it back.
        run(PrintSettings::setLabelWidthMm(40.0));
        // Removing a key is another change that saves the file, a second path that must not bring
        // the token back.
        PreferencesStore::instance().remove("vendor_name");
        EXPECT_FALSE(folder.readPreferences().contains("legacyplaintoken"));

        folder.restartStore(c.mode, std::chrono::milliseconds(20));
        EXPECT_EQ(run(PrintSettings::hasPrintToken()), c.protectedAfterwards);
    }
}

TEST(PrintSettings, ReadersStartedDuringTheTokenLoadAllWaitForIt) {
    ScopedDataFolder folder;
    folder.secrets()["print_api_token"] = "9|loadedonce";
    folder.restartStore();
    // The three tasks are created before any is driven, while the token load started by
    // restartStore may still be pending. Each must wait for that load, and an unrelated key still
    // reads its default.
    auto first = PrintSettings::getPrintToken();
    auto second = PrintSettings::hasPrintToken();
    auto third = PrintSettings::getPaperWidth();
    EXPECT_EQ(run(std::move(first)), QStringLiteral("9|loadedonce"));
    EXPECT_TRUE(run(std::move(second)));
    EXPECT_EQ(run(std::move(third)), 80);
}

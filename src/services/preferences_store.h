#pragma once

#include "platform/secret_store.h"

#include <QObject>
#include <QString>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace zentill {

// A stored value has another type than its reader expects; only happens when something other
// than this program edited the file.
class PreferenceTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The program's one key-value preferences store: "preferences.json" in the data folder, read
// once per run, every write persisted (atomically) before it returns. Values keep their JSON
// type: text, whole number, real number, boolean.
//
// The print token is a credential and never goes into the file: it lives in the protected
// secret store, is loaded from there once by open() (with a time limit, since a locked keyring
// can stall or prompt) and is served from memory afterwards. Where no protected store answers,
// the token is kept in memory for this run only.
class PreferencesStore final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kPrintTokenKey = "print_api_token";
    static constexpr const char* kFileName = "preferences.json";
    // The service name the token is filed under in the system keychain.
    static constexpr const char* kKeychainService = "Zentill";
    static constexpr std::chrono::milliseconds kDefaultSecretLimit{3000};

    // The shared instance, created on first use with the system keychain.
    static PreferencesStore& instance();
    // Drops the shared instance; the next instance() reads the file again and uses `secrets`
    // (nullptr: the system keychain) with `secretLimit` for every protected-store call. For the
    // composition root and tests; no reference to the old instance may be used afterwards.
    static void reset(std::unique_ptr<SecretStore> secrets = nullptr,
                      std::chrono::milliseconds secretLimit = kDefaultSecretLimit);

    ~PreferencesStore() override;

    // Reads the file (if not yet done) and loads the token from the protected store, once per
    // run; later calls return at once, concurrent first calls all wait for the one load.
    QCoro::Task<> open();
    bool isOpen() const { return m_secretState == SecretState::Loaded; }

    // Synchronous access to the plain keys; the file is read on first use. Absent keys (and
    // JSON null) read as nullopt. A value of another type throws PreferenceTypeError; a whole
    // number is accepted where a real number is expected (50 and 50.0 mean the same width),
    // but not the other way round.
    std::optional<QString> getString(const std::string& key);
    std::optional<std::int64_t> getInt(const std::string& key);
    std::optional<double> getDouble(const std::string& key);
    std::optional<bool> getBool(const std::string& key);

    // Memory is updated at once; the file is then rewritten before the call returns. A failed
    // save is logged to the console and otherwise ignored: the value stays in memory.
    // The token key is routed to setPrintToken/removePrintToken (without waiting for them).
    void setString(const std::string& key, const QString& value);
    void setInt(const std::string& key, std::int64_t value);
    void setDouble(const std::string& key, double value);
    void setBool(const std::string& key, bool value);
    void remove(const std::string& key);

    // The token as held in memory; complete once open() has finished. Empty text counts as no
    // token and reads as nullopt.
    std::optional<QString> printToken() const;
    // Stores the token in memory at once, then in the protected store (bounded by the limit).
    // Empty text removes it.
    QCoro::Task<> setPrintToken(QString token);
    QCoro::Task<> removePrintToken();
    // Whether a protected store answered the load; false means the token is memory-only.
    bool hasProtectedStorage() const { return m_protected; }

    QString filePath() const;

Q_SIGNALS:
    void secretLoaded();

private:
    enum class SecretState { NotLoaded, Loading, Loaded };
    enum class SecretOp { Read, Write, Remove };

    PreferencesStore(std::unique_ptr<SecretStore> secrets, std::chrono::milliseconds secretLimit);

    void ensureFileLoaded();
    void loadFile();
    void setAside(const QString& why);
    bool persist();
    const nlohmann::json* find(const std::string& key);
    void setValue(const std::string& key, nlohmann::json value);
    QCoro::Task<SecretStore::Answer> callSecret(SecretOp op, std::string value);
    QCoro::Task<> loadSecret();

    QString m_filePath;
    std::unique_ptr<SecretStore> m_secrets;
    std::chrono::milliseconds m_secretLimit;
    nlohmann::json m_values = nlohmann::json::object();
    bool m_fileLoaded = false;
    SecretState m_secretState = SecretState::NotLoaded;
    bool m_protected = false;
    std::optional<QString> m_token;
    // A token found in plain form in the file by an earlier installation; moved to the
    // protected store by the load.
    std::optional<QString> m_legacyToken;
    bool m_legacyFound = false;
};

}  // namespace zentill

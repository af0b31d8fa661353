#pragma once

#include "platform/secret_store.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <map>
#include <memory>
#include <string>

namespace zentill::test {

// QCoro::waitFor never returns when the task throws (its helper skips quitting the loop), so
// tests wait through this: it rethrows the task's exception instead.
template <typename T>
T waitForTask(QCoro::Task<T> task) {
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor([](QCoro::Task<T> t, std::exception_ptr& out) -> QCoro::Task<> {
            try {
                co_await std::move(t);
            } catch (...) {
                out = std::current_exception();
            }
        }(std::move(task), failure));
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
        QCoro::waitFor([](QCoro::Task<T> t, std::optional<T>& out, std::exception_ptr& error) -> QCoro::Task<> {
            try {
                out = co_await std::move(t);
            } catch (...) {
                error = std::current_exception();
            }
        }(std::move(task), result, failure));
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

// An in-process secret store. Its entries live in a shared map, so a test can look inside
// and a second store instance (a "next run") can be handed the same entries.
class MemorySecretStore final : public SecretStore {
public:
    enum class Mode {
        Deferred,     // answers on the next turn of the event loop, like a real keyring
        Unavailable,  // answers at once that no protected store exists
        Silent,       // never answers, like a keyring waiting for an unlock prompt
    };
    using Entries = std::map<std::string, std::string>;

    explicit MemorySecretStore(std::shared_ptr<Entries> entries = std::make_shared<Entries>(),
                               Mode mode = Mode::Deferred);

    void read(const std::string& key, Callback done) override;
    void write(const std::string& key, const std::string& value, Callback done) override;
    void remove(const std::string& key, Callback done) override;

private:
    void answer(Callback done, Answer answer);

    std::shared_ptr<Entries> m_entries;
    Mode m_mode;
};

// A private data folder for one test: APPDATA points into a temporary folder, and the shared
// preferences store and the logger start afresh, the store with an in-memory secret store
// (never the system keyring). Both are reset again at the end.
class ScopedDataFolder {
public:
    ScopedDataFolder();
    ~ScopedDataFolder();
    ScopedDataFolder(const ScopedDataFolder&) = delete;
    ScopedDataFolder& operator=(const ScopedDataFolder&) = delete;

    // Starts a new run: the shared store is dropped and the next use reads the file again,
    // with a secret store of `mode` over this folder's secret entries.
    void restartStore(MemorySecretStore::Mode mode = MemorySecretStore::Mode::Deferred,
                      std::chrono::milliseconds secretLimit = std::chrono::milliseconds(3000));
    MemorySecretStore::Entries& secrets() { return *m_secrets; }

    QString appData() const { return m_dir.path(); }
    QString zentillFolder() const;  // APPDATA/ZENTILL
    QString preferencesPath() const;
    QByteArray readPreferences() const;  // raw bytes; empty when the file does not exist
    void writePreferences(const QByteArray& content) const;

private:
    QTemporaryDir m_dir;
    std::shared_ptr<MemorySecretStore::Entries> m_secrets = std::make_shared<MemorySecretStore::Entries>();
    QByteArray m_oldAppData;
    bool m_hadAppData;
};

}  // namespace zentill::test

/*
 * An in-memory secret store and a per-test data folder. MemorySecretStore keeps its entries in a
 * shared map and answers according to its mode: later on the event loop, at once as unavailable,
 * or never. ScopedDataFolder points APPDATA at a temporary folder, resets the logger and rebuilds
 * the shared preferences store over such a secret store, and undoes all of it on destruction.
 * restartStore can be called again to act out a new run over the same secrets.
 */
#include "support/settings_test_support.h"

#include "services/app_logger.h"
#include "services/preferences_store.h"

#include <QDir>
#include <QFile>
#include <QTimer>

namespace zentill::test {

MemorySecretStore::MemorySecretStore(std::shared_ptr<Entries> entries, Mode mode)
    : m_entries(std::move(entries)), m_mode(mode) {}

// The computed answer is delivered only in Deferred mode; Unavailable replaces it with an error,
// and Silent drops the callback without answering.
void MemorySecretStore::answer(Callback done, Answer answer) {
    switch (m_mode) {
    case Mode::Silent:
        return;
    case Mode::Unavailable:
        done(Answer{Status::Unavailable, {}, "no secret service in this test"});
        return;
    case Mode::Deferred:
        QTimer::singleShot(0, [done = std::move(done), answer = std::move(answer)]() mutable {
            done(std::move(answer));
        });
        return;
    }
}

void MemorySecretStore::read(const std::string& key, Callback done) {
    auto it = m_entries->find(key);
    answer(std::move(done), it == m_entries->end() ? Answer{Status::NotFound, {}, {}}
                                                   : Answer{Status::Ok, it->second, {}});
}

void MemorySecretStore::write(const std::string& key, const std::string& value, Callback done) {
    // Only Deferred mode changes the map, since the other modes never report success.
    if (m_mode == Mode::Deferred) (*m_entries)[key] = value;
    answer(std::move(done), Answer{Status::Ok, {}, {}});
}

void MemorySecretStore::remove(const std::string& key, Callback done) {
    // Outside Deferred mode nothing is erased, but the answer is overridden anyway.
    const bool existed = m_mode == Mode::Deferred && m_entries->erase(key) > 0;
    answer(std::move(done), Answer{existed ? Status::Ok : Status::NotFound, {}, {}});
}

ScopedDataFolder::ScopedDataFolder()
    : m_oldAppData(qgetenv("APPDATA")), m_hadAppData(qEnvironmentVariableIsSet("APPDATA")) {
    qputenv("APPDATA", m_dir.path().toUtf8());
    AppLogger::resetForTests();
    restartStore();
}

void ScopedDataFolder::restartStore(MemorySecretStore::Mode mode, std::chrono::milliseconds secretLimit) {
    // Each call hands a new store the same shared entries, so secrets written in one run can be
    // read in the next.
    PreferencesStore::reset(std::make_unique<MemorySecretStore>(m_secrets, mode), secretLimit);
}

ScopedDataFolder::~ScopedDataFolder() {
    // The logger and store are reset before APPDATA is restored.
    AppLogger::resetForTests();
    PreferencesStore::reset();
    if (m_hadAppData)
        qputenv("APPDATA", m_oldAppData);
    else
        qunsetenv("APPDATA");
}

QString ScopedDataFolder::zentillFolder() const { return QDir(m_dir.path()).filePath(QStringLiteral("ZENTILL")); }

QString ScopedDataFolder::preferencesPath() const {
    return QDir(zentillFolder()).filePath(QStringLiteral("preferences.json"));
}

QByteArray ScopedDataFolder::readPreferences() const {
    QFile file(preferencesPath());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

void ScopedDataFolder::writePreferences(const QByteArray& content) const {
    QDir().mkpath(zentillFolder());
    QFile file(preferencesPath());
    // A file that cannot be opened is left unwritten, and no error is raised.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(content);
}

}  // namespace zentill::test

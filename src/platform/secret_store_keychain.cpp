/*
 * Hands each credential request to a heap-allocated QtKeychain job that is filed under the store's
 * service name. Every job is first set up by prepare(), which sets the key, refuses the plain-file
 * fallback and makes the job delete itself. Its `finished` signal then turns the job's error into
 * an Answer and hands that to the caller's callback. Each read, write or remove starts exactly one
 * job, and the callback runs only when that job finishes.
 */
#include "platform/secret_store.h"

#include <QObject>
#include <QString>
#include <qt6keychain/keychain.h>

namespace zentill {

namespace {

// Only Unavailable carries a detail (the job's error text); `value` is always left empty here, and
// only a successful read fills it in.
SecretStore::Answer answerFrom(const QKeychain::Job& job) {
    switch (job.error()) {
    case QKeychain::NoError:
        return {SecretStore::Status::Ok, {}, {}};
    case QKeychain::EntryNotFound:
        return {SecretStore::Status::NotFound, {}, {}};
    default:
        return {SecretStore::Status::Unavailable, {}, job.errorString().toStdString()};
    }
}

class KeychainSecretStore final : public SecretStore {
public:
    explicit KeychainSecretStore(std::string service) : m_service(QString::fromStdString(service)) {}

    void read(const std::string& key, Callback done) override {
        auto* job = new QKeychain::ReadPasswordJob(m_service);
        prepare(*job, key);
        // The job deletes itself after `finished`; the job is also the connection's context.
        QObject::connect(job, &QKeychain::Job::finished, job, [done = std::move(done)](QKeychain::Job* j) {
            Answer answer = answerFrom(*j);
            // A NotFound or Unavailable read keeps an empty value, so callers must check the
            // status before they use it.
            if (answer.status == Status::Ok)
                answer.value = static_cast<QKeychain::ReadPasswordJob*>(j)->textData().toStdString();
            done(std::move(answer));
        });
        job->start();
    }

    void write(const std::string& key, const std::string& value, Callback done) override {
        auto* job = new QKeychain::WritePasswordJob(m_service);
        prepare(*job, key);
        job->setTextData(QString::fromStdString(value));
        QObject::connect(job, &QKeychain::Job::finished, job,
                         [done = std::move(done)](QKeychain::Job* j) { done(answerFrom(*j)); });
        job->start();
    }

    void remove(const std::string& key, Callback done) override {
        auto* job = new QKeychain::DeletePasswordJob(m_service);
        prepare(*job, key);
        QObject::connect(job, &QKeychain::Job::finished, job,
                         [done = std::move(done)](QKeychain::Job* j) { done(answerFrom(*j)); });
        job->start();
    }

private:
    // Must run before start(), since the job reads its key and fallback setting when it starts.
    static void prepare(QKeychain::Job& job, const std::string& key) {
        job.setKey(QString::fromStdString(key));
        // QtKeychain can put the secret in a plain settings file when no keyring exists;
        // a credential must never end up there.
        job.setInsecureFallback(false);
        job.setAutoDelete(true);
    }

    QString m_service;
};

}  // namespace

std::unique_ptr<SecretStore> makeKeychainSecretStore(std::string service) {
    return std::make_unique<KeychainSecretStore>(std::move(service));
}

}  // namespace zentill

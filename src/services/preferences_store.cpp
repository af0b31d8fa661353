/*
 * Keeps the program's preferences as one JSON object in memory. The object is read lazily from a
 * file in the data folder and rewritten through QSaveFile after each change to a plain key. The
 * print token is kept apart in a secret store that answers through callbacks. Shared holds the
 * single instance plus the secret store and time limit that the next instance() will take, so
 * reset() followed by instance() builds a fresh store. The synchronous accessors go through
 * ensureFileLoaded(), except that the token key is diverted to printToken() or to detached
 * coroutines. open() runs loadSecret() once; it reads the token via callSecret(), moves any plain
 * token from the file into the secret store and emits secretLoaded to release other waiting open()
 * calls.
 */
#include "services/preferences_store.h"

#include "config/app_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QSaveFile>
#include <qcoro/qcorosignal.h>

#include <limits>

namespace zentill {

namespace {

Q_LOGGING_CATEGORY(lcPrefs, "zentill.preferences")

using Json = nlohmann::json;

// Carries one secret-store answer from its callback to the waiting coroutine. Owned by the
// coroutine; an answer that arrives after the time limit finds it gone and is dropped.
class SecretRelay final : public QObject {
    Q_OBJECT
public:
    // Set by whichever comes first, the callback or the time-out path in callSecret, so that the
    // other one then does nothing.
    bool answered = false;
    SecretStore::Answer answer;
Q_SIGNALS:
    void done();
};

// nextSecrets is moved out by the next construction, so a store passed to reset() serves exactly
// one instance.
struct Shared {
    std::unique_ptr<PreferencesStore> instance;
    std::unique_ptr<SecretStore> nextSecrets;
    std::chrono::milliseconds nextLimit = PreferencesStore::kDefaultSecretLimit;
};

// A function-local static, built on its first call, so it exists before any use of instance()
// whatever the static initialisation order.
Shared& shared() {
    static Shared s;
    return s;
}

// Any kind not listed, such as null or binary, falls under the default.
const char* typeName(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string: return "text";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "whole number";
    case Json::value_t::number_float: return "real number";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "object";
    default: return "other value";
    }
}

// Example: key "width" holding true, with expected "real number", gives: preference "width" holds
// a boolean, expected a real number.
PreferenceTypeError typeError(const std::string& key, const Json& value, const char* expected) {
    return PreferenceTypeError("preference \"" + key + "\" holds a " + typeName(value) + ", expected a " +
                               expected);
}

}  // namespace

// Without a store left by reset(), the system keychain store under kKeychainService is used. The
// limit is the last one given to reset(), or kDefaultSecretLimit before any reset.
PreferencesStore& PreferencesStore::instance() {
    Shared& s = shared();
    if (!s.instance) {
        std::unique_ptr<SecretStore> secrets = std::move(s.nextSecrets);
        if (!secrets) secrets = makeKeychainSecretStore(kKeychainService);
        s.instance.reset(new PreferencesStore(std::move(secrets), s.nextLimit));
    }
    return *s.instance;
}

// Destroys the current instance at once, so no reference obtained earlier may be used. The new
// store and limit wait in Shared until the next instance() call.
void PreferencesStore::reset(std::unique_ptr<SecretStore> secrets, std::chrono::milliseconds secretLimit) {
    Shared& s = shared();
    s.instance.reset();
    s.nextSecrets = std::move(secrets);
    s.nextLimit = secretLimit;
}

// The path is fixed here, but nothing is read until the first access.
PreferencesStore::PreferencesStore(std::unique_ptr<SecretStore> secrets, std::chrono::milliseconds secretLimit)
    : m_filePath(QDir::toNativeSeparators(QDir(AppConfig::dataFolder()).filePath(QLatin1String(kFileName)))),
      m_secrets(std::move(secrets)),
      m_secretLimit(secretLimit) {}

PreferencesStore::~PreferencesStore() = default;

QString PreferencesStore::filePath() const { return m_filePath; }

// loadFile runs at most once per instance, because it sets m_fileLoaded before anything else.
void PreferencesStore::ensureFileLoaded() {
    if (!m_fileLoaded) loadFile();
}

void PreferencesStore::loadFile() {
    // Set before any early return, so a missing, unreadable or damaged file is not retried; the
    // store then runs from an empty object for the rest of the run.
    m_fileLoaded = true;
    QFile file(m_filePath);
    // A missing file is the normal first-run case and logs nothing.
    if (!file.exists()) return;
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcPrefs).noquote() << "[PreferencesStore] Cannot read" << m_filePath << "—"
                                     << file.errorString() << "— starting with defaults";
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();

    // With exceptions disabled, a syntax error yields a discarded value instead of throwing.
    Json parsed = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
        setAside(QStringLiteral("it is not valid JSON"));
        return;
    }
    // Valid JSON that is not an object, such as a list or a number, cannot hold keys, so it is set
    // aside like a syntax error.
    if (!parsed.is_object()) {
        setAside(QStringLiteral("it holds no JSON object"));
        return;
    }
    m_values = std::move(parsed);

    // Earlier installations kept the token in the clear here. It never stays in memory's copy
    // of the file, so no later save writes it again; the load moves it to protected storage.
    auto it = m_values.find(kPrintTokenKey);
    if (it != m_values.end()) {
        // Set even for a null or non-text entry, so that loadSecret later rewrites the file
        // without the key.
        m_legacyFound = true;
        if (it->is_string())
            m_legacyToken = QString::fromStdString(it->get<std::string>());
        else if (!it->is_null())
            qCWarning(lcPrefs).noquote() << "[PreferencesStore] Ignoring a print token that is not text";
        // Erased from memory so that no later persist() writes it back.
        m_values.erase(it);
    }
}

// A damaged file is moved aside rather than overwritten by the next save, so whatever it still
// holds can be recovered by hand.
void PreferencesStore::setAside(const QString& why) {
    // An earlier .bad file is removed first, because QFile::rename does not overwrite an existing
    // target; only the latest damaged file is kept.
    const QString aside = m_filePath + QStringLiteral(".bad");
    QFile::remove(aside);
    if (QFile::rename(m_filePath, aside))
        qCWarning(lcPrefs).noquote() << "[PreferencesStore] Cannot use" << m_filePath << "because" << why
                                     << "— kept it as" << aside << "and started with defaults";
    else
        qCWarning(lcPrefs).noquote() << "[PreferencesStore] Cannot use" << m_filePath << "because" << why
                                     << "and could not move it aside; starting with defaults";
}

// Returns false after logging; no caller here checks the result, so the values simply stay in
// memory.
bool PreferencesStore::persist() {
    const QString folder = QFileInfo(m_filePath).absolutePath();
    if (!QDir().mkpath(folder)) {
        qCWarning(lcPrefs).noquote() << "[PreferencesStore] Cannot create" << folder << "— settings kept in memory";
        return false;
    }
    // QSaveFile writes to a temporary file and replaces the target only on commit(), so a failed
    // save leaves the previous file intact.
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcPrefs).noquote() << "[PreferencesStore] Cannot save" << m_filePath << "—" << file.errorString()
                                     << "— settings kept in memory";
        return false;
    }
    // Two-space indentation plus a trailing newline. error_handler_t::replace substitutes invalid
    // UTF-8 in strings instead of throwing.
    const std::string text = m_values.dump(2, ' ', false, Json::error_handler_t::replace) + '\n';
    file.write(text.data(), static_cast<qint64>(text.size()));
    if (!file.commit()) {
        qCWarning(lcPrefs).noquote() << "[PreferencesStore] Cannot save" << m_filePath << "—" << file.errorString()
                                     << "— settings kept in memory";
        return false;
    }
    return true;
}

const Json* PreferencesStore::find(const std::string& key) {
    ensureFileLoaded();
    auto it = m_values.find(key);
    // JSON null counts as absent, so a key holding null reads as nullopt from every getter.
    if (it == m_values.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<QString> PreferencesStore::getString(const std::string& key) {
    // The token key never reads from the file; it answers from memory, which is complete only
    // after open() has finished.
    if (key == kPrintTokenKey) return printToken();
    const Json* value = find(key);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw typeError(key, *value, "text");
    return QString::fromStdString(value->get_ref<const std::string&>());
}

std::optional<std::int64_t> PreferencesStore::getInt(const std::string& key) {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    // The parser stores non-negative integers as unsigned. A value above INT64_MAX, such as
    // 18446744073709551615, throws instead of wrapping to a negative number.
    if (value->is_number_unsigned()) {
        const auto big = value->get<std::uint64_t>();
        if (big > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw PreferenceTypeError("preference \"" + key + "\" is out of range");
        return static_cast<std::int64_t>(big);
    }
    // A real number such as 3.5 is rejected rather than truncated.
    if (!value->is_number_integer()) throw typeError(key, *value, "whole number");
    return value->get<std::int64_t>();
}

std::optional<double> PreferencesStore::getDouble(const std::string& key) {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    // is_number also accepts whole numbers, so 50 reads as 50.0.
    if (!value->is_number()) throw typeError(key, *value, "real number");
    return value->get<double>();
}

std::optional<bool> PreferencesStore::getBool(const std::string& key) {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) throw typeError(key, *value, "boolean");
    return value->get<bool>();
}

void PreferencesStore::setValue(const std::string& key, Json value) {
    // Loading first makes the write merge into the file's existing keys instead of saving a
    // one-key object over them.
    ensureFileLoaded();
    m_values[key] = std::move(value);
    persist();
}

namespace {
// The plain setters hand the token on without waiting; a started task finishes by itself.
QCoro::Task<> storeTokenDetached(PreferencesStore* store, QString token) {
    // The guard skips the call when the store is already gone. Every exception is swallowed
    // because no caller awaits this task.
    QPointer<PreferencesStore> guard(store);
    try {
        if (guard) co_await guard->setPrintToken(std::move(token));
    } catch (...) {
    }
}
}  // namespace

void PreferencesStore::setString(const std::string& key, const QString& value) {
    if (key == kPrintTokenKey) {
        // The task is dropped, so this returns before the secret store is written. While the first
        // load is still running, even the in-memory token changes only after it.
        storeTokenDetached(this, value);
        return;
    }
    setValue(key, value.toStdString());
}

void PreferencesStore::setInt(const std::string& key, std::int64_t value) {
    if (key == kPrintTokenKey) return;  // never a number, and never in the file
    setValue(key, value);
}

void PreferencesStore::setDouble(const std::string& key, double value) {
    if (key == kPrintTokenKey) return;
    setValue(key, value);
}

void PreferencesStore::setBool(const std::string& key, bool value) {
    if (key == kPrintTokenKey) return;
    setValue(key, value);
}

void PreferencesStore::remove(const std::string& key) {
    if (key == kPrintTokenKey) {
        // An empty token is passed on by setPrintToken to removePrintToken.
        storeTokenDetached(this, QString());
        return;
    }
    ensureFileLoaded();
    // erase returns the number removed, so removing an absent key leaves the file untouched.
    if (m_values.erase(key) > 0) persist();
}

std::optional<QString> PreferencesStore::printToken() const {
    // An empty string in memory is reported as no token.
    if (!m_token || m_token->isEmpty()) return std::nullopt;
    return m_token;
}

QCoro::Task<SecretStore::Answer> PreferencesStore::callSecret(SecretOp op, std::string value) {
    // The relay lives in this coroutine frame. The callback holds only a QPointer to it, so an
    // answer arriving after the frame is gone is ignored.
    auto relay = std::make_unique<SecretRelay>();
    QPointer<SecretRelay> target(relay.get());
    auto done = [target](SecretStore::Answer answer) {
        if (!target || target->answered) return;
        target->answer = std::move(answer);
        target->answered = true;
        Q_EMIT target->done();
    };
    const std::chrono::milliseconds limit = m_secretLimit;
    switch (op) {
    case SecretOp::Read: m_secrets->read(kPrintTokenKey, done); break;
    case SecretOp::Write: m_secrets->write(kPrintTokenKey, value, done); break;
    case SecretOp::Remove: m_secrets->remove(kPrintTokenKey, done); break;
    }
    // The store may answer synchronously inside read, write or remove; done was then emitted
    // before anyone listened, so no wait may start.
    if (!relay->answered) {
        // With a time-out, qCoro yields an empty optional when the limit passes before done is
        // emitted.
        const auto signalled = co_await qCoro(relay.get(), &SecretRelay::done, limit);
        if (!signalled.has_value()) {
            relay->answered = true;  // a late answer is dropped
            // Example: with the default 3000 ms limit the detail reads "no answer within 3000 ms",
            // and loadSecret treats this status as no protected storage.
            co_return SecretStore::Answer{SecretStore::Status::Unavailable, {},
                                          "no answer within " + std::to_string(limit.count()) + " ms"};
        }
    }
    co_return std::move(relay->answer);
}

QCoro::Task<> PreferencesStore::open() {
    ensureFileLoaded();
    // A finished load returns at once, and a running one is joined by waiting for its secretLoaded
    // emission. Only the first call starts loadSecret.
    if (m_secretState == SecretState::Loaded) co_return;
    if (m_secretState == SecretState::Loading) {
        co_await qCoro(this, &PreferencesStore::secretLoaded);
        co_return;
    }
    co_await loadSecret();
}

QCoro::Task<> PreferencesStore::loadSecret() {
    QPointer<PreferencesStore> self(this);
    // Set before the first suspension, so open() calls arriving while the read is pending wait
    // instead of starting a second load.
    m_secretState = SecretState::Loading;

    const SecretStore::Answer answer = co_await callSecret(SecretOp::Read, {});
    // The store may have been destroyed during the wait, for example by reset(), so members are
    // touched only while self is alive.
    if (!self) co_return;
    switch (answer.status) {
    case SecretStore::Status::Ok:
        // Ok and NotFound both mean the secret store works, so later writes go there. Ok with an
        // empty value leaves m_token unset.
        m_protected = true;
        if (!answer.value.empty()) m_token = QString::fromStdString(answer.value);
        break;
    case SecretStore::Status::NotFound:
        m_protected = true;
        break;
    case SecretStore::Status::Unavailable:
        // This also covers a time-out from callSecret; setPrintToken and removePrintToken then
        // keep the token in memory only.
        m_protected = false;
        qCWarning(lcPrefs).noquote() << "[PreferencesStore] No protected storage for the print token:"
                                     << QString::fromStdString(answer.detail)
                                     << "— it is kept in memory for this run only";
        break;
    }

    if (m_legacyFound) {
        m_legacyFound = false;
        // This program never writes the plain form, so a plain token was put there after the
        // protected one (an older version ran since) and is the newer of the two.
        if (m_legacyToken && !m_legacyToken->isEmpty()) {
            m_token = m_legacyToken;
            // Without protected storage, the plain token still becomes m_token but lives in memory
            // only.
            if (m_protected) {
                const SecretStore::Answer moved = co_await callSecret(SecretOp::Write, m_token->toStdString());
                if (!self) co_return;
                if (moved.status == SecretStore::Status::Ok)
                    qCInfo(lcPrefs).noquote() << "[PreferencesStore] Moved the print token into protected storage";
                else
                    qCWarning(lcPrefs).noquote() << "[PreferencesStore] Could not move the print token into protected storage:"
                                                 << QString::fromStdString(moved.detail)
                                                 << "— it is kept in memory for this run only";
            }
        }
        m_legacyToken.reset();
        // Runs even when the move into the secret store failed.
        persist();  // the file no longer carries the token in the clear
    }

    // Set and signalled last, after the plain-token move, so isOpen() and waiters of open() see
    // the final token.
    m_secretState = SecretState::Loaded;
    Q_EMIT secretLoaded();
}

QCoro::Task<> PreferencesStore::setPrintToken(QString token) {
    QPointer<PreferencesStore> self(this);
    // Waiting for the first load keeps the value read from the secret store from overwriting this
    // newer token afterwards.
    co_await open();
    if (!self) co_return;
    if (token.isEmpty()) {
        co_await removePrintToken();
        co_return;
    }
    m_token = token;
    // m_protected is known only after open(); when it is false, nothing is written.
    if (!m_protected) co_return;
    const SecretStore::Answer answer = co_await callSecret(SecretOp::Write, token.toStdString());
    if (!self) co_return;
    if (answer.status != SecretStore::Status::Ok)
        qCWarning(lcPrefs).noquote() << "[PreferencesStore] Could not store the print token in protected storage:"
                                     << QString::fromStdString(answer.detail) << "— it is kept in memory for this run";
}

QCoro::Task<> PreferencesStore::removePrintToken() {
    QPointer<PreferencesStore> self(this);
    co_await open();
    if (!self) co_return;
    // Cleared before the store call, so printToken() reads nullopt even if the removal fails.
    m_token.reset();
    if (!m_protected) co_return;
    const SecretStore::Answer answer = co_await callSecret(SecretOp::Remove, {});
    if (!self) co_return;
    // NotFound is not warned about: the token was already absent.
    if (answer.status == SecretStore::Status::Unavailable)
        qCWarning(lcPrefs).noquote() << "[PreferencesStore] Could not remove the print token from protected storage:"
                                     << QString::fromStdString(answer.detail);
}

}  // namespace zentill

#include "preferences_store.moc"

/*
 * Implements the static PrintSettings accessors as coroutines over the shared PreferencesStore.
 * Each getter and setter first awaits openedStore, then reads or writes one key, and substitutes
 * the class defaults when a key is absent. Token operations use the store's dedicated print-token
 * calls rather than the string keys. The pure helpers maskToken and normalizeBaseUrlOverride hold
 * the only non-trivial logic; maskToken is also called by the token bridge.
 */
#include "services/print_settings.h"

#include "services/preferences_store.h"

#include <limits>

namespace zentill {

namespace {

// Every operation opens the store first, so the token load has finished before anything is
// read or written. The store is looked up again after the wait: tests may replace it.
QCoro::Task<PreferencesStore*> openedStore() {
    co_await PreferencesStore::instance().open();
    co_return &PreferencesStore::instance();
}

}  // namespace

QCoro::Task<std::optional<QString>> PrintSettings::getWindowsPrinterName() {
    PreferencesStore* store = co_await openedStore();
    co_return store->getString(kSelectedPrinterName);
}

QCoro::Task<> PrintSettings::setWindowsPrinterName(QString name) {
    PreferencesStore* store = co_await openedStore();
    store->setString(kSelectedPrinterName, name);
}

QCoro::Task<bool> PrintSettings::isPrinterConfigured() {
    const std::optional<QString> name = co_await getWindowsPrinterName();
    co_return name.has_value() && !name->isEmpty();
}

QCoro::Task<int> PrintSettings::getPaperWidth() {
    PreferencesStore* store = co_await openedStore();
    const std::optional<std::int64_t> width = store->getInt(kThermalPaperWidth);
    if (!width) co_return kDefaultPaperWidth;
    // The store hands back a 64-bit integer. A stored value such as 5000000000 does not fit in
    // int, so it is reported as a PreferenceTypeError rather than silently truncated.
    if (*width < std::numeric_limits<int>::min() || *width > std::numeric_limits<int>::max())
        throw PreferenceTypeError(std::string("preference \"") + kThermalPaperWidth + "\" is out of range");
    co_return static_cast<int>(*width);
}

QCoro::Task<> PrintSettings::setPaperWidth(int widthMm) {
    PreferencesStore* store = co_await openedStore();
    store->setInt(kThermalPaperWidth, widthMm);
}

QCoro::Task<std::optional<QString>> PrintSettings::getLabelWindowsPrinterName() {
    PreferencesStore* store = co_await openedStore();
    co_return store->getString(kSelectedLabelPrinterName);
}

QCoro::Task<> PrintSettings::setLabelWindowsPrinterName(QString name) {
    PreferencesStore* store = co_await openedStore();
    store->setString(kSelectedLabelPrinterName, name);
}

QCoro::Task<double> PrintSettings::getLabelWidthMm() {
    PreferencesStore* store = co_await openedStore();
    // A missing width falls back to 50.0 mm. A stored value is returned as it is, with no range
    // check, so zero or a negative width passes through.
    co_return store->getDouble(kLabelWidthMm).value_or(kDefaultLabelWidthMm);
}

QCoro::Task<> PrintSettings::setLabelWidthMm(double widthMm) {
    PreferencesStore* store = co_await openedStore();
    store->setDouble(kLabelWidthMm, widthMm);
}

QCoro::Task<double> PrintSettings::getLabelHeightMm() {
    PreferencesStore* store = co_await openedStore();
    co_return store->getDouble(kLabelHeightMm).value_or(kDefaultLabelHeightMm);
}

QCoro::Task<> PrintSettings::setLabelHeightMm(double heightMm) {
    PreferencesStore* store = co_await openedStore();
    store->setDouble(kLabelHeightMm, heightMm);
}

QCoro::Task<QString> PrintSettings::getVendorName() {
    PreferencesStore* store = co_await openedStore();
    // With no stored name the result is an empty QString, so callers cannot tell an unset name
    // from one stored as empty.
    co_return store->getString(kVendorName).value_or(QString());
}

QCoro::Task<std::optional<QString>> PrintSettings::getPrintToken() {
    PreferencesStore* store = co_await openedStore();
    co_return store->printToken();
}

QCoro::Task<> PrintSettings::setPrintToken(QString token) {
    PreferencesStore* store = co_await openedStore();
    // The store's own write is awaited as well, so this task finishes only after the token has
    // been handed to protected storage.
    co_await store->setPrintToken(std::move(token));
}

QCoro::Task<> PrintSettings::removePrintToken() {
    PreferencesStore* store = co_await openedStore();
    co_await store->removePrintToken();
}

QCoro::Task<bool> PrintSettings::hasPrintToken() {
    const std::optional<QString> token = co_await getPrintToken();
    // has_value alone is enough because getPrintToken already reports an empty token as absent.
    co_return token.has_value();
}

QCoro::Task<std::optional<QString>> PrintSettings::maskedPrintToken() {
    const std::optional<QString> token = co_await getPrintToken();
    if (!token) co_return std::nullopt;
    co_return maskToken(*token);
}

QString PrintSettings::maskToken(const QString& token) {
    // Counts characters, not UTF-16 units, so a surrogate pair is never cut in half.
    qsizetype end = 0;
    // For "abcdefghij" the loop stops after 8 characters and gives "abcdefgh…", while a
    // 3-character token is kept whole as "abc…". A high surrogate with no low surrogate after it
    // counts as one character.
    for (int characters = 0; characters < 8 && end < token.size(); ++characters) {
        const bool pair = token.at(end).isHighSurrogate() && end + 1 < token.size() && token.at(end + 1).isLowSurrogate();
        end += pair ? 2 : 1;
    }
    return token.left(end) + QStringLiteral("…");
}

std::optional<QString> PrintSettings::normalizeBaseUrlOverride(const QString& entered) {
    QString address = entered.trimmed();
    if (address.endsWith(QLatin1Char('/'))) address.chop(1);
    // A lone "/" is empty after the chop and counts as no override.
    if (address.isEmpty()) return std::nullopt;
    return address;
}

QCoro::Task<std::optional<QString>> PrintSettings::getBaseUrlOverride() {
    PreferencesStore* store = co_await openedStore();
    co_return store->getString(kBaseUrlOverride);
}

QCoro::Task<> PrintSettings::setBaseUrlOverride(QString entered) {
    PreferencesStore* store = co_await openedStore();
    const std::optional<QString> address = normalizeBaseUrlOverride(entered);
    // An entry that normalizes to nothing removes the key rather than storing an empty string, so
    // getBaseUrlOverride then reports absent.
    if (address)
        store->setString(kBaseUrlOverride, *address);
    else
        store->remove(kBaseUrlOverride);
}

QCoro::Task<> PrintSettings::removeBaseUrlOverride() {
    PreferencesStore* store = co_await openedStore();
    store->remove(kBaseUrlOverride);
}

QCoro::Task<bool> PrintSettings::getDebugLoggingEnabled() {
    PreferencesStore* store = co_await openedStore();
    // Debug logging counts as off when the key was never stored.
    co_return store->getBool(kDebugLoggingEnabled).value_or(false);
}

QCoro::Task<> PrintSettings::setDebugLoggingEnabled(bool enabled) {
    PreferencesStore* store = co_await openedStore();
    store->setBool(kDebugLoggingEnabled, enabled);
}

}  // namespace zentill

/*
 * Turns the values compiled into AppConfig into text: the version, the print-data paths for an id,
 * and the program's data folder.
 */
#include "config/app_config.h"

#include "utils/number_text.h"

#include <QDir>
#include <QStandardPaths>

namespace zentill {

namespace {

QString decimal(std::int64_t value) { return QString::fromStdString(number_text::integerText(value)); }

}  // namespace

QString AppConfig::versionText() {
    return QStringLiteral("%1+%2").arg(QLatin1String(kVersion)).arg(kBuildNumber);
}

QString AppConfig::defaultOrigin() { return QStringLiteral("https://panel.zentill.app"); }

// Example: id 42 gives "/api/invoices/42". The id is formatted by number_text::integerText, not by
// QString::number.
QString AppConfig::invoicePrintDataPath(std::int64_t id) {
    return QStringLiteral("/api/invoices/") + decimal(id);
}

QString AppConfig::orderPrintDataPath(std::int64_t id) {
    return QStringLiteral("/api/orders/") + decimal(id);
}

QString AppConfig::dataFolder() {
    QString base = qEnvironmentVariable("APPDATA");
    if (base.isEmpty()) base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) base = QDir::tempPath();
    // QDir::toNativeSeparators turns the slashes into backslashes on Windows.
    return QDir::toNativeSeparators(QDir(base).filePath(QStringLiteral("ZENTILL")));
}

}  // namespace zentill

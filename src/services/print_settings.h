#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace zentill {

// Typed access to the persisted settings over the shared PreferencesStore. Every operation
// opens the store on first use (including the protected token load) and may throw
// PreferenceTypeError when the file holds a value of the wrong type.
class PrintSettings {
public:
    // Every key this program persists.
    static constexpr const char* kSelectedPrinterName = "selected_printer_name";
    static constexpr const char* kThermalPaperWidth = "thermal_paper_width";
    static constexpr const char* kSelectedLabelPrinterName = "selected_label_printer_name";
    static constexpr const char* kLabelWidthMm = "label_width_mm";
    static constexpr const char* kLabelHeightMm = "label_height_mm";
    static constexpr const char* kVendorName = "vendor_name";
    static constexpr const char* kPrintApiToken = "print_api_token";
    static constexpr const char* kBaseUrlOverride = "base_url_override";
    static constexpr const char* kDebugLoggingEnabled = "debug_logging_enabled";

    static constexpr int kDefaultPaperWidth = 80;
    static constexpr double kDefaultLabelWidthMm = 50.0;
    static constexpr double kDefaultLabelHeightMm = 25.0;

    PrintSettings() = delete;

    // Receipt printer and paper. The setters store what they are given; checking is the caller's.
    static QCoro::Task<std::optional<QString>> getWindowsPrinterName();
    static QCoro::Task<> setWindowsPrinterName(QString name);
    // A receipt printer counts as configured when its name is stored and not empty.
    static QCoro::Task<bool> isPrinterConfigured();
    static QCoro::Task<int> getPaperWidth();
    static QCoro::Task<> setPaperWidth(int widthMm);

    // Label printer and label size.
    static QCoro::Task<std::optional<QString>> getLabelWindowsPrinterName();
    static QCoro::Task<> setLabelWindowsPrinterName(QString name);
    static QCoro::Task<double> getLabelWidthMm();
    static QCoro::Task<> setLabelWidthMm(double widthMm);
    static QCoro::Task<double> getLabelHeightMm();
    static QCoro::Task<> setLabelHeightMm(double heightMm);

    // Shop name for the test prints; empty when none is stored.
    static QCoro::Task<QString> getVendorName();

    // The print token (kept in protected storage, never in the preferences file). Absent when
    // none is stored or it is empty; storing empty text removes it.
    static QCoro::Task<std::optional<QString>> getPrintToken();
    static QCoro::Task<> setPrintToken(QString token);
    static QCoro::Task<> removePrintToken();
    static QCoro::Task<bool> hasPrintToken();
    // The token's first 8 characters followed by "…", or absent when no token is stored.
    static QCoro::Task<std::optional<QString>> maskedPrintToken();
    // Pure: the masked form of a token (first min(8, length) characters, then "…").
    static QString maskToken(const QString& token);

    // Server origin that replaces the compiled-in default at the next start.
    static QCoro::Task<std::optional<QString>> getBaseUrlOverride();
    // Stores the address as entered, with white space trimmed from both ends and one trailing
    // "/" removed; an entry that ends up empty removes the override.
    static QCoro::Task<> setBaseUrlOverride(QString entered);
    static QCoro::Task<> removeBaseUrlOverride();
    // Pure: the stored form of an entered address, or absent when nothing is left.
    static std::optional<QString> normalizeBaseUrlOverride(const QString& entered);

    static QCoro::Task<bool> getDebugLoggingEnabled();
    static QCoro::Task<> setDebugLoggingEnabled(bool enabled);
};

}  // namespace zentill

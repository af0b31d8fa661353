#pragma once

#include <QString>
#include <cstdint>

namespace zentill {

// Values compiled into the program; none of them changes at run time.
struct AppConfig {
    static constexpr const char* kVersion = "1.3.0";
    static constexpr int kBuildNumber = 3;
    static constexpr quint16 kLocalPrintPort = 8765;

    // "1.3.0+3"
    static QString versionText();

    // The POS backend the panel is served from when no override is stored.
    static QString defaultOrigin();

    static QString invoicePrintDataPath(std::int64_t id);
    static QString orderPrintDataPath(std::int64_t id);

    // The program's own folder ("ZENTILL") under the per-user application data folder.
    // APPDATA when set (always on Windows; tests set it), else the per-user data folder,
    // else the temporary folder. Linux has no APPDATA, and the temporary folder would lose
    // the login and the settings at every reboot, hence the per-user data folder in between.
    static QString dataFolder();
};

}  // namespace zentill

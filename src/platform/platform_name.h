#pragma once

#include <QtCore/qsystemdetection.h>

namespace zentill {

// The operating system as this program names it to local clients ("windows", "linux", "macos").
constexpr const char* platformName() {
#if defined(Q_OS_WIN)
    return "windows";
#elif defined(Q_OS_MACOS)
    return "macos";
#else
    return "linux";
#endif
}

}  // namespace zentill

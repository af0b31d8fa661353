#pragma once

#include <QString>

namespace zentill {

// One installed printer. name addresses it (stored in the settings, sent to the channel).
struct PrinterDevice {
    QString name;
    QString displayName;
};

}  // namespace zentill

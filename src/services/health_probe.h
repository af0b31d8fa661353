#pragma once

#include "config/app_config.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <optional>

namespace zentill {

// What answered GET /health on the local print port.
struct HealthProbeResult {
    // Something answered with a JSON object, whatever its status. False for no answer, a limit
    // reached, or a body that is not a JSON object (an HTML page counts as silent).
    bool reachable = false;
    // The text form of the answer's "app" member, when it has one that is not null.
    std::optional<QString> app;

    // The answer came from another running copy of this program.
    bool isZentill() const { return app && *app == QLatin1String(kOwnAppId); }

    static constexpr const char* kOwnAppId = "zentill";
};

struct HealthProbeLimits {
    std::chrono::milliseconds connect{2000};   // until the connection is open
    std::chrono::milliseconds response{2000};  // from the request sent to the response head
    std::chrono::milliseconds body{2000};      // from the response head to the end of the body
    qint64 maxBodyBytes = 64 * 1024;
};

// Asks 127.0.0.1:port what serves it (GET /health, plain HTTP, no proxy, no redirects).
// Never fails: every problem answers (false, none).
QCoro::Task<HealthProbeResult> probeHealth(quint16 port = AppConfig::kLocalPrintPort, HealthProbeLimits limits = {});

}  // namespace zentill

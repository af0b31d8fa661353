#pragma once

#include <QString>
#include <optional>

namespace zentill {

// The answer of every print operation: failures are answers, not exceptions.
struct PrintResult {
    bool success = false;
    std::optional<QString> errorMessage;  // absent on success

    static const PrintResult& ok() {
        static const PrintResult result{true, std::nullopt};
        return result;
    }
    static PrintResult error(QString message) { return {false, std::move(message)}; }
};

}  // namespace zentill

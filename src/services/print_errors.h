#pragma once

#include <QString>

#include <exception>

namespace zentill {

// True when an error text means a missing or expired print token, i.e. a failure that a fresh
// token can cure. The one test used by the print service and the error dialog.
bool isAuthRelatedError(const QString& text);

// An error's description as shown to the user: a leading "Exception:" and the white space after
// it are removed (only at the very start).
QString shortErrorText(const QString& description);
QString shortErrorText(const std::exception& error);

}  // namespace zentill

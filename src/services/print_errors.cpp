/*
 * Classifies and trims error texts for display. isAuthRelatedError lowercases the text and looks
 * for any of a fixed set of marks as substrings. shortErrorText strips a leading "Exception:"
 * prefix; its exception overload first decodes what() as UTF-8.
 */
#include "services/print_errors.h"

#include <array>

namespace zentill {

bool isAuthRelatedError(const QString& text) {
    static constexpr std::array<QStringView, 5> kMarks{
        u"no token stored", u"session may be expired", u"token refresh failed", u"401", u"unauthenticated"};
    const QString lower = text.toLower();
    for (QStringView mark : kMarks) {
        if (lower.contains(mark)) return true;
    }
    return false;
}

QString shortErrorText(const QString& description) {
    static constexpr QStringView kPrefix = u"Exception:";
    if (!description.startsWith(kPrefix)) return description;
    // The prefix test is case-sensitive. For "Exception:  boom", start skips both spaces and
    // "boom" is returned.
    qsizetype start = kPrefix.size();
    while (start < description.size() && description.at(start).isSpace()) ++start;
    return description.mid(start);
}

QString shortErrorText(const std::exception& error) {
    return shortErrorText(QString::fromUtf8(error.what()));
}

}  // namespace zentill

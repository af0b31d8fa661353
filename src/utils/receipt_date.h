#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zentill::receipt_date {

// The receipt's date line: an ISO 8601 date with an optional time and zone becomes
// "dd/MM/yyyy HH:mm" (a zone converts to UTC, never to local time); anything else prints
// as its first 16 characters.
std::string format(std::string_view text);

// Only the ISO part: nullopt when the text does not parse or a field is out of range
// (month 13, 30 February, hour 24, minute 60, offset hour 24).
std::optional<std::string> formatIso(std::string_view text);

}  // namespace zentill::receipt_date

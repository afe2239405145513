// handlers/system_message.hpp: the system message that frames every answer
// of a bot, and the phone-number form used in tel: and WhatsApp links.
//
// Pure functions: the only outside input is the clock, which callers may pass
// in (tests fix the date that way). The date is written in the server's local
// time zone. Thread-safe.
//
//   std::string sys = handlers::GenerateSystemMessage(*bot);
//   std::string fixed = handlers::GenerateSystemMessage(*bot, some_time_point);
//   handlers::normalizePhoneNumber("+27 (0)21 555 1234") == "+27215551234"
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "db/bot.hpp"

namespace handlers {

// The whole system message for `bot`, dated by `now` (local time).
std::string GenerateSystemMessage(const db::Bot& bot, std::chrono::system_clock::time_point now);
// Same, dated by the system clock.
std::string GenerateSystemMessage(const db::Bot& bot);

// Removes every " ", then every "(0)", then every "(", then every ")".
// Nothing else changes ("+", "-" and "." stay); "" stays "".
std::string normalizePhoneNumber(std::string_view number);

// "Friday, May 2, 2025" for the local date of `now`; English names whatever
// the process locale.
std::string FormatLongDate(std::chrono::system_clock::time_point now, int* year_out = nullptr);

}  // namespace handlers

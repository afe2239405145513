// db/conversions.hpp: per-chat conversion counters (aiChatBotConversions)
// and which of a bot's knowledge bases hold content.
//
// Stateless functions on the shared pool db::DB(); safe to call from many
// threads and processes: two first events of one chat arriving together each
// add exactly 1 (the first insert of a chat is serialised by a named lock).
//
//   if (!db::IsConversionType(type)) ...;
//   if (auto st = db::IncrementConversion(chatID, "form_submit"); !st) ...;
//   auto avail = db::GetBotToolAvailability(bot.ID);
//   if (avail.error) logger::Error("...: %v", *avail.error);   // flags still usable
//   if (avail.flags.HasTexts) ...;
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace db {

class Pool;

// The conversion types; each is also its counter column's name.
inline constexpr std::array<std::string_view, 5> kConversionTypes = {
    "phone_number_clicks", "whatsapp_number_clicks", "email_address_clicks",
    "booking_button_clicks", "form_submit"};

// Exact (case-sensitive) membership in kConversionTypes.
bool IsConversionType(std::string_view type);

// Adds 1 to the type's counter of every row of the chat, creating the row
// (that counter 1, the others 0) when the chat has none. Errors:
// "invalid conversion type: <type>", "error checking conversion record: ...",
// "error updating conversion record: ...", "error creating conversion record: ...".
common::Status IncrementConversion(const std::string& chatID, const std::string& conversionType);
// The same on a pool the caller was handed.
common::Status IncrementConversionIn(Pool& pool, const std::string& chatID, const std::string& conversionType);

struct BotToolAvailability {
  bool HasProductFeed = false;
  bool HasTexts = false;
  bool HasWebsites = false;
  bool HasFiles = false;
};

// `flags` holds what was worked out before a failing count (later ones false).
struct ToolAvailabilityResult {
  BotToolAvailability flags;
  std::optional<common::Error> error;
};

ToolAvailabilityResult GetBotToolAvailability(std::int64_t botID);

// %v / %+v: {true false true false} / {HasProductFeed:true HasTexts:false ...}
std::string FormatValue(const BotToolAvailability& a, bool with_field_names);

}  // namespace db

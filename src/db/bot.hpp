// db/bot.hpp: one tenant bot as loaded from aiChatBots (+ its account's
// standing), the cached lookup, and the origin policy.
//
// A loaded Bot is shared and read-only: GetBotByID hands the same record to
// every caller for five minutes. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace db {

struct Bot {
  std::int64_t ID = 0;
  std::int64_t AccountsID = 0;
  std::string BotKey;
  std::string Name;
  std::string AgentName;
  std::string GreetingsMessage;
  std::string SystemMessage;
  std::optional<std::string> CustomIcon;
  bool DisablePoweredBy = false;
  bool UseEmojis = false;
  std::string Language;
  std::optional<std::string> Status;
  std::optional<std::string> AllowedWebsites;  // JSON array of site addresses
  bool GoodStanding = false;
  std::string Email;
  std::string ContactNumber;
  std::string WhatsappNumber;
  std::string LinkedNightsbridgeBBID;
  std::string CompanyInformation;
  std::string FormEmail;
  std::int64_t HideContactInformation = 0;  // 1 means hide

  // The origin policy: may the website behind `origin` (the origin text of
  // the request) use this bot? Reads APP_ENV at every call.
  bool IsOriginAllowed(std::string_view origin) const;
};

using BotPtr = std::shared_ptr<const Bot>;

// Cache, then database. Errors: "bot not found" (Code::not_found),
// "error fetching bot: <cause>", and "account not in good standing"
// (Code::invalid_argument). The cache is keyed by the id text exactly as
// given ("12" and "012" are two entries); an entry is served for five minutes
// after its load (hits do not renew it); failed loads are never cached.
common::Result<BotPtr> GetBotByID(const std::string& botID);

// How long a loaded bot is served from the cache.
inline constexpr std::chrono::seconds kBotCacheExpiry{300};

// For tests: the monotonic clock of the cache (an empty function restores
// steady_clock::now), and emptying the cache.
void SetBotCacheClockForTest(std::function<std::chrono::steady_clock::time_point()> now);
void ClearBotCacheForTest();

}  // namespace db

// db/bot.hpp: one tenant bot as loaded from aiChatBots (+ its account's
// standing), the cached lookup, and the origin policy.
//
// A loaded Bot is shared and read-only: GetBotByID hands the same record to
// every caller for five minutes. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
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

// Cache, then database. Errors: "bot not found" (Code::not_found; also for
// an id text that is not a decimal 64-bit integer, which is never looked
// up), "error fetching bot: <cause>", and "account not in good standing"
// (Code::invalid_argument). The cache is keyed by the id's number ("12" and
// "012" are one entry), holds at most the configured number of bots, and serves
// an entry for five minutes after its load (hits do not renew it); expired
// entries are swept, failed loads are never cached. Whatever id texts
// arrive, the cache holds only bots that exist, one small key each.
common::Result<BotPtr> GetBotByID(const std::string& botID);

// What a failed GetBotByID means for the one who asked: the bot does not
// exist or may not answer (`absent`: deleted, unknown, account not in good
// standing), the database could not be asked (`unavailable`: down, cut off
// or out of time, so a retry may help), or its row could not be read
// (`broken`).
enum class BotLookupFailure { absent, unavailable, broken };
BotLookupFailure ClassifyBotLookupFailure(const common::Error& error);

// How long a loaded bot is served from the cache.
inline constexpr std::chrono::seconds kBotCacheExpiry{300};
// Default of BOT_CACHE_MAX_ENTRIES.
inline constexpr std::size_t kDefaultBotCacheMaxEntries = 10000;

// The bound in force (BOT_CACHE_MAX_ENTRIES; start-up, before the first
// lookup).
void ConfigureBotCache(std::size_t maxEntries);

// For tests: the monotonic clock of the cache (an empty function restores
// steady_clock::now), its bound (0 restores the setting), its size, and
// emptying it.
void SetBotCacheClockForTest(std::function<std::chrono::steady_clock::time_point()> now);
void SetBotCacheMaxEntriesForTest(std::size_t maxEntries);
std::size_t BotCacheSizeForTest();
void ClearBotCacheForTest();

}  // namespace db

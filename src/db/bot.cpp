#include "db/bot.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "db/pool.hpp"
#include "logger/logger.hpp"
#include "logger/sanitize.hpp"

namespace db {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The timestamp is the time of the store, and a hit leaves it alone, so age is counted from the
// load.
struct botCache {
  BotPtr bot;
  SteadyTime timestamp;
};

constexpr auto cacheExpiry = kBotCacheExpiry;

std::shared_mutex cacheMutex;
// Keyed by the id's number, so differently written ids cannot multiply
// entries of one bot.
std::unordered_map<std::int64_t, botCache> botCacheMap;  // guarded by cacheMutex
SteadyTime lastSweep;                                      // guarded by cacheMutex
std::size_t maxEntriesOverride = 0;                        // guarded by cacheMutex
std::size_t configuredMaxEntries = kDefaultBotCacheMaxEntries;  // guarded by cacheMutex

// The cache's monotonic clock; tests replace it.
std::mutex clockMutex;
std::function<SteadyTime()> clockOverride;  // guarded by clockMutex

SteadyTime cacheNow() {
  {
    std::lock_guard<std::mutex> lock(clockMutex);
    // The replacement clock runs while clockMutex is held, so it must not call
    // SetBotCacheClockForTest, which takes the same mutex.
    if (clockOverride) return clockOverride();
  }
  return std::chrono::steady_clock::now();
}

std::size_t maxEntries_locked() {
  return maxEntriesOverride > 0 ? maxEntriesOverride : configuredMaxEntries;
}

// A decimal integer with an optional sign in 64-bit range, as the callers
// check it ("007" and "+7" are 7).
std::optional<std::int64_t> parseBotID(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // from_chars understands a leading minus but not a plus, so "+7" is passed on as "7" and "-7"
  // whole. The text cannot be empty here, which makes front() valid.
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The digits were checked above, so what fails here is range: 9223372036854775808 is one too
  // large and yields nothing.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// An entry exactly 300 seconds old already counts as expired.
bool expired(const botCache& entry, SteadyTime now) { return now - entry.timestamp >= cacheExpiry; }

void sweepExpired_locked(SteadyTime now) {
  std::erase_if(botCacheMap, [now](const auto& kv) { return expired(kv.second, now); });
  lastSweep = now;
}

// Tries under the shared lock first so that concurrent hits do not block each other, and takes the
// exclusive lock only to remove an expired entry. The returned pointer shares ownership, so the
// record stays valid for the caller even if the entry is evicted.
BotPtr getCachedBot(std::int64_t id, const std::string& idText) {
  const SteadyTime now = cacheNow();
  {
    std::shared_lock<std::shared_mutex> lock(cacheMutex);
    auto it = botCacheMap.find(id);
    if (it == botCacheMap.end()) return nullptr;
    if (!expired(it->second, now)) {
      logger::Debug("Cache hit for bot ID: %s", idText);
      return it->second.bot;
    }
  }
  // Expired: remove it, unless a newer store replaced it meanwhile.
  std::unique_lock<std::shared_mutex> lock(cacheMutex);
  // The map may have changed between the two locks, so the earlier iterator cannot be reused and
  // the entry is looked up and judged again.
  auto it = botCacheMap.find(id);
  if (it != botCacheMap.end() && expired(it->second, now)) botCacheMap.erase(it);
  return nullptr;
}

void setCachedBot(std::int64_t id, const std::string& idText, BotPtr bot) {
  const SteadyTime now = cacheNow();
  std::unique_lock<std::shared_mutex> lock(cacheMutex);
  // Entries of bots nobody asks for any more leave at the latest one expiry
  // period after they expired.
  if (now - lastSweep >= cacheExpiry) sweepExpired_locked(now);
  // Replacing a bot already in the map does not make it grow, so room is needed only for a new id.
  if (!botCacheMap.contains(id) && botCacheMap.size() >= maxEntries_locked()) {
    // Expired entries go first, so a fresh bot is dropped only when the sweep frees nothing.
    sweepExpired_locked(now);
    if (botCacheMap.size() >= maxEntries_locked()) {
      // Full of fresh bots: the one loaded longest ago makes room.
      auto oldest = botCacheMap.begin();
      // A linear scan over the whole map, reached only when a new bot meets a map full of fresh
      // entries. With loads at seconds 10, 40 and 25, the one from second 10 goes.
      for (auto it = botCacheMap.begin(); it != botCacheMap.end(); ++it) {
        if (it->second.timestamp < oldest->second.timestamp) oldest = it;
      }
      botCacheMap.erase(oldest);
    }
  }
  botCacheMap[id] = botCache{std::move(bot), now};
  logger::Debug("Cached bot ID: %s", idText);
}

// The column order is the contract with scanBot. The left join keeps a bot whose account row is
// missing; COALESCE then makes its standing 0, so GetBotByID reports the account rather than a
// missing bot.
constexpr const char* kBotQuery =
    "SELECT b.chatBotId, b.accountsId, b.botKey, b.name, b.agentName, b.greetingsMessage, "
    "b.systemMessage, b.customIcon, b.disablePoweredBy, b.useEmojis, b.language, b.status, "
    "b.allowedWebsites, COALESCE(a.goodStanding, 0), b.email, b.contactNumber, "
    "b.whatsappNumber, b.linkedNightsbridgeBBID, b.companyInformation, b.formEmail, "
    "COALESCE(b.hideContactInformation, 0) "
    "FROM aiChatBots b LEFT JOIN accounts a ON a.accountsId = b.accountsId "
    "WHERE b.chatBotId = ? AND b.deleted < 1";

// Fills the record in the order of the selected columns; the first column
// that cannot be held fails the whole read.
common::Status scanBot(const Row& row, Bot& b) {
  // Shared by the four readers below; each call consumes one column, so a column added to the
  // query needs a step at the same place in the list.
  std::size_t col = 0;
  auto text = [&](std::string& out) -> common::Status {
    auto v = row.Text(col++);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return common::Ok();
  };
  auto opt = [&](std::optional<std::string>& out) -> common::Status {
    out = row.OptionalText(col++);
    return common::Ok();
  };
  auto integer = [&](std::int64_t& out) -> common::Status {
    auto v = row.Int(col++);
    if (!v) return std::unexpected(std::move(v.error()));
    out = *v;
    return common::Ok();
  };
  auto flag = [&](bool& out) -> common::Status {
    auto v = row.Flag(col++);
    if (!v) return std::unexpected(std::move(v.error()));
    out = *v;
    return common::Ok();
  };
  // The steps are stored as callables and run in list order, so nothing is read after the first
  // failure. The record is then half filled, and loadBot discards it.
  for (auto step : std::initializer_list<std::function<common::Status()>>{
           [&] { return integer(b.ID); },
           [&] { return integer(b.AccountsID); },
           [&] { return text(b.BotKey); },
           [&] { return text(b.Name); },
           [&] { return text(b.AgentName); },
           [&] { return text(b.GreetingsMessage); },
           [&] { return text(b.SystemMessage); },
           [&] { return opt(b.CustomIcon); },
           [&] { return flag(b.DisablePoweredBy); },
           [&] { return flag(b.UseEmojis); },
           [&] { return text(b.Language); },
           [&] { return opt(b.Status); },
           [&] { return opt(b.AllowedWebsites); },
           [&] { return flag(b.GoodStanding); },
           [&] { return text(b.Email); },
           [&] { return text(b.ContactNumber); },
           [&] { return text(b.WhatsappNumber); },
           [&] { return text(b.LinkedNightsbridgeBBID); },
           [&] { return text(b.CompanyInformation); },
           [&] { return text(b.FormEmail); },
           [&] { return integer(b.HideContactInformation); },
       }) {
    if (auto st = step(); !st) return st;
  }
  return common::Ok();
}

// The query and the first row; nullptr when there is no live row.
common::Result<std::shared_ptr<Bot>> loadBot(std::int64_t botID) {
  auto rows = DB().Query(kBotQuery, {Param::Int(botID)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  Row row;
  auto more = rows->Next(row);
  if (!more) return std::unexpected(std::move(more.error()));
  // An empty pointer inside a successful result keeps "no such bot" apart from a failed query.
  if (!*more) return std::shared_ptr<Bot>();
  auto bot = std::make_shared<Bot>();
  if (auto st = scanBot(row, *bot); !st) return std::unexpected(std::move(st.error()));
  return bot;
}

}  // namespace

common::Result<BotPtr> GetBotByID(const std::string& botID) {
  const std::optional<std::int64_t> id = parseBotID(botID);
  if (!id) {
    logger::Debug("Bot not found with ID: %s", logger::Sanitize(botID));
    return common::NotFound("bot not found");
  }
  // Log lines name the id in its plain form, however it was written.
  const std::string idText = std::to_string(*id);
  if (BotPtr cached = getCachedBot(*id, idText)) return cached;

  logger::Debug("Cache miss, fetching bot with ID: %s from database", idText);
  auto loaded = loadBot(*id);
  if (!loaded) {
    logger::Error("Error fetching bot with ID %s: %v", idText, loaded.error());
    // A database fault keeps saying whether a retry may help, but never
    // reads as a bot that does not exist.
    common::Error e = common::Wrap("error fetching bot", loaded.error()).error();
    if (e.code == common::Code::not_found || e.code == common::Code::invalid_argument) {
      e.code = common::Code::internal;
    }
    return std::unexpected(std::move(e));
  }
  if (!*loaded) {
    logger::Debug("Bot not found with ID: %s", idText);
    return common::NotFound("bot not found");
  }
  BotPtr bot = std::move(*loaded);
  if (!bot->GoodStanding) {
    // A visitor of an unpaid bot is no fault of the service's.
    logger::Info("Account not in good standing for bot ID: %s", idText);
    return common::InvalidArgument("account not in good standing");
  }
  setCachedBot(*id, idText, bot);
  logger::Debug("Successfully fetched bot: %s (ID: %s)", bot->Name, idText);
  return bot;
}

BotLookupFailure ClassifyBotLookupFailure(const common::Error& error) {
  switch (error.code) {
    case common::Code::not_found:
    case common::Code::invalid_argument:
      return BotLookupFailure::absent;
    case common::Code::unavailable:
    case common::Code::deadline_exceeded:
      return BotLookupFailure::unavailable;
    case common::Code::internal:
      break;
  }
  return BotLookupFailure::broken;
}

void SetBotCacheClockForTest(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard<std::mutex> lock(clockMutex);
  clockOverride = std::move(now);
}

void ConfigureBotCache(std::size_t maxEntries) {
  std::unique_lock lock(cacheMutex);
  configuredMaxEntries = maxEntries > 0 ? maxEntries : kDefaultBotCacheMaxEntries;
}

void SetBotCacheMaxEntriesForTest(std::size_t maxEntries) {
  std::unique_lock<std::shared_mutex> lock(cacheMutex);
  // Takes effect at the next store; lowering the bound removes nothing by itself.
  maxEntriesOverride = maxEntries;
}

std::size_t BotCacheSizeForTest() {
  std::shared_lock<std::shared_mutex> lock(cacheMutex);
  return botCacheMap.size();
}

void ClearBotCacheForTest() {
  std::unique_lock<std::shared_mutex> lock(cacheMutex);
  // Leaves the bound and the time of the last sweep as they were.
  botCacheMap.clear();
}

}  // namespace db

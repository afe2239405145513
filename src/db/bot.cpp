#include "db/bot.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "db/pool.hpp"
#include "logger/logger.hpp"

namespace db {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

struct botCache {
  BotPtr bot;
  SteadyTime timestamp;
};

constexpr auto cacheExpiry = kBotCacheExpiry;

std::shared_mutex cacheMutex;
std::map<std::string, botCache> botCacheMap;  // guarded by cacheMutex

// The cache's monotonic clock; tests replace it.
std::mutex clockMutex;
std::function<SteadyTime()> clockOverride;  // guarded by clockMutex

SteadyTime cacheNow() {
  {
    std::lock_guard<std::mutex> lock(clockMutex);
    if (clockOverride) return clockOverride();
  }
  return std::chrono::steady_clock::now();
}

BotPtr getCachedBot(const std::string& id) {
  const SteadyTime now = cacheNow();
  {
    std::shared_lock<std::shared_mutex> lock(cacheMutex);
    auto it = botCacheMap.find(id);
    if (it == botCacheMap.end()) return nullptr;
    if (now - it->second.timestamp < cacheExpiry) {
      logger::Debug("Cache hit for bot ID: %s", id);
      return it->second.bot;
    }
  }
  // Expired: remove it, unless a newer store replaced it meanwhile.
  std::unique_lock<std::shared_mutex> lock(cacheMutex);
  auto it = botCacheMap.find(id);
  if (it != botCacheMap.end() && now - it->second.timestamp >= cacheExpiry) botCacheMap.erase(it);
  return nullptr;
}

void setCachedBot(const std::string& id, BotPtr bot) {
  const SteadyTime now = cacheNow();
  std::unique_lock<std::shared_mutex> lock(cacheMutex);
  botCacheMap[id] = botCache{std::move(bot), now};
  logger::Debug("Cached bot ID: %s", id);
}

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
common::Result<std::shared_ptr<Bot>> loadBot(const std::string& botID) {
  auto rows = DB().Query(kBotQuery, {Param::Text(botID)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  Row row;
  auto more = rows->Next(row);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::shared_ptr<Bot>();
  auto bot = std::make_shared<Bot>();
  if (auto st = scanBot(row, *bot); !st) return std::unexpected(std::move(st.error()));
  return bot;
}

}  // namespace

common::Result<BotPtr> GetBotByID(const std::string& botID) {
  if (BotPtr cached = getCachedBot(botID)) return cached;

  logger::Debug("Cache miss, fetching bot with ID: %s from database", botID);
  auto loaded = loadBot(botID);
  if (!loaded) {
    logger::Error("Error fetching bot with ID %s: %v", botID, loaded.error());
    return common::Wrap("error fetching bot", loaded.error());
  }
  if (!*loaded) {
    logger::Debug("Bot not found with ID: %s", botID);
    return common::NotFound("bot not found");
  }
  BotPtr bot = std::move(*loaded);
  if (!bot->GoodStanding) {
    logger::Error("Account not in good standing for bot ID: %s", botID);
    return common::InvalidArgument("account not in good standing");
  }
  setCachedBot(botID, bot);
  logger::Debug("Successfully fetched bot: %s (ID: %s)", bot->Name, botID);
  return bot;
}

void SetBotCacheClockForTest(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard<std::mutex> lock(clockMutex);
  clockOverride = std::move(now);
}

void ClearBotCacheForTest() {
  std::unique_lock<std::shared_mutex> lock(cacheMutex);
  botCacheMap.clear();
}

}  // namespace db

// db/bot.hpp: one tenant bot as loaded from aiChatBots (+ its account's
// standing), the cached lookup, and the origin policy.
//
// A loaded Bot is shared and read-only: GetBotByID hands the same record to
// every caller for five minutes. Thread-safe.
#pragma once

#include <cstdint>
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
// "error fetching bot: <cause>", and the account-standing refusal.
common::Result<BotPtr> GetBotByID(const std::string& botID);

}  // namespace db

// handlers/settings.hpp: the settings of the chat and conversion endpoints
// and of answer generation, put in force once at start-up.
//
// The turn limiters are built from them at their first use, so Configure
// comes before the first request. Thread-safe.
//
//   handlers::Configure(settings.chat);
//   if (handlers::CurrentSettings()->automaticFunctionCalling) ...
#pragma once

#include <cstddef>
#include <memory>

#include "tools/tool.hpp"

namespace handlers {

struct Settings {
  // Request shape: more messages, or a longer visitor message, is 413.
  std::size_t maxMessages = 50;              // CHAT_MAX_MESSAGES
  std::size_t maxMessageBytes = 16 * 1024;   // CHAT_MAX_MESSAGE_BYTES
  // Turn budgets per minute (0: no limit) and the keys each remembers.
  std::size_t turnsPerMinutePerIP = 30;      // RATE_LIMIT_TURNS_PER_MINUTE_PER_IP
  std::size_t turnsPerMinutePerBot = 0;      // RATE_LIMIT_TURNS_PER_MINUTE_PER_BOT
  std::size_t rateLimitMaxKeys = 100000;     // RATE_LIMIT_MAX_TRACKED_KEYS
  // Tool runs of one turn over all its rounds, contact e-mails per chat and
  // hour (0: no limit).
  std::size_t maxToolCalls = 8;                                                    // CHAT_MAX_TOOL_CALLS
  std::size_t maxEmailsPerHour = tools::ToolContext::kDefaultMailsPerChatHour;    // CHAT_MAX_EMAILS_PER_HOUR
  // Generation switches.
  bool automaticFunctionCalling = false;     // ENABLE_AUTO_FUNCTION_CALLING
  bool testStreamMarkdown = false;           // TEST_STREAM_MARKDOWN
};

void Configure(Settings settings);
std::shared_ptr<const Settings> CurrentSettings();

}  // namespace handlers

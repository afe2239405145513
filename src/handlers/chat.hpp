// handlers/chat.hpp: the chat message endpoint, /api/ai-chat/message.
//
// One POST is one visitor turn: the client's turn budget is checked, the
// body decoded and its shape checked (message count, visitor message size),
// the bot loaded, its origin policy applied and its own turn budget checked,
// the tools for the turn worked out, the traffic source (first turn) and the
// visitor's message stored, and the conversation (system message, recent
// history with long turns cut, new message) handed to the generation driver,
// which answers on the same response as an event stream. Every failure
// before the hand-over is a plain-text HTTP error carrying the CORS headers
// already set.
//
// Thread-safe: each request runs on its own thread; shared state is only the
// bot cache, the turn limiters, the database pool and the model client.
//
//   router.Handle("/api/ai-chat/message", handlers::HandleChatMessage);
//
// Tests use ServeChatMessage with their own ChatDeps to see what is handed to
// the driver.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "db/bot.hpp"
#include "db/chatlog.hpp"
#include "db/conversions.hpp"
#include "handlers/ai.hpp"
#include "handlers/limits.hpp"
#include "http/types.hpp"

namespace handlers {

// One element of the widget's `messages`; other keys of it are ignored.
struct RequestMessage {
  std::string role;
  std::string content;
};

// The JSON request body.
struct MessageRequest {
  std::string botId;
  std::string chatId;
  std::vector<RequestMessage> messages;  // the first ones only; see messageCount
  std::size_t messageCount = 0;          // elements of `messages` in the body
  std::string referral;                  // accepted, not used
  // An object when present and not null, holding only what the source row
  // stores: "source", "medium", "campaign" and "referer" (a string as sent,
  // any other value as null, which reads as "direct" just the same).
  std::optional<nlohmann::json> sourceInfo;
};

// Largest body accepted; a larger one is answered 413 before decoding.
inline constexpr std::size_t kMaxMessageBodyBytes = 1 << 20;
// Defaults of CHAT_MAX_MESSAGES and CHAT_MAX_MESSAGE_BYTES.
inline constexpr std::size_t kDefaultMaxMessages = Settings{}.maxMessages;
inline constexpr std::size_t kDefaultMaxMessageBytes = Settings{}.maxMessageBytes;

// Strict decoding: a value of the wrong JSON type (a number for botId, a
// number inside a messages element, a string for sourceInfo) is an error;
// null reads as absent; unknown keys are ignored; of duplicate keys the last
// one counts. Arrays and objects nested deeper than 64 levels are an error.
// The body is read as a stream of tokens, never built as a document: of the
// messages only the first `keepMessages` are kept (all are checked and
// counted), so what a request holds in memory is its texts and no more.
common::Result<MessageRequest> DecodeMessageRequest(std::string_view body,
                                                    std::size_t keepMessages = kDefaultMaxMessages);

// The first `maxBytes` bytes of text, cut on a character boundary and ending
// in "…" when anything was cut.
std::string CutText(std::string_view text, std::size_t maxBytes);

// Whether every visitor message of the request (each element with the role
// "user", and the last element, which is the one stored) holds at most
// maxBytes bytes. The widget echoes the bot's answers too; those may be
// longer and are cut where they are used instead.
bool VisitorMessagesFit(const std::vector<RequestMessage>& messages, std::size_t maxBytes);

// Decimal integer with an optional sign, in 64-bit range ("007" -> 7).
std::optional<std::int64_t> ParseBotID(std::string_view text);

// "qdrant_products", "qdrant_website", "qdrant_text", "qdrant_files", each
// when its knowledge base holds content, in that order.
std::vector<std::string> CoreToolNames(const db::BotToolAvailability& availability);

// The last ten request messages as "Role: content" lines joined by "\n"
// (the role with each word's first letter upper-cased), each content cut to
// maxContentBytes.
std::string ContactIntentConversation(const std::vector<RequestMessage>& messages,
                                      std::size_t maxContentBytes = kDefaultMaxMessageBytes);

// The system message text for the turn: GenerateSystemMessage, the sentence
// on unconfirmed e-mails, then the product block (when "qdrant_products" is
// a core tool) and the availability block (when "check_availability" is an
// optional tool).
std::string ChatSystemText(const db::Bot& bot, const std::vector<std::string>& coreTools,
                           const std::vector<std::string>& optionalTools,
                           std::chrono::system_clock::time_point now);

// The conversation for the driver: the system entry, the stored turns at
// positions max(0, n-10) .. n-2 of the history (the newest is the visitor's
// own turn just stored) without "system" turns and with reasoning blocks
// stripped, each cut to maxTurnBytes, then the visitor's message as "user".
std::vector<AIMessage> BuildConversation(const std::string& systemText,
                                         const std::vector<db::ChatMessage>& history,
                                         const std::string& visitorMessage,
                                         std::size_t maxTurnBytes = kDefaultMaxMessageBytes);

// What the endpoint calls out to; the defaults are the real ones.
struct ChatDeps {
  // The generation driver (GenerateAIResponseStream).
  std::function<void(http::ResponseWriter&, const std::vector<AIMessage>&, const db::Bot&,
                     const std::string& chatID, std::int64_t botID,
                     const std::vector<std::string>& coreTools,
                     const std::vector<std::string>& optionalTools)>
      generate;
  // The bot lookup (db::GetBotByID).
  std::function<common::Result<db::BotPtr>(const std::string&)> getBot;
  // The contact-intent check (aiUserWantsToSendForm).
  std::function<bool(const std::string&, const db::Bot&)> wantsToSendForm;
  // Wall clock for the system message date and the stored turn's time.
  std::function<std::chrono::system_clock::time_point()> now;
  std::size_t maxBodyBytes = kMaxMessageBodyBytes;
  // Request shape: more messages, or a longer visitor message, is 413.
  std::size_t maxMessages = kDefaultMaxMessages;
  std::size_t maxMessageBytes = kDefaultMaxMessageBytes;
  // Turn budgets per client address and per bot; null: no limit.
  RateLimiter* clientLimiter = nullptr;
  RateLimiter* botLimiter = nullptr;
};

// The real dependencies, the request limits in force (handlers/settings.hpp)
// and the process-wide turn limiters.
ChatDeps DefaultChatDeps();

// The endpoint with explicit dependencies.
void ServeChatMessage(const ChatDeps& deps, http::ResponseWriter& w, const http::Request& r);

// The route handler: ServeChatMessage with DefaultChatDeps().
void HandleChatMessage(http::ResponseWriter& w, const http::Request& r);

}  // namespace handlers

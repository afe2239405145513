// handlers/chat.hpp: the chat message endpoint, /api/ai-chat/message.
//
// One POST is one visitor turn: the body is checked, the bot loaded and its
// origin policy applied, the tools for the turn worked out, the traffic
// source (first turn) and the visitor's message stored, and the conversation
// (system message, recent history, new message) handed to the generation
// driver, which answers on the same response as an event stream. Every
// failure before the hand-over is a plain-text HTTP error carrying the CORS
// headers already set.
//
// Thread-safe: each request runs on its own thread; shared state is only the
// bot cache, the database pool and the model client.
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
  std::vector<RequestMessage> messages;
  std::string referral;                   // accepted, not used
  std::optional<nlohmann::json> sourceInfo;  // an object when present and not null
};

// Largest body accepted; a larger one is answered 413 before decoding.
inline constexpr std::size_t kMaxMessageBodyBytes = 1 << 20;

// Strict decoding: a value of the wrong JSON type (a number for botId, a
// number inside a messages element, a string for sourceInfo) is an error;
// null reads as absent; unknown keys are ignored. Arrays and objects nested
// deeper than 64 levels are an error.
common::Result<MessageRequest> DecodeMessageRequest(std::string_view body);

// Decimal integer with an optional sign, in 64-bit range ("007" -> 7).
std::optional<std::int64_t> ParseBotID(std::string_view text);

// "qdrant_products", "qdrant_website", "qdrant_text", "qdrant_files", each
// when its knowledge base holds content, in that order.
std::vector<std::string> CoreToolNames(const db::BotToolAvailability& availability);

// The last ten request messages as "Role: content" lines joined by "\n"
// (the role with each word's first letter upper-cased).
std::string ContactIntentConversation(const std::vector<RequestMessage>& messages);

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
// stripped, then the visitor's message as "user".
std::vector<AIMessage> BuildConversation(const std::string& systemText,
                                         const std::vector<db::ChatMessage>& history,
                                         const std::string& visitorMessage);

// What the endpoint calls out to; the defaults are the real ones.
struct ChatDeps {
  // The generation driver (GenerateAIResponseStream).
  std::function<void(http::ResponseWriter&, const std::vector<AIMessage>&, const db::Bot&,
                     const std::string& chatID, std::int64_t botID,
                     const std::vector<std::string>& coreTools,
                     const std::vector<std::string>& optionalTools)>
      generate;
  // The contact-intent check (aiUserWantsToSendForm).
  std::function<bool(const std::string&, const db::Bot&)> wantsToSendForm;
  // Wall clock for the system message date and the stored turn's time.
  std::function<std::chrono::system_clock::time_point()> now;
  std::size_t maxBodyBytes = kMaxMessageBodyBytes;
};

ChatDeps DefaultChatDeps();

// The endpoint with explicit dependencies.
void ServeChatMessage(const ChatDeps& deps, http::ResponseWriter& w, const http::Request& r);

// The route handler: ServeChatMessage with DefaultChatDeps().
void HandleChatMessage(http::ResponseWriter& w, const http::Request& r);

}  // namespace handlers

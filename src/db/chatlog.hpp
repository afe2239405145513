// db/chatlog.hpp: the chat log (one row of aiChatBotLogs per turn) and the
// traffic source stored once per chat (aiChatBotLogsSources).
//
// Stateless functions on the shared pool db::DB(); safe to call from many
// threads. Errors are logged here and returned with the step phrase first
// ("error saving chat message: <database error>").
//
//   db::ChatMessage turn{.ChatID = chatID, .Role = "user", .Message = text,
//                        .Created = std::to_string(unixSeconds)};
//   if (auto st = db::SaveChatMessage(turn, bot.ID); !st) ...;   // turn.ID is set
//   auto history = db::GetRecentChatHistory(chatID, bot.ID, db::kRecentHistoryTurns,
//                                           maxChars);            // oldest first
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace db {

class Pool;

// What the columns hold: a chat id (VARCHAR(255), counted here in bytes, which
// never admits more characters than the column) and a source value (TEXT).
// A longer chat id is refused by the endpoints before anything is asked or
// stored; a longer source value is cut.
inline constexpr std::size_t kMaxChatIDBytes = 255;
inline constexpr std::size_t kMaxSourceValueBytes = 65535;

// One stored turn. `Created` is the decimal Unix seconds when saving, and
// "YYYY-MM-DD HH:MM" (database server's time zone) when read back. Read
// entries carry zero token counts and LowQ.
struct ChatMessage {
  std::int64_t ID = 0;
  std::string ChatID;
  std::string Role;  // "user" or "assistant"
  std::string Message;
  std::string Created;
  std::int64_t TotalTokens = 0;
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t LowQ = 0;
};

// JSON keys id, chatId, role, message, created, totalTokens, promptTokens,
// completionTokens, lowq; in that order with nlohmann::ordered_json.
template <class BasicJson>
void to_json(BasicJson& j, const ChatMessage& m) {
  j = BasicJson::object();
  j["id"] = m.ID;
  j["chatId"] = m.ChatID;
  j["role"] = m.Role;
  j["message"] = m.Message;
  j["created"] = m.Created;
  j["totalTokens"] = m.TotalTokens;
  j["promptTokens"] = m.PromptTokens;
  j["completionTokens"] = m.CompletionTokens;
  j["lowq"] = m.LowQ;
}
void from_json(const nlohmann::json& j, ChatMessage& m);

// How many stored turns a chat turn reads back (the nine before the new one,
// and the new one); the contact e-mail and the widget page read the same.
inline constexpr std::size_t kRecentHistoryTurns = 10;

// The newest `maxTurns` live turns of the chat, oldest first (turns stored in
// the same second in the order they were stored), each message cut to its
// first `maxMessageChars` characters: what a turn re-sends as history costs
// the same however long the chat or its old turns grew.
common::Result<std::vector<ChatMessage>> GetRecentChatHistory(const std::string& chatID,
                                                              std::int64_t botID,
                                                              std::size_t maxTurns,
                                                              std::size_t maxMessageChars);
// The same on a pool the caller was handed.
common::Result<std::vector<ChatMessage>> GetRecentChatHistoryIn(Pool& pool, const std::string& chatID,
                                                                std::int64_t botID,
                                                                std::size_t maxTurns,
                                                                std::size_t maxMessageChars);

// Stores the turn; on success msg.ID is the new row's id.
common::Status SaveChatMessage(ChatMessage& msg, std::int64_t botID);

// SaveChatMessage, tried again while it fails for want of the database (no
// connection, a lost one, the pool exhausted) and `bound` has not passed:
// waits of 100 ms, doubling, up to 2 s. Other errors are not tried again.
// A connection lost while the insert ran may have stored the row already;
// then the turn is stored twice rather than not at all.
common::Status SaveChatMessageWithin(ChatMessage& msg, std::int64_t botID, std::chrono::milliseconds bound);

// Whether the chat already has a live source row for this bot.
common::Result<bool> CheckChatSourceInfo(const std::string& chatID, std::int64_t botID);

// Stores the chat's source (keys source, medium, campaign, referer; a value
// that is not a JSON string reads as "direct"; each cut to
// kMaxSourceValueBytes on a character boundary). Serialised per chat and bot
// across processes: when a live row already exists (a concurrent first turn
// won), nothing is inserted and the call succeeds.
common::Status SaveChatSourceInfo(const std::string& chatID, std::int64_t botID,
                                  const nlohmann::json& sourceInfo);

// The value under key when it is a JSON string, else def.
std::string getStringValue(const nlohmann::json& m, std::string_view key, std::string_view def);

}  // namespace db

#include "db/chatlog.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/deployment.hpp"
#include "db/first_writes.hpp"
#include "db/named_lock.hpp"
#include "db/pool.hpp"
#include "logger/logger.hpp"
#include "logger/sanitize.hpp"

namespace db {

namespace {

// Wall-clock seconds since the Unix epoch, not the steady clock, because the value is stored and
// must keep its meaning across restarts.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A chat's rows from the newest end, each message cut in the database so a
// long old turn is not even transferred whole.
constexpr const char* kRecentHistoryQuery =
    "SELECT aiChatBotLogsId, chatId, role, SUBSTRING(message, 1, ?), "
    "FROM_UNIXTIME(created, '%Y-%m-%d %H:%i') "
    "FROM aiChatBotLogs WHERE chatId = ? AND chatBotId = ? AND deleted < 1 "
    "ORDER BY created DESC, aiChatBotLogsId DESC LIMIT ?";

// Built at the first call and then reused. The writer tag is joined into the text because it is a
// compile-time constant; values that vary go through the ten placeholders, in the order
// SaveChatMessage binds them. The last one fills the updated column.
const std::string& insertMessageSQL() {
  static const std::string sql =
      "INSERT INTO aiChatBotLogs (chatBotId, chatId, role, message, created, totalTokens, "
      "promptTokens, completionTokens, lowq, systemId, testMode, deleted, updated, chatSystemLang, "
      "createdBy, updatedBy, deletedBy) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'vorlin', 1, 0, ?, '" +
      std::string(common::kWriterTag) + "', -1, -1, -1)";
  return sql;
}

// Rows marked deleted do not count, so a chat whose source row was deleted can be given a new one.
constexpr const char* kCountSources =
    "SELECT COUNT(*) FROM aiChatBotLogsSources WHERE chatId = ? AND chatBotId = ? AND deleted < 1";

// The chat id comes before the bot id here, the reverse of insertMessageSQL, so the parameter
// lists are not interchangeable. The last two placeholders are created and updated.
const std::string& insertSourceSQL() {
  static const std::string sql =
      "INSERT INTO aiChatBotLogsSources (chatId, chatBotId, source, medium, campaign, referer, "
      "systemId, testMode, deleted, created, updated, createdBy, updatedBy, deletedBy, "
      "chatSystemLang) VALUES (?, ?, ?, ?, ?, ?, 'vorlin', 1, 0, ?, ?, -1, -1, -1, '" +
      std::string(common::kWriterTag) + "')";
  return sql;
}

// Lock names are this prefix plus MD5 of "<chatId>/<botId>".
constexpr const char* kSourceLockPrefix = "vc-src:";

// Fills the five selected fields; the token counts and LowQ are not in the history queries and
// keep their defaults.
common::Result<ChatMessage> scanMessage(const Row& row) {
  ChatMessage m;
  auto id = row.Int(0);
  if (!id) return std::unexpected(std::move(id.error()));
  m.ID = *id;
  // Listed in the order of columns 1 to 4, so entry i receives column i + 1. Reordering either
  // side would put texts in the wrong fields without an error.
  std::string* texts[] = {&m.ChatID, &m.Role, &m.Message, &m.Created};
  for (std::size_t i = 0; i < 4; ++i) {
    auto t = row.Text(i + 1);
    if (!t) return std::unexpected(std::move(t.error()));
    *texts[i] = std::move(*t);
  }
  return m;
}

constexpr unsigned int kDuplicateKey = 1062;

// The count and insert, on one connection under the chat's lock; with the
// unique key, the insert alone (a live row already there answers 1062).
common::Result<bool> insertSourceOnce(const std::string& chatID, std::int64_t botID,
                                      const std::string& source, const std::string& medium,
                                      const std::string& campaign, const std::string& referer,
                                      std::int64_t now) {
  if (CurrentFirstWritePath().sources) {
    auto done = RetryConflicts([&] {
      return DB().Exec(insertSourceSQL(),
                       {Param::Text(chatID), Param::Int(botID), Param::Text(source),
                        Param::Text(medium), Param::Text(campaign), Param::Text(referer),
                        Param::Int(now), Param::Int(now)});
    });
    if (!done && done.error().db_errno == kDuplicateKey) return false;  // a concurrent first turn stored it
    if (!done) return std::unexpected(std::move(done.error()));
    return true;
  }
  auto lease = DB().Acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto lock = NamedLock::Take(*lease, kSourceLockPrefix, chatID + "/" + std::to_string(botID));
  if (!lock) return std::unexpected(std::move(lock.error()));
  {
    auto rows = lease->Query(kCountSources, {Param::Text(chatID), Param::Int(botID)});
    if (!rows) return std::unexpected(std::move(rows.error()));
    Row row;
    auto more = rows->Next(row);
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) {
      auto n = row.Int(0);
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n > 0) return false;  // a concurrent first turn stored it
    }
  }
  auto done = lease->Exec(insertSourceSQL(),
                          {Param::Text(chatID), Param::Int(botID), Param::Text(source),
                           Param::Text(medium), Param::Text(campaign), Param::Text(referer),
                           Param::Int(now), Param::Int(now)});
  if (!done) return std::unexpected(std::move(done.error()));
  return true;
}

}  // namespace

void from_json(const nlohmann::json& j, ChatMessage& m) {
  // Clears the target first, so a reused message keeps no old values when fields are missing.
  // Anything but an object leaves it in this default state.
  m = ChatMessage{};
  if (!j.is_object()) return;
  auto num = [&](const char* k, std::int64_t& out) {
    // A value of another type is skipped rather than thrown on: "totalTokens": 12 is taken, while
    // "12" and 12.0 leave the default.
    if (auto it = j.find(k); it != j.end() && it->is_number_integer()) out = it->get<std::int64_t>();
  };
  auto str = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  num("id", m.ID);
  str("chatId", m.ChatID);
  str("role", m.Role);
  str("message", m.Message);
  str("created", m.Created);
  num("totalTokens", m.TotalTokens);
  num("promptTokens", m.PromptTokens);
  num("completionTokens", m.CompletionTokens);
  num("lowq", m.LowQ);
}

namespace {

// Reads every row of a history query, logging each.
common::Result<std::vector<ChatMessage>> readHistory(common::Result<Rows> rows,
                                                     const std::string& chatID,
                                                     std::int64_t botID) {
  // The query result is passed in unopened, so a failed query is logged and wrapped here in the
  // same way for both callers.
  if (!rows) {
    logger::Error("Error querying chat history: %v", rows.error());
    return common::Wrap("error fetching chat history", rows.error());
  }
  std::vector<ChatMessage> out;
  Row row;
  while (true) {
    auto more = rows->Next(row);
    if (!more) {
      logger::Error("Error iterating chat messages: %v", more.error());
      return common::Wrap("error reading chat messages", more.error());
    }
    // The end of the rows is a successful read holding false; a broken read was handled above, so
    // a cut-off history is not mistaken for a short one.
    if (!*more) break;
    auto msg = scanMessage(row);
    if (!msg) {
      logger::Error("Error scanning chat message: %v", msg.error());
      // One unreadable row fails the whole history, and the messages gathered so far are dropped.
      return common::Wrap("error reading chat message", msg.error());
    }
    logger::Debug("Found message - ID: %d, Role: %s, Created: %s", msg->ID,
                  logger::Sanitize(msg->Role), msg->Created);
    out.push_back(std::move(*msg));
  }
  logger::Debug("Retrieved %d messages for chat ID: %s, bot ID: %d", out.size(),
                logger::Sanitize(chatID), botID);
  return out;
}

}  // namespace

common::Result<std::vector<ChatMessage>> GetRecentChatHistory(const std::string& chatID,
                                                              std::int64_t botID,
                                                              std::size_t maxTurns,
                                                              std::size_t maxMessageChars) {
  return GetRecentChatHistoryIn(DB(), chatID, botID, maxTurns, maxMessageChars);
}

common::Result<std::vector<ChatMessage>> GetRecentChatHistoryIn(Pool& pool, const std::string& chatID,
                                                                std::int64_t botID,
                                                                std::size_t maxTurns,
                                                                std::size_t maxMessageChars) {
  logger::Debug("Fetching chat history for chat ID: %s, bot ID: %d", logger::Sanitize(chatID),
                botID);
  auto got = readHistory(
      pool.Query(kRecentHistoryQuery,
                 {Param::Int(static_cast<std::int64_t>(maxMessageChars)), Param::Text(chatID),
                  Param::Int(botID), Param::Int(static_cast<std::int64_t>(maxTurns))}),
      chatID, botID);
  if (got) std::reverse(got->begin(), got->end());
  return got;
}

common::Status SaveChatMessage(ChatMessage& msg, std::int64_t botID) {
  const std::int64_t now = unixNow();
  auto done = RetryConflicts([&] {
    return DB().Exec(insertMessageSQL(),
                     {Param::Int(botID), Param::Text(msg.ChatID), Param::Text(msg.Role),
                      Param::Text(msg.Message), Param::Text(msg.Created),
                      Param::Int(msg.TotalTokens), Param::Int(msg.PromptTokens),
                      Param::Int(msg.CompletionTokens), Param::Int(msg.LowQ), Param::Int(now)});
  });
  if (!done) {
    logger::Error("Error saving chat message: %v", done.error());
    return common::Wrap("error saving chat message", done.error());
  }
  if (done->insert_id == 0) {
    const common::Error e{common::Code::internal, "no generated id was returned"};
    logger::Error("Error getting last insert ID: %v", e);
    return common::Wrap("error getting message ID", e);
  }
  msg.ID = static_cast<std::int64_t>(done->insert_id);
  logger::Debug("Saved chat message with ID: %d for chat: %s", msg.ID, logger::Sanitize(msg.ChatID));
  return common::Ok();
}

common::Status SaveChatMessageWithin(ChatMessage& msg, std::int64_t botID, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + bound;
  std::chrono::milliseconds wait{100};
  for (int attempt = 1;; ++attempt) {
    auto st = SaveChatMessage(msg, botID);
    if (st) {
      if (attempt > 1) logger::Info("Saved chat message for chat %s on attempt %d", logger::Sanitize(msg.ChatID), attempt);
      return st;
    }
    const common::Code code = st.error().code;
    if (code != common::Code::unavailable && code != common::Code::deadline_exceeded) return st;
    if (Clock::now() + wait >= end) return st;
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, std::chrono::milliseconds(2000));
  }
}

// The answer can be out of date as soon as it is returned, which is why insertSourceOnce counts
// again under the lock.
common::Result<bool> CheckChatSourceInfo(const std::string& chatID, std::int64_t botID) {
  auto n = DB().QueryInt(kCountSources, {Param::Text(chatID), Param::Int(botID)});
  if (!n) {
    logger::Error("Error checking chat source info: %v", n.error());
    return common::Wrap("error checking chat source info", n.error());
  }
  return *n > 0;
}

// The default covers a non-object, a missing key and a value that is not a string. An empty string
// that is present is returned as it is.
std::string getStringValue(const nlohmann::json& m, std::string_view key, std::string_view def) {
  if (m.is_object()) {
    auto it = m.find(key);
    if (it != m.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(def);
}

common::Status SaveChatSourceInfo(const std::string& chatID, std::int64_t botID,
                                  const nlohmann::json& sourceInfo) {
  const std::int64_t now = unixNow();
  auto value = [&](std::string_view key) {
    std::string v = getStringValue(sourceInfo, key, "direct");
    if (v.size() > kMaxSourceValueBytes) {
      std::size_t cut = kMaxSourceValueBytes;
      while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
      v.resize(cut);
    }
    return v;
  };
  const std::string source = value("source");
  const std::string medium = value("medium");
  const std::string campaign = value("campaign");
  const std::string referer = value("referer");

  auto inserted = insertSourceOnce(chatID, botID, source, medium, campaign, referer, now);
  if (!inserted) {
    logger::Error("Error saving chat source info: %v", inserted.error());
    return common::Wrap("error saving chat source info", inserted.error());
  }
  if (*inserted) {
    logger::Debug("Saved source info for chat ID: %s, bot ID: %d", logger::Sanitize(chatID), botID);
  }
  return common::Ok();
}

}  // namespace db

#include "db/conversions.hpp"

#include <optional>

#include "db/first_writes.hpp"
#include "db/named_lock.hpp"
#include "db/pool.hpp"
#include "logger/logger.hpp"
#include "logger/sanitize.hpp"

namespace db {

namespace {

constexpr const char* kCountConversions =
    "SELECT COUNT(*) FROM aiChatBotConversions WHERE chatId = ?";
constexpr const char* kConversionLockPrefix = "vc-conv:";

// The index of the type in kConversionTypes.
std::optional<std::size_t> typeIndex(std::string_view type) {
  for (std::size_t i = 0; i < kConversionTypes.size(); ++i) {
    if (kConversionTypes[i] == type) return i;
  }
  return std::nullopt;
}

// The statements are built from the fixed list only, never from caller text.
struct ConversionStatements {
  std::array<std::string, kConversionTypes.size()> update;
  std::array<std::string, kConversionTypes.size()> insert;
  std::array<std::string, kConversionTypes.size()> upsert;  // needs the unique key on chatId
};

const ConversionStatements& conversionStatements() {
  static const ConversionStatements s = [] {
    ConversionStatements out;
    for (std::size_t i = 0; i < kConversionTypes.size(); ++i) {
      const std::string col(kConversionTypes[i]);
      out.update[i] = "UPDATE aiChatBotConversions SET " + col + " = " + col +
                      " + 1 WHERE chatId = ?";
      std::string values;
      for (std::size_t k = 0; k < kConversionTypes.size(); ++k) values += k == i ? ", 1" : ", 0";
      out.insert[i] =
          "INSERT INTO aiChatBotConversions (chatId, phone_number_clicks, "
          "whatsapp_number_clicks, email_address_clicks, booking_button_clicks, form_submit) "
          "VALUES (?" + values + ")";
      out.upsert[i] = out.insert[i] + " ON DUPLICATE KEY UPDATE " + col + " = " + col + " + 1";
    }
    return out;
  }();
  return s;
}

// COUNT(*) yields a row even for a chat with no records, so that case returns the value 0; the
// not-found error means the result itself held no row.
common::Result<std::int64_t> countOn(Lease& lease, const std::string& chatID) {
  auto rows = lease.Query(kCountConversions, {Param::Text(chatID)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  Row row;
  auto more = rows->Next(row);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return common::NotFound("sql: no rows in result set");
  return row.Int(0);
}

common::Status updateExisting(Lease& lease, const std::string& chatID, std::size_t type) {
  const std::string_view name = kConversionTypes[type];
  logger::Info("🔄 Updating EXISTING conversion record for chatID: %s, type: %s",
               logger::SanitizeField(chatID), name);
  auto done = lease.Exec(conversionStatements().update[type], {Param::Text(chatID)});
  if (!done) {
    logger::Error("❌ Error updating conversion record: %v", done.error());
    return common::Wrap("error updating conversion record", done.error());
  }
  logger::Info("✅ Successfully incremented %s for chatID: %s", name, logger::SanitizeField(chatID));
  return common::Ok();
}

common::Status createNew(Lease& lease, const std::string& chatID, std::size_t type) {
  const std::string_view name = kConversionTypes[type];
  logger::Info("🆕 Creating NEW conversion record for chatID: %s, type: %s",
               logger::SanitizeField(chatID), name);
  auto done = lease.Exec(conversionStatements().insert[type], {Param::Text(chatID)});
  if (!done) {
    logger::Error("❌ Error creating conversion record: %v", done.error());
    return common::Wrap("error creating conversion record", done.error());
  }
  logger::Info("✅ Successfully created new conversion record for chatID: %s, type: %s",
               logger::SanitizeField(chatID), name);
  return common::Ok();
}

// One statement: creates the row or counts on it. The server reports 1
// affected row for an insert and 2 for an update.
common::Status upsert(Pool& pool, const std::string& chatID, std::size_t type) {
  const std::string_view name = kConversionTypes[type];
  auto done = RetryConflicts([&] { return pool.Exec(conversionStatements().upsert[type], {Param::Text(chatID)}); });
  if (!done) {
    logger::Error("❌ Error creating conversion record: %v", done.error());
    return common::Wrap("error creating conversion record", done.error());
  }
  if (done->affected_rows == 1) {
    logger::Info("🆕 Creating NEW conversion record for chatID: %s, type: %s",
                 logger::Sanitize(chatID), name);
    logger::Info("✅ Successfully created new conversion record for chatID: %s, type: %s",
                 logger::Sanitize(chatID), name);
  } else {
    logger::Info("🔄 Updating EXISTING conversion record for chatID: %s, type: %s",
                 logger::Sanitize(chatID), name);
    logger::Info("✅ Successfully incremented %s for chatID: %s", name, logger::Sanitize(chatID));
  }
  return common::Ok();
}

common::Status checkFailed(const common::Error& e) {
  logger::Error("Error checking conversion record: %v", e);
  return common::Wrap("error checking conversion record", e);
}

// debugLine is formatted with the SQL, the bot id and the count, errorLine with the bot id and the
// error, so their placeholders must keep that order. flag points at the member that the count
// decides.
struct AvailabilityStep {
  const char* sql;
  const char* debugLine;
  const char* errorLine;
  const char* errorText;
  bool BotToolAvailability::*flag;
};

// Order matters on failure: the loop stops at the first failing query and leaves the flags of
// later entries false. The files query has one more condition, so an undeleted file counts only
// when addedToQdrant is 2.
constexpr AvailabilityStep kAvailabilitySteps[] = {
    {"SELECT COUNT(*) FROM aiChatBotProductFeedProducts WHERE botId = ? AND deleted < 1",
     "[ToolAvail] Products query: %s | botID=%d | count=%d",
     "Error checking product feed for bot %d: %v", "error checking product feed",
     &BotToolAvailability::HasProductFeed},
    {"SELECT COUNT(*) FROM aiChatBotTexts WHERE botId = ? AND deleted < 1",
     "[ToolAvail] Texts query: %s | botID=%d | count=%d", "Error checking texts for bot %d: %v",
     "error checking texts", &BotToolAvailability::HasTexts},
    {"SELECT COUNT(*) FROM aiChatBotWebsites WHERE botId = ? AND deleted < 1",
     "[ToolAvail] Websites query: %s | botID=%d | count=%d",
     "Error checking websites for bot %d: %v", "error checking websites",
     &BotToolAvailability::HasWebsites},
    {"SELECT COUNT(*) FROM aiChatBotFiles WHERE botId = ? AND deleted < 1 AND addedToQdrant = 2",
     "[ToolAvail] Files query: %s | botID=%d | count=%d", "Error checking files for bot %d: %v",
     "error checking files", &BotToolAvailability::HasFiles},
};

}  // namespace

bool IsConversionType(std::string_view type) { return typeIndex(type).has_value(); }

common::Status IncrementConversion(const std::string& chatID, const std::string& conversionType) {
  return IncrementConversionIn(DB(), chatID, conversionType);
}

common::Status IncrementConversionIn(Pool& pool, const std::string& chatID, const std::string& conversionType) {
  const auto type = typeIndex(conversionType);
  if (!type) {
    logger::Error("Invalid conversion type: %s", logger::SanitizeField(conversionType));
    return common::InvalidArgument("invalid conversion type: " + logger::SanitizeField(conversionType));
  }

  if (CurrentFirstWritePath().conversions) return upsert(pool, chatID, *type);

  auto lease = pool.Acquire();
  if (!lease) return checkFailed(lease.error());
  auto count = countOn(*lease, chatID);
  if (!count) return checkFailed(count.error());
  // Existing rows are only ever incremented, so this needs no lock.
  if (*count > 0) return updateExisting(*lease, chatID, *type);

  // First event of the chat: decide again under the chat's lock, so that two
  // first events make one row with both counted.
  auto lock = NamedLock::Take(*lease, kConversionLockPrefix, chatID);
  if (!lock) return checkFailed(lock.error());
  count = countOn(*lease, chatID);
  if (!count) return checkFailed(count.error());
  if (*count > 0) return updateExisting(*lease, chatID, *type);
  return createNew(*lease, chatID, *type);
}

ToolAvailabilityResult GetBotToolAvailability(std::int64_t botID) {
  ToolAvailabilityResult out;
  for (const AvailabilityStep& step : kAvailabilitySteps) {
    auto n = DB().QueryInt(step.sql, {Param::Int(botID)});
    logger::Debug(step.debugLine, step.sql, botID, n ? *n : 0);
    if (!n) {
      logger::Error(step.errorLine, botID, n.error());
      out.error = common::Wrap(step.errorText, n.error()).error();
      return out;
    }
    out.flags.*step.flag = *n > 0;
  }
  logger::Debug("Bot %d tool availability: ProductFeed=%v, Texts=%v, Websites=%v, Files=%v", botID,
                out.flags.HasProductFeed, out.flags.HasTexts, out.flags.HasWebsites,
                out.flags.HasFiles);
  return out;
}

std::string FormatValue(const BotToolAvailability& a, bool with_field_names) {
  if (with_field_names) {
    return logger::Sprintf("{HasProductFeed:%v HasTexts:%v HasWebsites:%v HasFiles:%v}",
                           a.HasProductFeed, a.HasTexts, a.HasWebsites, a.HasFiles);
  }
  return logger::Sprintf("{%v %v %v %v}", a.HasProductFeed, a.HasTexts, a.HasWebsites, a.HasFiles);
}

}  // namespace db

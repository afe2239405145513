#include "db/contact_mails.hpp"

#include "db/named_lock.hpp"
#include "db/pool.hpp"

namespace db {
namespace {

constexpr const char* kCountRecent =
    "SELECT COUNT(*) FROM aiChatBotContactMails WHERE chatId = ? AND chatBotId = ? "
    "AND created > UNIX_TIMESTAMP() - ?";
constexpr const char* kInsert =
    "INSERT INTO aiChatBotContactMails (chatBotId, chatId, created) VALUES (?, ?, UNIX_TIMESTAMP())";
constexpr const char* kDelete = "DELETE FROM aiChatBotContactMails WHERE aiChatBotContactMailsId = ?";
constexpr const char* kLockPrefix = "vc-mail:";

}  // namespace

common::Result<std::int64_t> CountRecentContactMails(Pool& pool, const std::string& chatID,
                                                     std::int64_t botID) {
  auto n = pool.QueryInt(kCountRecent, {Param::Text(chatID), Param::Int(botID),
                                        Param::Int(kContactMailWindowSeconds)});
  if (!n) return common::Wrap("error counting contact mails", n.error());
  return *n;
}

common::Result<std::optional<std::int64_t>> ReserveContactMail(Pool& pool, const std::string& chatID,
                                                               std::int64_t botID, std::int64_t limit) {
  auto lease = pool.Acquire();
  if (!lease) return common::Wrap("error reserving a contact mail", lease.error());
  auto lock = NamedLock::Take(*lease, kLockPrefix, chatID + "\n" + std::to_string(botID));
  if (!lock) return common::Wrap("error reserving a contact mail", lock.error());

  std::int64_t count = 0;
  {  // the rows hold the connection until they go
    auto rows = lease->Query(kCountRecent, {Param::Text(chatID), Param::Int(botID),
                                            Param::Int(kContactMailWindowSeconds)});
    if (!rows) return common::Wrap("error counting contact mails", rows.error());
    Row row;
    auto more = rows->Next(row);
    if (!more) return common::Wrap("error counting contact mails", more.error());
    if (*more) {
      auto n = row.Int(0);
      if (!n) return common::Wrap("error counting contact mails", n.error());
      count = *n;
    }
  }
  if (count >= limit) return std::optional<std::int64_t>();

  auto done = lease->Exec(kInsert, {Param::Int(botID), Param::Text(chatID)});
  if (!done) return common::Wrap("error reserving a contact mail", done.error());
  return std::optional<std::int64_t>(static_cast<std::int64_t>(done->insert_id));
}

common::Status ReleaseContactMail(Pool& pool, std::int64_t id) {
  auto done = pool.Exec(kDelete, {Param::Int(id)});
  if (!done) return common::Wrap("error releasing a contact mail", done.error());
  return common::Ok();
}

}  // namespace db

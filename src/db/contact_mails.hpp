// db/contact_mails.hpp: the contact e-mails sent for each chat
// (aiChatBotContactMails, one row per mail), so that a chat's mails of the
// last hour can be counted by every instance of the service.
//
// Stateless functions on the pool the caller hands in; safe from many
// threads and processes: a reservation is decided under the chat's named
// lock, so two turns of one chat cannot both take the last free place.
//
//   auto slot = db::ReserveContactMail(pool, chatID, bot.ID, 3);
//   if (slot && !*slot) ...;                    // 3 already sent this hour
//   ... send ...; if it failed: db::ReleaseContactMail(pool, **slot);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace db {

class Pool;

// The window the count covers, on the database server's clock.
inline constexpr std::int64_t kContactMailWindowSeconds = 3600;

// The chat's mails of the last hour.
common::Result<std::int64_t> CountRecentContactMails(Pool& pool, const std::string& chatID,
                                                     std::int64_t botID);

// Takes a place for one more mail when fewer than `limit` were sent within
// the hour: the new row's id, or nullopt when the chat has none left.
common::Result<std::optional<std::int64_t>> ReserveContactMail(Pool& pool, const std::string& chatID,
                                                               std::int64_t botID, std::int64_t limit);

// Gives back a place whose mail was not sent.
common::Status ReleaseContactMail(Pool& pool, std::int64_t id);

}  // namespace db

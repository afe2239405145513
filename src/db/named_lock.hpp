// db/named_lock.hpp: a server-side named lock (GET_LOCK) held on one leased
// connection, for serialising the first write of a chat across threads and
// service processes. Released on destruction; if the release cannot be
// confirmed the connection is discarded, which releases it on the server.
//
//   auto lease = db::DB().Acquire();
//   auto lock = db::NamedLock::Take(*lease, "vc-conv", chatID);
//   if (!lock) ...;
//   // count and insert on *lease
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "db/pool.hpp"

namespace db {

class NamedLock {
 public:
  // Waits up to kWaitSeconds for the lock named prefix + MD5(key).
  static common::Result<NamedLock> Take(Lease& lease, std::string_view prefix, std::string_view key);

  NamedLock(NamedLock&& o) noexcept;
  NamedLock& operator=(NamedLock&&) = delete;
  NamedLock(const NamedLock&) = delete;
  ~NamedLock();

  static constexpr int kWaitSeconds = 10;

 private:
  NamedLock(Lease* lease, std::string prefix, std::string key)
      : lease_(lease), prefix_(std::move(prefix)), key_(std::move(key)) {}
  Lease* lease_;
  std::string prefix_;
  std::string key_;
};

}  // namespace db

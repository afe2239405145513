/*
 * Takes a MySQL named lock on a leased connection and releases it in the destructor; the server
 * ties the lock to the session, so the lease must outlive the NamedLock and stay on that
 * connection.
 */
#include "db/named_lock.hpp"

#include <utility>

namespace db {

namespace {
constexpr const char* kGetLock = "SELECT GET_LOCK(CONCAT(?, MD5(?)), ?)";
constexpr const char* kReleaseLock = "SELECT RELEASE_LOCK(CONCAT(?, MD5(?)))";
}  // namespace

common::Result<NamedLock> NamedLock::Take(Lease& lease, std::string_view prefix,
                                          std::string_view key) {
  auto rows = lease.Query(kGetLock, {Param::Text(prefix), Param::Text(key), Param::Int(kWaitSeconds)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  Row row;
  auto more = rows->Next(row);
  if (!more) return std::unexpected(std::move(more.error()));
  // GET_LOCK answers 1 when granted, 0 on timeout and NULL on an error; the last two both end
  // here.
  if (!*more || row.IsNull(0) || *row.Cell(0) != "1") {
    return common::Unavailable("timed out waiting for the lock of this chat");
  }
  return NamedLock(&lease, std::string(prefix), std::string(key));
}

// Clearing the source's lease pointer makes its destructor do nothing, so the lock is released
// once, by the new owner.
NamedLock::NamedLock(NamedLock&& o) noexcept
    : lease_(std::exchange(o.lease_, nullptr)), prefix_(std::move(o.prefix_)), key_(std::move(o.key_)) {}

NamedLock::~NamedLock() {
  if (!lease_) return;
  bool released = false;
  if (auto rows = lease_->Query(kReleaseLock, {Param::Text(prefix_), Param::Text(key_)})) {
    Row row;
    auto more = rows->Next(row);
    released = more && *more && !row.IsNull(0) && *row.Cell(0) == "1";
  }
  // Closing the connection is the sure way to let go of the lock.
  if (!released) lease_->MarkBroken();
}

}  // namespace db

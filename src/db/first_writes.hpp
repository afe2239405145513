// db/first_writes.hpp: how the first write of a chat (its traffic-source row,
// its conversion counters) is kept to one row, and what makes a database
// node fit to serve.
//
// With the unique keys of migrations/0003-unique-first-writes.sql the
// database itself keeps one row per chat: the conversion count is one
// INSERT ... ON DUPLICATE KEY UPDATE, the source row one INSERT whose
// duplicate-key answer means "already stored". That holds across every
// writer, Galera nodes included. Without the keys the older path stays: a
// count and an insert under a GET_LOCK, which serialises writers of one
// server only (a Galera node holds a named lock for its own clients).
//
// The path is chosen once, at start-up (InitDB), from the keys the schema
// has; tests set it with UseFirstWritePath.
//
//   db::InitDB(settings);                      // picks the path, may refuse to start
//   if (db::CurrentFirstWritePath().conversions) ...;
//   auto st = db::RetryConflicts([&] { return pool.Exec(sql, params); });
#pragma once

#include <chrono>
#include <string>

#include "common/error.hpp"
#include "db/pool.hpp"

namespace db {

// The statement start-up reads: a table, not just a ping.
inline constexpr const char* kStartupRead = "SELECT 1 FROM aiChatBots LIMIT 1";

// One text column, "ON" unless the server is a Galera node whose
// wsrep_ready is not ON (servers without wsrep are always "ON").
inline constexpr const char* kClusterReady =
    "SELECT IF(COALESCE((SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_VARIABLES "
    "WHERE VARIABLE_NAME = 'WSREP_ON'), 'OFF') = 'ON', "
    "COALESCE((SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
    "WHERE VARIABLE_NAME = 'WSREP_READY'), 'OFF'), 'ON')";

// Which unique keys the schema has.
struct FirstWritePath {
  bool conversions = false;  // aiChatBotConversions(chatId)
  bool sources = false;      // one live aiChatBotLogsSources row per (chatId, chatBotId)
  bool operator==(const FirstWritePath&) const = default;
};

// Reads the unique keys of the two tables in the pool's database.
common::Result<FirstWritePath> DetectFirstWritePath(Pool& pool);
// Whether the server is a Galera node (@@wsrep_on = 1); a server without
// the variable is not one.
common::Result<bool> IsClusterNode(Pool& pool);

// What start-up does with what it found.
enum class StartupVerdict { keyed, locks, locks_on_cluster_allowed, refuse };
StartupVerdict DecideStartup(const FirstWritePath& keys, bool cluster, bool allow_unsafe_cluster);

// Detects, decides, logs once and sets the path; ends the process through
// logger::Fatal on `refuse` or when the schema cannot be read.
void ChooseFirstWritePath(Pool& pool, bool allow_unsafe_cluster);

void UseFirstWritePath(FirstWritePath path);
FirstWritePath CurrentFirstWritePath();

// Server errors after which repeating the whole statement is safe: the
// server rolled it back (1213 deadlock or cluster certification failure,
// 1205 lock wait timeout).
bool IsConflict(const common::Error& e);

// Runs `op` (a single autocommit statement returning a Result or Status)
// again after a conflict, up to kConflictAttempts in all, with a short
// jittered pause; any other outcome returns at once.
inline constexpr int kConflictAttempts = 8;
void ConflictPause(int attempt);  // attempt 1, 2, ...: ~5, 10, 20, 40, 80 ms, jittered
template <class Op>
auto RetryConflicts(Op&& op) -> decltype(op()) {
  for (int attempt = 1;; ++attempt) {
    auto got = op();
    if (got || attempt >= kConflictAttempts || !IsConflict(got.error())) return got;
    ConflictPause(attempt);
  }
}

// Readiness of the server behind the pool within `limit`: it answers, a
// table read answers, and on a Galera node wsrep_ready is ON. Runs on the
// pool's ping connection (Pool::Probe).
common::Status CheckReady(Pool& pool, std::chrono::milliseconds limit);

}  // namespace db

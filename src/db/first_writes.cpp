#include "db/first_writes.hpp"

#include <atomic>
#include <random>
#include <thread>

#include "logger/logger.hpp"

namespace db {

namespace {

constexpr const char* kUniqueKeys =
    "SELECT INDEX_NAME, GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX SEPARATOR ',') "
    "FROM information_schema.STATISTICS "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND NON_UNIQUE = 0 GROUP BY INDEX_NAME";

// Servers built without wsrep have no such variable: no row, not a cluster.
constexpr const char* kWsrepOn =
    "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_VARIABLES WHERE VARIABLE_NAME = 'WSREP_ON'";

std::atomic<bool> g_conversions{false};
std::atomic<bool> g_sources{false};

// Whether the table has a unique key on exactly these columns, in order.
common::Result<bool> HasUniqueKey(Pool& pool, std::string_view table, std::string_view columns) {
  auto rows = pool.Query(kUniqueKeys, {Param::Text(table)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  Row row;
  while (true) {
    auto more = rows->Next(row);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return false;
    if (row.OptionalText(1) == std::optional<std::string>(columns)) return true;
  }
}

}  // namespace

common::Result<FirstWritePath> DetectFirstWritePath(Pool& pool) {
  FirstWritePath p;
  auto conv = HasUniqueKey(pool, "aiChatBotConversions", "chatId");
  if (!conv) return std::unexpected(std::move(conv.error()));
  // liveSource is NULL on soft-deleted rows, which a unique key does not
  // compare: one live row per chat and bot, any number of deleted ones.
  auto src = HasUniqueKey(pool, "aiChatBotLogsSources", "chatId,chatBotId,liveSource");
  if (!src) return std::unexpected(std::move(src.error()));
  p.conversions = *conv;
  p.sources = *src;
  return p;
}

common::Result<bool> IsClusterNode(Pool& pool) {
  auto v = pool.QueryOptionalText(kWsrepOn);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->has_value() && (**v == "ON" || **v == "1");
}

StartupVerdict DecideStartup(const FirstWritePath& keys, bool cluster, bool allow_unsafe_cluster) {
  if (keys.conversions && keys.sources) return StartupVerdict::keyed;
  if (!cluster) return StartupVerdict::locks;
  return allow_unsafe_cluster ? StartupVerdict::locks_on_cluster_allowed : StartupVerdict::refuse;
}

void ChooseFirstWritePath(Pool& pool, bool allow_unsafe_cluster) {
  auto keys = DetectFirstWritePath(pool);
  if (!keys) logger::Fatal("Error reading the schema's unique keys: %v", keys.error());
  auto cluster = IsClusterNode(pool);
  if (!cluster) logger::Fatal("Error reading the server's cluster setting: %v", cluster.error());
  switch (DecideStartup(*keys, *cluster, allow_unsafe_cluster)) {
    case StartupVerdict::keyed:
      break;
    case StartupVerdict::locks:
    case StartupVerdict::locks_on_cluster_allowed:
      logger::Error(
          "First writes of a chat use named locks (unique keys missing: conversions %v, sources "
          "%v; see migrations/0003-unique-first-writes.sql): not safe on a Galera cluster",
          keys->conversions, keys->sources);
      break;
    case StartupVerdict::refuse:
      logger::Fatal(
          "Refusing to start on a Galera node without the unique keys of "
          "migrations/0003-unique-first-writes.sql (DB_ALLOW_UNSAFE_CLUSTER=1 starts anyway)");
  }
  UseFirstWritePath(*keys);
}

void UseFirstWritePath(FirstWritePath path) {
  g_conversions = path.conversions;
  g_sources = path.sources;
}

FirstWritePath CurrentFirstWritePath() { return FirstWritePath{g_conversions.load(), g_sources.load()}; }

bool IsConflict(const common::Error& e) { return e.db_errno == 1213 || e.db_errno == 1205; }

void ConflictPause(int attempt) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  const int base_ms = 5 << std::min(attempt - 1, 4);
  std::uniform_int_distribution<int> jitter(base_ms / 2, base_ms + base_ms / 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(jitter(rng)));
}

common::Status CheckReady(Pool& pool, std::chrono::milliseconds limit) {
  constexpr std::string_view kQueries[] = {kClusterReady, kStartupRead};
  auto got = pool.Probe(limit, kQueries);
  if (!got) return std::unexpected(std::move(got.error()));
  if ((*got)[0] != std::optional<std::string>("ON")) {
    return common::Unavailable("the database node is not ready for queries (wsrep_ready is not ON)");
  }
  return common::Ok();
}

}  // namespace db

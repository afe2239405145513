// db/pool.hpp: the bounded MariaDB connection pool and the small statement
// API every database read and write goes through.
//
// Every statement is a server-side prepared statement; every value travels as
// a bound parameter (Param), never in the SQL text. Text is utf8mb4.
//
// Thread-safety: Pool is safe for concurrent use. It opens at most
// max_open_conns connections; a caller that finds none free waits until one
// is given back, for at most acquire_timeout (then it fails with
// deadline_exceeded and the exhaustion is counted in the metrics). A Lease is one borrowed connection for one thread; it goes
// back to the pool when the Lease is destroyed. A connection that died (server
// restart, network) is discarded instead of given back, and idle connections
// are checked before reuse, so after a restart only the statements that were
// in flight fail.
//
// DB_HOST may list several servers (the nodes of one Galera cluster): the
// pool uses one at a time, the first that answers and is ready, and when a
// connection to it fails (or a new one finds it unready) every connection
// moves to the next, so one process never writes through two nodes at once.
//
//   db::Pool& pool = db::DB();
//   auto done = pool.Exec("UPDATE t SET n = n + 1 WHERE chatId = ?",
//                         {db::Param::Text(chatID)});
//   if (!done) return common::Wrap("error updating", done.error());
//   auto rows = pool.Query("SELECT id, name FROM t WHERE botId = ?", {db::Param::Int(7)});
//   if (!rows) ...;
//   db::Row row;
//   while (true) {
//     auto more = rows->Next(row);      // false at the end, an error when reading fails
//     if (!more) ...; if (!*more) break;
//     auto name = row.Text(1);          // NULL -> error
//   }
//
// A Lease runs several statements on one connection (needed for the named
// locks that serialise first writes of a chat):
//   auto lease = pool.Acquire();   if (!lease) ...;
//   lease->Exec(...); lease->Query(...);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace db {

// Connection settings. `port` is decimal text as found in DB_PORT; empty
// means the client's default (3306).
struct Settings {
  std::string user;
  std::string password;
  std::string host;
  std::string port;
  std::string name;
  int max_open_conns = 64;
  // How long a caller waits for a free connection when all are lent out.
  std::chrono::milliseconds acquire_timeout{5000};
  // DB_ALLOW_UNSAFE_CLUSTER=1: start on a Galera node although the unique
  // keys for first writes are missing (the named-lock path is then unsafe).
  bool allow_unsafe_cluster = false;
  // Bots kept in the bot cache (db/bot.hpp), put in force by InitDB.
  std::size_t botCacheMaxEntries = 10000;

  // "user:password@tcp(host:port)/name"; carries the password, never log it.
  std::string Address() const;
};

// One bound statement parameter.
class Param {
 public:
  static Param Text(std::string_view v) { return Param(std::string(v)); }
  static Param Int(std::int64_t v) { return Param(v); }
  static Param Null() { return Param(std::monostate{}); }

  const std::variant<std::monostate, std::int64_t, std::string>& value() const { return v_; }

 private:
  explicit Param(std::variant<std::monostate, std::int64_t, std::string> v) : v_(std::move(v)) {}
  std::variant<std::monostate, std::int64_t, std::string> v_;
};

using Params = std::span<const Param>;

// What an INSERT/UPDATE/DELETE did.
struct ExecResult {
  std::uint64_t affected_rows = 0;
  std::uint64_t insert_id = 0;  // the generated id of the first inserted row, 0 if none
};

// One result row: every column as nullable text (numbers in decimal). The
// typed readers fail with a client-style conversion error naming the column.
class Row {
 public:
  std::size_t size() const { return cells_.size(); }
  bool IsNull(std::size_t i) const { return !cells_.at(i).has_value(); }
  const std::optional<std::string>& Cell(std::size_t i) const { return cells_.at(i); }
  const std::string& ColumnName(std::size_t i) const;

  // The text; NULL is an error.
  common::Result<std::string> Text(std::size_t i) const;
  // The text, or nothing for NULL.
  std::optional<std::string> OptionalText(std::size_t i) const { return cells_.at(i); }
  // A signed 64-bit integer; NULL or anything else is an error.
  common::Result<std::int64_t> Int(std::size_t i) const;
  // A flag stored as 0 or 1; NULL or any other value is an error.
  common::Result<bool> Flag(std::size_t i) const;

 private:
  friend class Rows;
  std::vector<std::optional<std::string>> cells_;
  std::shared_ptr<const std::vector<std::string>> names_;
};

class Pool;
struct Conn;

// One server of DB_HOST's list.
struct Node {
  std::string host;
  unsigned int port = 0;  // 0: the client's default
  bool operator==(const Node&) const = default;
};

// DB_HOST as a list of nodes: one host as given, on `port`; or a comma list
// whose entries may carry their own port ("10.0.0.1:3307", "[::1]:3307").
common::Result<std::vector<Node>> ParseNodes(std::string_view hosts, std::string_view port);

// A borrowed connection. Move-only; gives the connection back (or discards it
// when it broke) on destruction.
class Lease {
 public:
  Lease() noexcept;
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  common::Result<ExecResult> Exec(std::string_view sql, Params params = {});
  common::Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Param> params) {
    return Exec(sql, Params(params.begin(), params.size()));
  }
  // The rows keep this connection busy until they are destroyed; the Lease
  // must outlive them and run nothing else meanwhile.
  common::Result<class Rows> Query(std::string_view sql, Params params = {});
  common::Result<class Rows> Query(std::string_view sql, std::initializer_list<Param> params);
  // One exchange with the server.
  common::Status Ping();

  // Marks the connection as unusable: it is closed instead of given back.
  void MarkBroken();

 private:
  friend class Pool;
  friend class Rows;
  Lease(Pool* pool, std::unique_ptr<Conn> conn);
  void Release();
  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

// A read result set, fully fetched into client memory when the query ran.
// Holds its statement until destroyed; when it owns its Lease (rows from
// Pool::Query) the connection goes back with it.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Fills `row` with the next row and returns true; false after the last one;
  // an error when the row cannot be read.
  common::Result<bool> Next(Row& row);
  const std::vector<std::string>& ColumnNames() const { return *names_; }

 private:
  friend class Lease;
  friend class Pool;
  Rows() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::unique_ptr<Lease> owned_lease_;  // set for rows from Pool::Query
};

class Pool {
 public:
  // Checks the settings and makes an empty pool; connects lazily. Fails with
  // a message fit for "Error opening database: %v" when the address cannot
  // be used.
  static common::Result<std::unique_ptr<Pool>> Open(const Settings& settings);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits for a free connection (opening one while below the bound). Fails
  // when a new connection cannot be opened (unavailable), or with
  // deadline_exceeded "database pool exhausted: ..." when none came free
  // within acquire_timeout.
  common::Result<Lease> Acquire();

  // One statement on a connection borrowed for just that statement.
  common::Result<ExecResult> Exec(std::string_view sql, Params params = {});
  common::Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Param> params) {
    return Exec(sql, Params(params.begin(), params.size()));
  }
  // The rows hold the borrowed connection until they are destroyed.
  common::Result<Rows> Query(std::string_view sql, Params params = {});
  common::Result<Rows> Query(std::string_view sql, std::initializer_list<Param> params) {
    return Query(sql, Params(params.begin(), params.size()));
  }
  // First column of the first row: nothing when there is no row or it is NULL.
  common::Result<std::optional<std::string>> QueryOptionalText(std::string_view sql,
                                                               Params params = {});
  common::Result<std::optional<std::string>> QueryOptionalText(
      std::string_view sql, std::initializer_list<Param> params) {
    return QueryOptionalText(sql, Params(params.begin(), params.size()));
  }
  // First column of the first row as an integer (a COUNT(*)); no row or NULL is an error.
  common::Result<std::int64_t> QueryInt(std::string_view sql, Params params = {});
  common::Result<std::int64_t> QueryInt(std::string_view sql,
                                        std::initializer_list<Param> params) {
    return QueryInt(sql, Params(params.begin(), params.size()));
  }
  // One exchange with the server on a pooled connection.
  common::Status Ping();
  // A ping that answers within `limit` (for readiness checks): it runs on a
  // connection of its own, outside the bound and never waiting for a free
  // one, with connect, read and write limits of `limit` rounded up to whole
  // seconds, and fails with deadline_exceeded when the answer came later
  // than `limit`. Concurrent calls share that connection: one that cannot
  // have it within `limit` fails too.
  common::Status Ping(std::chrono::milliseconds limit);
  // The same ping, then each of `queries` on that connection (plain text,
  // no parameters): the first column of each one's first row, in order
  // (nothing for no row or NULL). The first failing query fails the call
  // and drops the connection.
  common::Result<std::vector<std::optional<std::string>>> Probe(
      std::chrono::milliseconds limit, std::span<const std::string_view> queries);

  struct Stats {
    int open = 0;     // idle + leased + connecting
    int in_use = 0;   // leased or connecting
    int waiting = 0;  // callers waiting in Acquire
  };
  Stats CurrentStats() const;

  const Settings& settings() const { return settings_; }
  // "host:port" of the node every connection of the pool goes to.
  std::string CurrentNode() const;
  // Connections open right now (idle and leased), for tests and metrics.
  int OpenConnections() const;

 private:
  friend class Lease;
  explicit Pool(Settings settings);
  // io_timeout_seconds > 0: connect, read and write limits of that many
  // seconds (the readiness ping); 0: the pool's connect limit, no others.
  // With several nodes, a connection to the node in use that is also ready
  // (a table read, wsrep_ready); when it is not, the pool moves on.
  common::Result<std::unique_ptr<Conn>> Connect(unsigned int io_timeout_seconds = 0);
  common::Result<std::unique_ptr<Conn>> ConnectTo(const Node& node, unsigned int io_timeout_seconds);
  void GiveBack(std::unique_ptr<Conn> conn, bool broken);
  // The node of that generation failed: the next one becomes the node in use
  // and connections of older generations are closed as they come back.
  void NodeFailed(std::uint64_t generation);
  void MoveOnLocked(std::uint64_t generation, std::string_view why);
  std::uint64_t CurrentGeneration() const;

  const Settings settings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  int open_ = 0;                             // guarded by mu_; idle + leased + connecting
  int waiting_ = 0;                          // guarded by mu_
  std::vector<Node> nodes_;                  // set by Open, then constant
  std::size_t node_ = 0;                     // guarded by mu_: the node in use
  std::uint64_t generation_ = 0;             // guarded by mu_: bumped at every move

  std::mutex probe_mu_;
  std::unique_ptr<Conn> probe_;  // guarded by probe_mu_: the readiness ping's connection
};

// Opens the process-wide pool, pings it, reads a table and picks the first-
// write path (db/first_writes.hpp). Ends the process through logger::Fatal
// when the address is unusable, the server or the table read does not
// answer, or the node is a Galera one without the unique keys (unless
// allow_unsafe_cluster). Call once at start-up (app::LoadSettings reads the
// settings).
void InitDB(const Settings& settings);

// The process-wide pool opened by InitDB. Calling it before InitDB is a
// programming error and ends the process.
Pool& DB();

}  // namespace db

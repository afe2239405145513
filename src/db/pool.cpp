#include "db/pool.hpp"

#include <poll.h>

#include <mysql.h>
#include <errmsg.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "db/first_writes.hpp"
#include "logger/logger.hpp"
#include "logger/format.hpp"
#include "metrics/metrics.hpp"

namespace db {

namespace {

// Prepared statements kept per connection; beyond this, statements are
// prepared for one use and closed.
constexpr std::size_t kMaxCachedStatements = 64;
// Connecting to an unreachable host must not hold a pool slot for minutes.
constexpr unsigned int kConnectTimeoutSeconds = 10;
// First buffer per result column; longer values are fetched in a second step.
constexpr unsigned long kInitialColumnBuffer = 256;

// The client library's global start-up is not thread-safe, and mysql_init would otherwise trigger
// it from whichever thread connects first. Open calls this before a pool exists.
void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Tells the client library's own errors from the server's. 2013 (connection lost) falls in the CR
// range and counts; 1062 (duplicate key) does not. Codes from 5000 up are counted as client errors
// too.
bool IsClientError(unsigned int code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code >= 5000;
}

// Errors after which the connection cannot be trusted any more.
bool IsConnectionError(unsigned int code) {
  switch (code) {
    case 1047:  // ER_UNKNOWN_COM_ERROR: a cluster node that left the primary component
    case 1053:  // ER_SERVER_SHUTDOWN
    case 1927:  // ER_CONNECTION_KILLED
    case 4031:  // ER_CLIENT_INTERACTION_TIMEOUT
      return true;
    default:
      return IsClientError(code);
  }
}

// Server errors carry their number and SQL state; client errors (connection
// trouble) are the client's own text.
std::string ErrorText(unsigned int code, const char* sqlstate, const char* message) {
  // Code 0 means the library recorded no error number, so there is nothing to format and the
  // message is used as it is.
  if (IsClientError(code) || code == 0) return message ? message : "unknown database error";
  // A duplicate key gives "Error 1062 (23000): Duplicate entry ...".
  return logger::Sprintf("Error %d (%s): %s", code, sqlstate ? sqlstate : "HY000",
                         message ? message : "");
}

common::Error ErrorOf(unsigned int code, const char* sqlstate, const char* message) {
  return common::Error{IsConnectionError(code) ? common::Code::unavailable : common::Code::internal,
                       ErrorText(code, sqlstate, message), 0, IsClientError(code) ? 0 : code};
}

common::Error ConnError(MYSQL* m) {
  return ErrorOf(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

common::Error StmtError(MYSQL_STMT* s) {
  return ErrorOf(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

}  // namespace

// One open connection with its cached statements.
struct Conn {
  MYSQL* mysql = nullptr;
  std::unordered_map<std::string, MYSQL_STMT*> stmts;
  bool broken = false;
  bool node_failed = false;      // broken by the server or the network, not by us
  std::uint64_t generation = 0;  // the pool's node generation it was opened in

  ~Conn() {
    // Statements go first, while the connection they belong to still exists.
    for (auto& [sql, s] : stmts) mysql_stmt_close(s);
    if (mysql) mysql_close(mysql);
  }

  // An idle connection has nothing to read; readable means the server closed
  // it (restart, timeout, kill) or sent something unasked.
  bool LooksAlive() const {
    if (broken || !mysql) return false;
    pollfd p{};
    p.fd = static_cast<int>(mysql_get_socket(mysql));
    if (p.fd < 0) return false;
    p.events = POLLIN;
    // With a zero timeout the poll returns at once. A result of 0 means no event; both readable
    // data and a failed poll count as dead. A peer that vanished without closing goes unnoticed
    // here and shows up as an error on the next statement.
    return ::poll(&p, 1, 0) == 0;
  }

  void NoteError(unsigned int code) {
    if (IsConnectionError(code)) broken = node_failed = true;
  }

  // Searches by handle because callers no longer have the SQL text. The map is capped at
  // kMaxCachedStatements, so the scan stays short.
  void Forget(MYSQL_STMT* s) {
    for (auto it = stmts.begin(); it != stmts.end(); ++it) {
      if (it->second == s) {
        stmts.erase(it);
        return;
      }
    }
  }
};

namespace {

// A statement in use: a cached one stays open, an uncached one is closed.
struct StmtUse {
  // Null once Done or Discard has run, which makes a second call of either do nothing.
  MYSQL_STMT* stmt = nullptr;
  bool cached = false;
};

// Looks the SQL text up in the connection's cache and prepares it on the server on a miss. The
// result must end in exactly one of Done (statement reusable) or Discard (statement suspect).
common::Result<StmtUse> PrepareOn(Conn& c, std::string_view sql) {
  std::string key(sql);
  if (auto it = c.stmts.find(key); it != c.stmts.end()) return StmtUse{it->second, true};
  MYSQL_STMT* s = mysql_stmt_init(c.mysql);
  if (!s) {
    c.NoteError(mysql_errno(c.mysql));
    return std::unexpected(ConnError(c.mysql));
  }
  if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) {
    // The error is copied before the close, which frees the handle holding it.
    common::Error e = StmtError(s);
    c.NoteError(mysql_stmt_errno(s));
    mysql_stmt_close(s);
    return std::unexpected(std::move(e));
  }
  // Nothing is evicted to make room: with 64 entries present, a 65th distinct text is prepared
  // anew for each use until an error removes one of the cached statements.
  if (c.stmts.size() < kMaxCachedStatements) {
    c.stmts.emplace(std::move(key), s);
    return StmtUse{s, true};
  }
  return StmtUse{s, false};
}

// Drops a statement after an error: it may hold a half-read state.
void Discard(Conn& c, StmtUse& u) {
  if (!u.stmt) return;
  // The cache entry has to go before the handle is closed; otherwise the next lookup would return
  // a freed statement and the destructor of Conn would close it twice.
  if (u.cached) c.Forget(u.stmt);
  mysql_stmt_close(u.stmt);
  u.stmt = nullptr;
}

// The normal end of a use. A cached statement stays open for the next caller with the same SQL.
void Done(StmtUse& u) {
  if (!u.stmt) return;
  if (!u.cached) mysql_stmt_close(u.stmt);
  u.stmt = nullptr;
}

// Binds the parameters and executes.
common::Status BindAndExecute(Conn& c, StmtUse& u, Params params) {
  MYSQL_STMT* s = u.stmt;
  const unsigned long want = mysql_stmt_param_count(s);
  // Checked before binding because the library reads as many binds as the statement has
  // placeholders, whatever the array holds. The statement has not been touched yet, so Done
  // suffices and a cached one stays cached.
  if (want != params.size()) {
    Done(u);
    return common::Fail(logger::Sprintf("sql: expected %d arguments, got %d", want, params.size()),
                        common::Code::invalid_argument);
  }
  // All three arrays get their full size up front, so the addresses stored in the binds stay
  // valid. They need to live only until execute returns, since the values have been sent by then;
  // a cached statement with parameters is bound afresh on each use.
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<long long> ints(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    const auto& v = params[i].value();
    if (std::holds_alternative<std::monostate>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      ints[i] = *n;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else {
      const std::string& t = std::get<std::string>(v);
      // The length is passed explicitly, so text with embedded zero bytes arrives whole.
      lengths[i] = t.size();
      b.buffer_type = MYSQL_TYPE_STRING;
      // The library takes a non-const pointer for input and output alike, but only reads
      // parameters.
      b.buffer = const_cast<char*>(t.data());
      b.buffer_length = t.size();
      b.length = &lengths[i];
    }
  }
  // Without parameters there is nothing to bind and execute runs directly.
  if ((!binds.empty() && mysql_stmt_bind_param(s, binds.data()) != 0) ||
      mysql_stmt_execute(s) != 0) {
    common::Error e = StmtError(s);
    c.NoteError(mysql_stmt_errno(s));
    Discard(c, u);
    return std::unexpected(std::move(e));
  }
  return common::Ok();
}

// Runs each query (plain text) and keeps the first column of its first row.
common::Result<std::vector<std::optional<std::string>>> FirstCells(
    MYSQL* m, std::span<const std::string_view> queries) {
  std::vector<std::optional<std::string>> firsts;
  for (std::string_view q : queries) {
    if (mysql_real_query(m, q.data(), q.size()) != 0) return std::unexpected(ConnError(m));
    MYSQL_RES* res = mysql_store_result(m);
    if (!res && mysql_field_count(m) != 0) return std::unexpected(ConnError(m));
    std::optional<std::string> first;
    if (res) {
      if (MYSQL_ROW row = mysql_fetch_row(res); row && mysql_num_fields(res) > 0 && row[0]) {
        first.emplace(row[0], mysql_fetch_lengths(res)[0]);
      }
      mysql_free_result(res);
    }
    firsts.push_back(std::move(first));
  }
  return firsts;
}

}  // namespace

// ---------------------------------------------------------------- Settings

std::string Settings::Address() const {
  return logger::Sprintf("%s:%s@tcp(%s:%s)/%s", user, password, host, port, name);
}

// ---------------------------------------------------------------- Row

const std::string& Row::ColumnName(std::size_t i) const {
  // The result is a reference, so the fallback for a missing name needs storage that outlives the
  // call.
  static const std::string kEmpty;
  if (!names_ || i >= names_->size()) return kEmpty;
  return (*names_)[i];
}

// An empty string is a value and is returned as such. An index past the last column throws
// std::out_of_range from at(), as in the other readers.
common::Result<std::string> Row::Text(std::size_t i) const {
  const auto& c = cells_.at(i);
  if (!c) {
    return common::Fail(logger::Sprintf(
        "sql: Scan error on column index %d, name %q: converting NULL to string is unsupported", i,
        ColumnName(i)));
  }
  return *c;
}

common::Result<std::int64_t> Row::Int(std::size_t i) const {
  const auto& c = cells_.at(i);
  if (!c) {
    return common::Fail(logger::Sprintf(
        "sql: Scan error on column index %d, name %q: converting NULL to int64 is unsupported", i,
        ColumnName(i)));
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(c->data(), c->data() + c->size(), v);
  // The number must use up the whole cell: "42" is read, "12.5" stops at the point and fails, and
  // a value outside 64 bits fails as well.
  if (ec != std::errc() || p != c->data() + c->size()) {
    return common::Fail(logger::Sprintf(
        "sql: Scan error on column index %d, name %q: converting driver.Value type []uint8 (%q) "
        "to a int64: invalid syntax",
        i, ColumnName(i), *c));
  }
  return v;
}

common::Result<bool> Row::Flag(std::size_t i) const {
  const auto& c = cells_.at(i);
  if (!c) {
    return common::Fail(logger::Sprintf(
        "sql: Scan error on column index %d, name %q: converting NULL to bool is unsupported", i,
        ColumnName(i)));
  }
  // Compared as text, so "2", "01" and "true" are errors rather than true.
  if (*c == "0") return false;
  if (*c == "1") return true;
  return common::Fail(logger::Sprintf(
      "sql: Scan error on column index %d, name %q: sql/driver: couldn't convert %q into type bool",
      i, ColumnName(i), *c));
}

// ---------------------------------------------------------------- Rows

struct Rows::Impl {
  // Not owned; the connection belongs to the Lease, which therefore has to outlive this object.
  Conn* conn = nullptr;
  StmtUse use;
  // One entry per column in this and the following vectors. The binds point into the other four,
  // so those must not be resized without binding again.
  std::vector<MYSQL_BIND> binds;
  std::vector<std::vector<char>> buffers;
  // The full length of the value in the current row, even when the buffer was too small for it.
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  // Set by a fetch for a column whose value did not fit its buffer.
  std::vector<my_bool> errors;

  ~Impl() {
    if (use.stmt) {
      // Drops the stored rows first, so that a cached statement can be executed again.
      mysql_stmt_free_result(use.stmt);
      Done(use);
    }
  }

  // Points the binds at the present buffers and sizes. This fills just the array; the statement
  // sees it after mysql_stmt_bind_result.
  void Bind() {
    for (std::size_t i = 0; i < binds.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      b = MYSQL_BIND{};
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = buffers[i].data();
      b.buffer_length = buffers[i].size();
      b.length = &lengths[i];
      b.is_null = &nulls[i];
      b.error = &errors[i];
    }
  }
};

// The state behind impl_ stays at its address, so the pointers held by the binds and the statement
// survive the move. The emptied source answers Next with false.
Rows::Rows(Rows&& o) noexcept = default;

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // The old statement is finished before the old lease returns its connection, the same order as
    // in the destructor.
    impl_.reset();
    owned_lease_.reset();
    impl_ = std::move(o.impl_);
    names_ = std::move(o.names_);
    owned_lease_ = std::move(o.owned_lease_);
  }
  return *this;
}

Rows::~Rows() {
  // The statement must be finished before its connection goes back.
  impl_.reset();
  // For rows from Lease::Query this is null, and the connection stays with the caller's Lease.
  owned_lease_.reset();
}

// Copies one stored row into text cells. Values that fit the column buffers are done in one fetch;
// longer ones are read again into a larger buffer.
common::Result<bool> Rows::Next(Row& row) {
  if (!impl_ || !impl_->use.stmt) return false;
  Impl& m = *impl_;
  MYSQL_STMT* s = m.use.stmt;
  const int rc = mysql_stmt_fetch(s);
  if (rc == MYSQL_NO_DATA) return false;
  if (rc == 1) {
    common::Error e = StmtError(s);
    m.conn->NoteError(mysql_stmt_errno(s));
    return std::unexpected(std::move(e));
  }
  bool rebind = false;
  // A 1000-byte value in a 256-byte buffer comes back with its first 256 bytes, length 1000 and
  // the error flag set. The buffer grows to 1001 bytes and the column is fetched again from offset
  // 0.
  if (rc == MYSQL_DATA_TRUNCATED) {
    for (std::size_t i = 0; i < m.binds.size(); ++i) {
      if (!m.errors[i] || m.nulls[i]) continue;
      m.buffers[i].resize(m.lengths[i] + 1);
      m.binds[i].buffer = m.buffers[i].data();
      m.binds[i].buffer_length = m.buffers[i].size();
      if (mysql_stmt_fetch_column(s, &m.binds[i], static_cast<unsigned int>(i), 0) != 0) {
        return std::unexpected(StmtError(s));
      }
      rebind = true;
    }
  }
  row.names_ = names_;
  // Clears what a reused Row held before; columns that are NULL simply stay empty.
  row.cells_.assign(m.binds.size(), std::nullopt);
  for (std::size_t i = 0; i < m.binds.size(); ++i) {
    if (m.nulls[i]) continue;
    // The length comes from the fetch, not from a terminator, so binary content is kept.
    row.cells_[i].emplace(m.buffers[i].data(), m.lengths[i]);
  }
  // The statement still holds the old buffer addresses, which resize may have freed, so it has to
  // be bound again before the next fetch. The larger buffers are kept, and later values of that
  // size fit at once.
  if (rebind) {
    m.Bind();
    if (mysql_stmt_bind_result(s, m.binds.data()) != 0) return std::unexpected(StmtError(s));
  }
  return true;
}

// ---------------------------------------------------------------- Lease

Lease::Lease() noexcept = default;

Lease::Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}

// Leaves the source with neither pool nor connection, so its destructor gives nothing back.
Lease::Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), conn_(std::move(o.conn_)) {}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The connection held so far is returned first; overwriting conn_ would close it without
    // lowering the pool's count.
    Release();
    pool_ = std::exchange(o.pool_, nullptr);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (pool_ && conn_) {
    // Read before the call, because moving conn_ in the same argument list could empty it first.
    const bool broken = conn_->broken;
    pool_->GiveBack(std::move(conn_), broken);
  }
  // Makes a second Release a no-op.
  pool_ = nullptr;
  conn_.reset();
}

void Lease::MarkBroken() {
  if (conn_) conn_->broken = true;
}

common::Result<ExecResult> Lease::Exec(std::string_view sql, Params params) {
  if (!conn_) return common::Fail("sql: connection is already closed");
  auto use = PrepareOn(*conn_, sql);
  if (!use) return std::unexpected(std::move(use.error()));
  if (auto st = BindAndExecute(*conn_, *use, params); !st) return std::unexpected(std::move(st.error()));
  ExecResult r;
  // The counters are read while the statement is open, since Done may close it.
  r.affected_rows = mysql_stmt_affected_rows(use->stmt);
  r.insert_id = mysql_stmt_insert_id(use->stmt);
  // A statement that produces rows, such as a SELECT run through Exec, has to be drained; unread
  // rows would block the next command on this connection.
  if (mysql_stmt_field_count(use->stmt) > 0) {
    mysql_stmt_store_result(use->stmt);
    mysql_stmt_free_result(use->stmt);
  }
  Done(*use);
  return r;
}

// Defined here because Rows is still an incomplete type where the header declares Lease. The span
// refers to the caller's list, which lives until the call ends.
common::Result<Rows> Lease::Query(std::string_view sql, std::initializer_list<Param> params) {
  return Query(sql, Params(params.begin(), params.size()));
}

common::Result<Rows> Lease::Query(std::string_view sql, Params params) {
  if (!conn_) return common::Fail("sql: connection is already closed");
  auto use = PrepareOn(*conn_, sql);
  if (!use) return std::unexpected(std::move(use.error()));
  if (auto st = BindAndExecute(*conn_, *use, params); !st) return std::unexpected(std::move(st.error()));

  Rows rows;
  rows.impl_ = std::make_unique<Rows::Impl>();
  Rows::Impl& m = *rows.impl_;
  m.conn = conn_.get();
  // From here the copy in Impl is the one that gets cleaned up; the local one is left alone, so
  // the statement is not finished twice.
  m.use = *use;
  MYSQL_STMT* s = m.use.stmt;

  auto names = std::make_shared<std::vector<std::string>>();
  MYSQL_RES* meta = mysql_stmt_result_metadata(s);
  const unsigned int n = meta ? mysql_num_fields(meta) : 0;
  if (meta) {
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    // The names are copied because freeing the metadata frees the originals.
    for (unsigned int i = 0; i < n; ++i) names->emplace_back(fields[i].name ? fields[i].name : "");
    mysql_free_result(meta);
  }
  // Shared with every Row that Next fills, so a Row can still name its columns after the Rows is
  // gone.
  rows.names_ = names;
  m.binds.resize(n);
  m.buffers.assign(n, std::vector<char>(kInitialColumnBuffer));
  m.lengths.assign(n, 0);
  m.nulls.assign(n, 0);
  m.errors.assign(n, 0);
  m.Bind();
  if (n > 0 && mysql_stmt_bind_result(s, m.binds.data()) != 0) {
    common::Error e = StmtError(s);
    conn_->NoteError(mysql_stmt_errno(s));
    // Clears the handle in Impl, so its destructor does not touch the closed statement.
    Discard(*conn_, m.use);
    return std::unexpected(std::move(e));
  }
  // Brings the whole result over now, so network trouble surfaces here and large results cost
  // memory up front.
  if (mysql_stmt_store_result(s) != 0) {
    common::Error e = StmtError(s);
    conn_->NoteError(mysql_stmt_errno(s));
    Discard(*conn_, m.use);
    return std::unexpected(std::move(e));
  }
  return rows;
}

common::Status Lease::Ping() {
  if (!conn_) return common::Fail("sql: connection is already closed");
  // Automatic reconnect is switched off in Connect, so a lost connection is reported as an error
  // and marked broken.
  if (mysql_ping(conn_->mysql) != 0) {
    common::Error e = ConnError(conn_->mysql);
    conn_->NoteError(mysql_errno(conn_->mysql));
    return std::unexpected(std::move(e));
  }
  return common::Ok();
}

// ---------------------------------------------------------------- Pool

Pool::Pool(Settings settings) : settings_(std::move(settings)) {}

// Leases keep a plain pointer to the pool, so they, and Rows that own one, must be gone before
// this runs.
Pool::~Pool() {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.clear();
}

common::Result<std::unique_ptr<Pool>> Pool::Open(const Settings& settings) {
  InitLibraryOnce();
  if (!settings.port.empty()) {
    unsigned int port = 0;
    const std::string& p = settings.port;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || port > 65535) {
      return common::InvalidArgument(logger::Sprintf("invalid DSN: invalid port %q", p));
    }
  }
  for (const std::string* part : {&settings.host, &settings.name}) {
    for (unsigned char ch : *part) {
      if (ch < 0x20 || ch == 0x7f || ch == '/' || ch == '(' || ch == ')') {
        return common::InvalidArgument(
            logger::Sprintf("invalid DSN: bad character in address %q", *part));
      }
    }
  }
  Settings s = settings;
  if (s.max_open_conns <= 0) s.max_open_conns = 64;
  if (s.acquire_timeout <= std::chrono::milliseconds::zero()) s.acquire_timeout = Settings{}.acquire_timeout;
  auto nodes = ParseNodes(s.host, s.port);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto pool = std::unique_ptr<Pool>(new Pool(std::move(s)));
  pool->nodes_ = std::move(*nodes);
  return pool;
}

common::Result<std::vector<Node>> ParseNodes(std::string_view hosts, std::string_view port) {
  auto number = [](std::string_view p) -> std::optional<unsigned int> {
    unsigned int n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || n > 65535) return std::nullopt;
    return n;
  };
  unsigned int fallback = 0;
  if (!port.empty()) fallback = number(port).value_or(0);
  std::vector<Node> out;
  if (hosts.find(',') == std::string_view::npos) {
    // One host as given (an IPv6 address included), on DB_PORT.
    out.push_back(Node{std::string(hosts), fallback});
    return out;
  }
  std::size_t at = 0;
  while (at <= hosts.size()) {
    const std::size_t comma = std::min(hosts.find(',', at), hosts.size());
    std::string_view entry = hosts.substr(at, comma - at);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    at = comma + 1;
    if (entry.empty()) return common::InvalidArgument("invalid DSN: empty host in the host list");
    Node n{std::string(entry), fallback};
    // "host:port" or "[v6]:port"; a bare IPv6 address has several colons.
    std::size_t colon = entry.rfind(':');
    const bool bracketed = entry.front() == '[';
    if (colon != std::string_view::npos &&
        (bracketed ? colon > 0 && entry[colon - 1] == ']' : entry.find(':') == colon)) {
      auto p = number(entry.substr(colon + 1));
      if (!p) return common::InvalidArgument(logger::Sprintf("invalid DSN: invalid port in %q", entry));
      n.port = *p;
      entry = entry.substr(0, colon);
      if (bracketed) entry = entry.substr(1, entry.size() - 2);
      n.host = std::string(entry);
    }
    out.push_back(std::move(n));
  }
  return out;
}

std::uint64_t Pool::CurrentGeneration() const {
  std::lock_guard<std::mutex> lock(mu_);
  return generation_;
}

void Pool::NodeFailed(std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu_);
  MoveOnLocked(generation, "its connection failed");
}

void Pool::MoveOnLocked(std::uint64_t generation, std::string_view why) {
  if (nodes_.size() < 2 || generation != generation_) return;  // one node, or moved already
  const Node& from = nodes_[node_];
  node_ = (node_ + 1) % nodes_.size();
  ++generation_;
  const Node& to = nodes_[node_];
  logger::Error("Database node %s:%d failed (%s); moving every connection to %s:%d", from.host,
                from.port, why, to.host, to.port);
  cv_.notify_all();
}

std::string Pool::CurrentNode() const {
  std::lock_guard<std::mutex> lock(mu_);
  const Node& n = nodes_[node_];
  return n.host + ":" + std::to_string(n.port);
}

common::Result<std::unique_ptr<Conn>> Pool::Connect(unsigned int io_timeout_seconds) {
  if (nodes_.size() == 1) return ConnectTo(nodes_[0], io_timeout_seconds);
  // Several nodes: the one in use, when it answers and is ready; else the
  // next one becomes the one in use, for every connection of the pool.
  common::Error last;
  for (std::size_t tries = 0; tries < 2 * nodes_.size(); ++tries) {
    std::size_t index = 0;
    std::uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      index = node_;
      generation = generation_;
    }
    auto c = ConnectTo(nodes_[index], io_timeout_seconds);
    if (c) {
      constexpr std::string_view kReady[] = {kClusterReady, kStartupRead};
      auto cells = FirstCells((*c)->mysql, kReady);
      if (!cells) {
        c = std::unexpected(std::move(cells.error()));
      } else if ((*cells)[0] != std::optional<std::string>("ON")) {
        c = common::Unavailable("wsrep_ready is not ON");
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (c) {
      if (generation_ == generation) {
        (*c)->generation = generation;
        return c;
      }
      continue;  // the pool moved meanwhile: connect where it is now
    }
    last = c.error();
    MoveOnLocked(generation, last.message);
  }
  return std::unexpected(std::move(last));
}

common::Result<std::unique_ptr<Conn>> Pool::ConnectTo(const Node& node,
                                                      unsigned int io_timeout_seconds) {
  auto c = std::make_unique<Conn>();
  c->mysql = mysql_init(nullptr);
  if (!c->mysql) return common::Fail("out of memory opening a database connection");
  mysql_options(c->mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned int protocol = MYSQL_PROTOCOL_TCP;  // "localhost" must not mean the Unix socket
  mysql_options(c->mysql, MYSQL_OPT_PROTOCOL, &protocol);
  unsigned int timeout = io_timeout_seconds > 0 ? io_timeout_seconds : kConnectTimeoutSeconds;
  mysql_options(c->mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (io_timeout_seconds > 0) {
    mysql_options(c->mysql, MYSQL_OPT_READ_TIMEOUT, &io_timeout_seconds);
    mysql_options(c->mysql, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout_seconds);
  }
  my_bool reconnect = 0;  // a silent reconnect would lose prepared statements
  mysql_options(c->mysql, MYSQL_OPT_RECONNECT, &reconnect);
  const char* dbname = settings_.name.empty() ? nullptr : settings_.name.c_str();
  if (!mysql_real_connect(c->mysql, node.host.empty() ? "127.0.0.1" : node.host.c_str(),
                          settings_.user.c_str(), settings_.password.c_str(), dbname, node.port,
                          nullptr, 0)) {
    common::Error e = ConnError(c->mysql);
    e.code = common::Code::unavailable;
    return std::unexpected(std::move(e));
  }
  return c;
}

common::Result<Lease> Pool::Acquire() {
  struct WaitTimer {
    metrics::Stopwatch watch;
    ~WaitTimer() { metrics::PoolWait(watch.Elapsed()); }
  } timer;
  const auto deadline = std::chrono::steady_clock::now() + settings_.acquire_timeout;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    while (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      if (c->generation == generation_ && c->LooksAlive()) return Lease(this, std::move(c));
      --open_;
      lock.unlock();
      c.reset();  // close outside the lock
      lock.lock();
    }
    if (open_ < settings_.max_open_conns) {
      ++open_;
      lock.unlock();
      auto c = Connect();
      if (!c) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return std::unexpected(std::move(c.error()));
      }
      return Lease(this, std::move(*c));
    }
    ++waiting_;
    const bool late = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
    --waiting_;
    if (late && idle_.empty() && open_ >= settings_.max_open_conns) {
      lock.unlock();
      metrics::PoolExhausted();
      return common::Fail(logger::Sprintf("database pool exhausted: no free connection within %d ms (%d open)",
                                          settings_.acquire_timeout.count(), settings_.max_open_conns),
                          common::Code::deadline_exceeded);
    }
  }
}

void Pool::GiveBack(std::unique_ptr<Conn> conn, bool broken) {
  if (conn->node_failed) NodeFailed(conn->generation);
  bool stale = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stale = conn->generation != generation_;  // opened on a node the pool has left
  }
  if (broken || stale) {
    conn.reset();
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.push_back(std::move(conn));
  }
  cv_.notify_one();
}

int Pool::OpenConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

Pool::Stats Pool::CurrentStats() const {
  std::lock_guard<std::mutex> lock(mu_);
  // With 5 open and 2 idle, 3 are in use; those still connecting are among them.
  return Stats{open_, open_ - static_cast<int>(idle_.size()), waiting_};
}

common::Result<ExecResult> Pool::Exec(std::string_view sql, Params params) {
  auto lease = Acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  // The result is plain numbers, so the lease can return the connection as this function ends.
  return lease->Exec(sql, params);
}

common::Result<Rows> Pool::Query(std::string_view sql, Params params) {
  auto lease = Acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto owned = std::make_unique<Lease>(std::move(*lease));
  auto rows = owned->Query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Ties the connection to the rows. On the error return above, the lease is destroyed with the
  // function and the connection goes back at once.
  rows->owned_lease_ = std::move(owned);
  return std::move(*rows);
}

common::Result<std::optional<std::string>> Pool::QueryOptionalText(std::string_view sql,
                                                                   Params params) {
  auto rows = Query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  Row row;
  auto more = rows->Next(row);
  if (!more) return std::unexpected(std::move(more.error()));
  // Rows after the first are not read; they are dropped when rows goes out of scope.
  if (!*more || row.size() == 0) return std::optional<std::string>();
  return row.OptionalText(0);
}

common::Result<std::int64_t> Pool::QueryInt(std::string_view sql, Params params) {
  auto rows = Query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  Row row;
  auto more = rows->Next(row);
  if (!more) return std::unexpected(std::move(more.error()));
  // No row is reported as not found, whereas NULL reaches Row::Int and gives a conversion error.
  if (!*more || row.size() == 0) return common::NotFound("sql: no rows in result set");
  return row.Int(0);
}

// May wait without limit when the pool is busy. In InitDB it makes the new pool open its first
// connection, so wrong settings show at start-up.
common::Status Pool::Ping() {
  auto lease = Acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return lease->Ping();
}

common::Status Pool::Ping(std::chrono::milliseconds limit) {
  auto got = Probe(limit, {});
  if (!got) return std::unexpected(std::move(got.error()));
  return common::Ok();
}

common::Result<std::vector<std::optional<std::string>>> Pool::Probe(
    std::chrono::milliseconds limit, std::span<const std::string_view> queries) {
  using std::chrono::steady_clock;
  const auto start = steady_clock::now();
  auto late = [&] { return steady_clock::now() - start > limit; };
  // Polled instead of a timed lock: pings are rare, and ThreadSanitizer does
  // not follow the clock-based wait of std::timed_mutex (it then reports the
  // unlock as one of an unlocked mutex).
  std::unique_lock<std::mutex> lock(probe_mu_, std::defer_lock);
  while (!lock.try_lock()) {
    if (late()) return common::Fail("database ping: another ping is still running", common::Code::deadline_exceeded);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const unsigned int seconds =
      static_cast<unsigned int>(std::max<std::int64_t>(1, (limit.count() + 999) / 1000));
  if (probe_ && (!probe_->LooksAlive() || probe_->generation != CurrentGeneration())) probe_.reset();
  if (!probe_) {
    auto c = Connect(seconds);
    if (!c) return std::unexpected(std::move(c.error()));
    probe_ = std::move(*c);
  }
  if (mysql_ping(probe_->mysql) != 0) {
    common::Error e = ConnError(probe_->mysql);
    NodeFailed(probe_->generation);
    probe_.reset();
    return std::unexpected(std::move(e));
  }
  auto firsts = FirstCells(probe_->mysql, queries);
  if (!firsts) {
    // A node out of the cluster answers pings but no reads (1047): that is
    // the node failing, and the probe starts afresh on the next one.
    if (IsConnectionError(firsts.error().db_errno)) NodeFailed(probe_->generation);
    probe_.reset();
    return std::unexpected(std::move(firsts.error()));
  }
  if (late()) {
    return common::Fail(logger::Sprintf("database ping: no answer within %d ms", limit.count()),
                        common::Code::deadline_exceeded);
  }
  return firsts;
}

// ---------------------------------------------------------------- process-wide pool

namespace {
Pool* g_pool = nullptr;  // set once by InitDB, never replaced
}


void InitDB(const Settings& s) {
  auto pool = Pool::Open(s);
  if (!pool) logger::Fatal("Error opening database: %v", pool.error());
  if (auto st = (*pool)->Ping(); !st) logger::Fatal("Error connecting to database: %v", st.error());
  // A cluster node cut off from the others answers pings but no reads.
  if (auto st = (*pool)->Exec(kStartupRead); !st) {
    logger::Fatal("Error connecting to database: %v", st.error());
  }
  ChooseFirstWritePath(**pool, s.allow_unsafe_cluster);
  g_pool = pool->release();
  logger::Info("Successfully connected to database at %s:%s/%s", s.host, s.port, s.name);
}

Pool& DB() {
  if (!g_pool) logger::Fatal("database used before InitDB");
  return *g_pool;
}

}  // namespace db

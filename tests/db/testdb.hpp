// tests/db/testdb.hpp: a clean database on the real MariaDB for tests.
//
// The test command exports DB_HOST DB_PORT DB_USER DB_PASSWORD DB_NAME (from
// `scripts/mariadb start`). Each test process gets a database of its own,
// "<DB_NAME>_t<pid>", made from tests/fixtures/schema.sql and migrations/*.sql
// (in name order, as scripts/mariadb applies them), so test binaries
// and parallel ctest runs never see each other's rows; db::InitDB(...) is then
// pointed at it. Without the variables the tests fail, unless
// VELTO_ALLOW_NO_DB=1 is set, which skips them for local iteration.
//
//   class MyTest : public ::testing::Test {
//     void SetUp() override { VELTO_REQUIRE_DB(); testdb::Truncate(); }
//   };
//   testdb::Exec("INSERT INTO aiChatBotTexts (botId) VALUES (?)", {db::Param::Int(7)});
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "db/first_writes.hpp"
#include "db/pool.hpp"

namespace testdb {

inline std::filesystem::path SourceRoot() {
#ifdef VELTO_SOURCE_DIR
  // A compiler cache with a base directory makes __FILE__ relative to the
  // build directory, and tests run from the source tree.
  return std::filesystem::path(VELTO_SOURCE_DIR);
#else
  // This header lives in <root>/tests/db/.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
#endif
}

inline bool HaveEnv() {
  for (const char* k : {"DB_HOST", "DB_PORT", "DB_USER", "DB_NAME"}) {
    const char* v = std::getenv(k);
    if (!v || !*v) return false;
  }
  return true;
}

inline bool AllowNoDB() {
  const char* v = std::getenv("VELTO_ALLOW_NO_DB");
  return v && std::string(v) == "1";
}

// The statements of a .sql file: split at ";" ending a line, "--" comment
// lines dropped.
inline std::vector<std::string> SplitSQL(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line, cur;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line.compare(first, 2, "--") == 0) continue;
    cur += line + "\n";
    const auto last = line.find_last_not_of(" \t\r");
    if (last != std::string::npos && line[last] == ';') {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (cur.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(cur);
  return out;
}

// Runs every statement of a fixture file on the pool; the first failure ends it.
inline common::Status LoadSQLFile(db::Pool& pool, const std::filesystem::path& file) {
  std::ifstream f(file);
  if (!f) return common::Fail("cannot read " + file.string());
  std::stringstream ss;
  ss << f.rdbuf();
  for (const std::string& stmt : SplitSQL(ss.str())) {
    if (auto done = pool.Exec(stmt); !done) {
      return common::Fail(file.filename().string() + ": " + done.error().message);
    }
  }
  return common::Ok();
}

// migrations/*.sql in name order.
inline common::Status LoadMigrations(db::Pool& pool) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(SourceRoot() / "migrations", ec)) {
    if (e.path().extension() == ".sql") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    if (auto st = LoadSQLFile(pool, f); !st) return st;
  }
  return common::Ok();
}

struct State {
  bool ready = false;
  std::string error;
};

inline State& Ensure() {
  static State state = [] {
    State s;
    if (!HaveEnv()) {
      s.error = "DB_HOST, DB_PORT, DB_USER and DB_NAME must be set (eval \"$(scripts/mariadb start)\")";
      return s;
    }
    db::Settings base = app::LoadSettingsOrExit().database;
    const std::string name = base.name + "_t" + std::to_string(::getpid());
    db::Settings server = base;
    server.name.clear();
    auto admin = db::Pool::Open(server);
    if (!admin) {
      s.error = admin.error().message;
      return s;
    }
    // The name is ours (digits of the pid), never outside input.
    for (const std::string& sql : {"DROP DATABASE IF EXISTS `" + name + "`",
                                   "CREATE DATABASE `" + name +
                                       "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"}) {
      if (auto done = (*admin)->Exec(sql); !done) {
        s.error = "cannot create the test database: " + done.error().message;
        return s;
      }
    }
    ::setenv("DB_NAME", name.c_str(), 1);
    db::Settings own = app::LoadSettingsOrExit().database;
    auto pool = db::Pool::Open(own);
    if (!pool) {
      s.error = pool.error().message;
      return s;
    }
    if (auto st = LoadSQLFile(**pool, SourceRoot() / "tests/fixtures/schema.sql"); !st) {
      s.error = st.error().message;
      return s;
    }
    if (auto st = LoadMigrations(**pool); !st) {
      s.error = st.error().message;
      return s;
    }
    db::InitDB(app::LoadSettingsOrExit().database);
    // Dropped when the process ends normally; a crash leaves it for the next
    // run's DROP (pids repeat) or the throwaway server's end.
    static std::unique_ptr<db::Pool> keep = std::move(*admin);
    static const pid_t owner = ::getpid();
    std::atexit([] {
      // A forked child (death tests) shares the sockets: only the owner drops.
      const char* n = std::getenv("DB_NAME");
      if (keep && n && ::getpid() == owner) {
        (void)keep->Exec(std::string("DROP DATABASE IF EXISTS `") + n + "`");
      }
    });
    s.ready = true;
    return s;
  }();
  return state;
}

inline db::Pool& Pool() { return db::DB(); }

inline common::Result<db::ExecResult> Exec(std::string_view sql,
                                           std::initializer_list<db::Param> params = {}) {
  return db::DB().Exec(sql, params);
}

// The first column of the first row as text ("" for NULL, "<none>" for no row).
inline std::string Scalar(std::string_view sql, std::initializer_list<db::Param> params = {}) {
  auto v = db::DB().QueryOptionalText(sql, params);
  if (!v) return "<error: " + v.error().message + ">";
  return v->value_or("");
}

inline const char* const kTables[] = {
    "accounts", "aiChatBots", "aiChatBotLogs", "aiChatBotLogsSources", "aiChatBotConversions", "aiChatBotContactMails",
    "aiChatBotProductFeedProducts", "aiChatBotTexts", "aiChatBotWebsites", "aiChatBotFiles",
    "aiChatKnownEmbeddings", "aiChatBotContactOutbox"};

// Empties every table (DELETE: much quicker than TRUNCATE on tiny tables).
inline void Truncate() {
  for (const char* t : kTables) {
    auto done = db::DB().Exec(std::string("DELETE FROM ") + t);
    ASSERT_TRUE(done) << t << ": " << done.error().message;
  }
}

// For its lifetime, the schema as it was before the unique keys for first
// writes (migrations/0003), and the service's named-lock path; then the keys
// again, and the path start-up would pick.
class WithoutFirstWriteKeys {
 public:
  WithoutFirstWriteKeys() {
    for (const char* sql :
         {"ALTER TABLE aiChatBotConversions DROP KEY IF EXISTS uq_aiChatBotConversions_chatId",
          "ALTER TABLE aiChatBotLogsSources DROP KEY IF EXISTS uq_aiChatBotLogsSources_live",
          "ALTER TABLE aiChatBotLogsSources DROP COLUMN IF EXISTS liveSource"}) {
      auto done = db::DB().Exec(sql);
      EXPECT_TRUE(done) << sql << ": " << done.error().message;
    }
    db::UseFirstWritePath({});
  }
  ~WithoutFirstWriteKeys() {
    (void)db::DB().Exec("DELETE FROM aiChatBotConversions");
    (void)db::DB().Exec("DELETE FROM aiChatBotLogsSources");
    auto st = LoadMigrations(db::DB());
    EXPECT_TRUE(st) << st.error().message;
    auto path = db::DetectFirstWritePath(db::DB());
    db::UseFirstWritePath(path ? *path : db::FirstWritePath{});
  }
  WithoutFirstWriteKeys(const WithoutFirstWriteKeys&) = delete;
  WithoutFirstWriteKeys& operator=(const WithoutFirstWriteKeys&) = delete;
};

}  // namespace testdb

// In SetUp (or a test): a usable database or a failure (a skip with VELTO_ALLOW_NO_DB=1).
#define VELTO_REQUIRE_DB()                                                   \
  do {                                                                       \
    const ::testdb::State& velto_db_state = ::testdb::Ensure();              \
    if (!velto_db_state.ready) {                                             \
      if (::testdb::AllowNoDB()) GTEST_SKIP() << velto_db_state.error;       \
      FAIL() << "database needed: " << velto_db_state.error;                 \
    }                                                                        \
  } while (0)

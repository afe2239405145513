#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.hpp"
#include "db/pool.hpp"
#include "db/testdb.hpp"
#include "logger/logger.hpp"
#include "metrics/metrics.hpp"

namespace {

using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  // The macro has to come first: it creates the per-process database and points db::DB() at it.
  // Its skip or failure returns from SetUp itself, so no SQL below runs without a database.
  void SetUp() override {
    VELTO_REQUIRE_DB();
    ASSERT_TRUE(testdb::Exec("CREATE TABLE IF NOT EXISTS poolProbe (id BIGINT NOT NULL "
                             "AUTO_INCREMENT PRIMARY KEY, body MEDIUMTEXT NULL, n BIGINT NULL) "
                             "DEFAULT CHARSET=utf8mb4"));
    // Tests here count rows in the whole table, so rows left by an earlier test would break them.
    ASSERT_TRUE(testdb::Exec("TRUNCATE TABLE poolProbe"));
  }

  // A pool of its own on the test database.
  std::unique_ptr<db::Pool> OwnPool(int size, std::chrono::milliseconds wait = db::Settings{}.acquire_timeout) {
    db::Settings s = app::LoadSettingsOrExit().database;
    s.max_open_conns = size;
    s.acquire_timeout = wait;
    auto p = db::Pool::Open(s);
    EXPECT_TRUE(p) << p.error().message;
    return p ? std::move(*p) : nullptr;
  }
};

TEST_F(PoolTest, BoundValuesRoundTripIncludingEmojiNullAndLongText) {
  // The emoji takes four bytes in UTF-8, which is why the table is created with utf8mb4.
  const std::string emoji = "hello 😀 world";
  const std::string longText(5000, 'x');  // beyond the first column buffer
  auto a = testdb::Exec("INSERT INTO poolProbe (body, n) VALUES (?, ?)",
                        {db::Param::Text(emoji), db::Param::Int(-42)});
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->affected_rows, 1u);
  EXPECT_GT(a->insert_id, 0u);
  ASSERT_TRUE(testdb::Exec("INSERT INTO poolProbe (body, n) VALUES (?, ?)",
                           {db::Param::Null(), db::Param::Int(1)}));
  ASSERT_TRUE(testdb::Exec("INSERT INTO poolProbe (body, n) VALUES (?, ?)",
                           {db::Param::Text(longText), db::Param::Null()}));

  // The order by id makes got[0] to got[2] line up with the three inserts above.
  auto rows = db::DB().Query("SELECT body, n FROM poolProbe ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> got;
  db::Row row;
  while (true) {
    // Next has three outcomes: an error, false at the end of the rows, or true with the row filled
    // in.
    auto more = rows->Next(row);
    ASSERT_TRUE(more) << more.error().message;
    if (!*more) break;
    got.emplace_back(row.OptionalText(0), row.OptionalText(1));
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, emoji);
  EXPECT_EQ(got[0].second, "-42");
  EXPECT_EQ(got[1].first, std::nullopt);
  EXPECT_EQ(got[2].first, longText);
  EXPECT_EQ(got[2].second, std::nullopt);
}

TEST_F(PoolTest, BoundTextIsNeverReadAsSQL) {
  // Pasted into the statement, the quote and bracket would close the VALUES list and let the DROP
  // follow. Bound, the text is stored and compared as plain data.
  const std::string evil = "x'); DROP TABLE poolProbe; --";
  ASSERT_TRUE(testdb::Exec("INSERT INTO poolProbe (body) VALUES (?)", {db::Param::Text(evil)}));
  EXPECT_EQ(testdb::Scalar("SELECT body FROM poolProbe WHERE body = ?", {db::Param::Text(evil)}),
            evil);
}

TEST_F(PoolTest, TypedReadersFailOnNullAndOtherValues) {
  auto rows = db::DB().Query("SELECT NULL AS a, 2 AS b, 'x' AS c, 1 AS d");
  ASSERT_TRUE(rows);
  db::Row row;
  ASSERT_TRUE(*rows->Next(row));
  ASSERT_FALSE(row.Text(0));
  // The message counts columns from 0 and takes the name from the SQL alias.
  EXPECT_EQ(row.Text(0).error().message,
            "sql: Scan error on column index 0, name \"a\": converting NULL to string is unsupported");
  // The value decides, not just the type: column 1 holds 2, which Flag refuses but Int reads
  // below, while column 3 holds 1 and passes as true.
  EXPECT_FALSE(row.Flag(1));
  EXPECT_FALSE(row.Int(2));
  EXPECT_EQ(*row.Flag(3), true);
  EXPECT_EQ(*row.Int(1), 2);
}

TEST_F(PoolTest, StatementErrorsAreValuesAndTheConnectionStaysUsable) {
  // With a single connection, the closing SELECT 7 can only run if both failed statements gave it
  // back.
  auto pool = OwnPool(1);
  ASSERT_TRUE(pool);
  auto bad = pool->Exec("SELECT * FROM noSuchTable WHERE id = ?", {db::Param::Int(1)});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("Error 1146 (42S02)"), std::string::npos) << bad.error().message;
  // One placeholder but two values: the mismatch comes back as an error value, like the server's
  // own error above.
  auto count = pool->Exec("SELECT 1 WHERE 1 = ?", {db::Param::Int(1), db::Param::Int(2)});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message, "sql: expected 1 arguments, got 2");
  EXPECT_EQ(*pool->QueryInt("SELECT 7"), 7);
  EXPECT_EQ(pool->OpenConnections(), 1);
}

TEST_F(PoolTest, CallersBeyondThePoolSizeWaitForAFreeConnection) {
  auto pool = OwnPool(1);
  ASSERT_TRUE(pool);
  // Takes the only connection, so the waiter's query has nothing to run on until the lease is
  // replaced by an empty one.
  auto held = pool->Acquire();
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  // The explicit launch policy matters: a deferred task would not start until get(), and wait_for
  // would report deferred instead of timeout.
  auto waiter = std::async(std::launch::async, [&] {
    auto n = pool->QueryInt("SELECT 5");
    done = true;
    return n ? *n : -1;
  });
  // Here the timeout is the passing result: after 100 ms the query must still be blocked.
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(done.load());
  *held = db::Lease();  // give it back
  EXPECT_EQ(waiter.get(), 5);
  EXPECT_EQ(pool->OpenConnections(), 1);
}

// A pool whose connections are all held (a stalled server, a burst) must
// not keep its callers waiting without end.
TEST_F(PoolTest, WaitingForAFreeConnectionHasADeadline) {
  auto pool = OwnPool(1, 300ms);
  ASSERT_TRUE(pool);
  auto held = pool->Acquire();
  ASSERT_TRUE(held);
  const double before = metrics::ValueForTest("velto_db_pool_exhausted_total");
  auto waiter = std::async(std::launch::async, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto n = pool->QueryInt("SELECT 5");
    return std::make_pair(std::move(n), std::chrono::steady_clock::now() - t0);
  });
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << "still waiting for the held connection";
  auto [n, took] = waiter.get();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code, common::Code::deadline_exceeded);
  EXPECT_NE(n.error().message.find("database pool exhausted"), std::string::npos) << n.error().message;
  EXPECT_GE(took, 300ms);
  EXPECT_EQ(metrics::ValueForTest("velto_db_pool_exhausted_total"), before + 1);
  *held = db::Lease();
  auto again = pool->QueryInt("SELECT 6");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, 6);
}

TEST_F(PoolTest, ManyThreadsShareABoundedPool) {
  constexpr int kSize = 3;
  auto pool = OwnPool(kSize);
  ASSERT_TRUE(pool);
  std::atomic<int> failures{0};
  std::atomic<int> maxOpen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto ins = pool->Exec("INSERT INTO poolProbe (n) VALUES (?)", {db::Param::Int(t)});
        // Each thread writes and counts only its own n, so after pass i it expects i + 1 rows
        // whatever the others do. The insert and the count may use different connections, so the
        // row must be visible across them.
        auto n = pool->QueryInt("SELECT COUNT(*) FROM poolProbe WHERE n = ?", {db::Param::Int(t)});
        if (!ins || !n || *n != i + 1) ++failures;
        int open = pool->OpenConnections();
        int seen = maxOpen.load();
        // Raises the shared maximum without a lock. A failed exchange reloads seen, so the loop
        // ends once another thread has stored a value at least as large as open.
        while (open > seen && !maxOpen.compare_exchange_weak(seen, open)) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(maxOpen.load(), kSize);
  EXPECT_EQ(*pool->QueryInt("SELECT COUNT(*) FROM poolProbe"), 16 * 25);
}

TEST(PoolOpenTest, RejectsAnUnusableAddress) {
  db::Settings s;
  s.host = "127.0.0.1";
  // The third character is a letter, so Open rejects the port while parsing the address.
  s.port = "33o6";
  auto p = db::Pool::Open(s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "invalid DSN: invalid port \"33o6\"");
}

TEST(PoolOpenTest, AddressHasTheClientForm) {
  // The aggregate is filled in the order user, password, host, port, database name.
  db::Settings s{"u", "p", "h", "3306", "d"};
  EXPECT_EQ(s.Address(), "u:p@tcp(h:3306)/d");
}

// A port nobody listens on: the ping fails with the client's text.
TEST(PoolOpenTest, PingOfAnUnreachableServerFails) {
  db::Settings s{"u", "p", "127.0.0.1", "1", "d"};
  // Open succeeds although no server answers; the failure appears only when Ping needs a
  // connection, and the failed attempt must not stay in the open count.
  auto p = db::Pool::Open(s);
  ASSERT_TRUE(p);
  auto st = (*p)->Ping();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("Can't connect to server on '127.0.0.1'"), std::string::npos)
      << st.error().message;
  EXPECT_EQ((*p)->OpenConnections(), 0);
}

TEST(InitDBDeathTest, UnreachableServerEndsTheProcess) {
  EXPECT_EXIT(
      {
        ::setenv("DB_HOST", "127.0.0.1", 1);
        ::setenv("DB_PORT", "1", 1);
        db::InitDB(app::LoadSettingsOrExit().database);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(InitDBDeathTest, UnusableAddressEndsTheProcess) {
  EXPECT_EXIT(
      {
        db::Settings s = app::LoadSettingsOrExit().database;
        s.port = "not-a-port";  // past the settings' own check
        db::InitDB(s);
      },
      ::testing::ExitedWithCode(1), "");
}

// The lines themselves, seen from inside the child before it ends.
TEST(InitDBDeathTest, LinesNameTheServerButNeverTheCredentials) {
  VELTO_REQUIRE_DB();
  EXPECT_EXIT(
      {
        logger::LogCapture capture;
        db::InitDB(app::LoadSettingsOrExit().database);
        const std::string want = "Successfully connected to database at " +
                                 std::string(std::getenv("DB_HOST")) + ":" +
                                 std::getenv("DB_PORT") + "/" + std::getenv("DB_NAME");
        const bool ok = capture.Has(logger::Level::info, want) &&
                        capture.Dump().find(std::getenv("DB_PASSWORD")) == std::string::npos;
        std::_Exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- restart

// A server of its own, so that stopping it disturbs no other test.
class PoolRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velto-db-restart-" + std::to_string(::getpid()));
    // Clears whatever an earlier process with the same pid left behind.
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(Script("start"), 0);
    std::ifstream env(dir_ / "env");
    std::string line;
    while (std::getline(env, line)) {
      const auto eq = line.find('=');
      if (line.rfind("export ", 0) != 0 || eq == std::string::npos) continue;
      // Skips the 7 characters of "export ". For "export DB_PORT=3307", eq is 14, so the key is
      // the 7 characters from position 7 and the value is "3307". The value is taken literally;
      // quotes would stay in it.
      const std::string key = line.substr(7, eq - 7), value = line.substr(eq + 1);
      if (key == "DB_HOST") settings_.host = value;
      if (key == "DB_PORT") settings_.port = value;
      if (key == "DB_USER") settings_.user = value;
      if (key == "DB_PASSWORD") settings_.password = value;
      if (key == "DB_NAME") settings_.name = value;
    }
    settings_.max_open_conns = 4;
  }
  void TearDown() override {
    // The data is thrown away: no need for an orderly shutdown.
    std::ifstream pidFile(dir_ / "mysqld.pid");
    pid_t pid = 0;
    // The file may be absent when the start failed, which leaves pid at 0. The check also matters
    // because kill treats zero and negative numbers as process groups.
    if (pidFile >> pid && pid > 0) {
      ::kill(pid, SIGKILL);
      // Signal 0 only asks whether the process exists. The loop waits up to 200 times 10 ms, about
      // 2 seconds, before the data directory is removed.
      for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    }
    std::filesystem::remove_all(dir_);
  }
  // Returns the raw status of std::system, where 0 means success. Only standard output is
  // discarded, so the script's errors still show.
  int Script(const std::string& cmd) {
    const std::string line = (testdb::SourceRoot() / "scripts/mariadb").string() + " " + cmd +
                             " '" + dir_.string() + "' >/dev/null";
    return std::system(line.c_str());
  }
  std::filesystem::path dir_;
  db::Settings settings_;
};

TEST_F(PoolRestartTest, AServerRestartFailsOnlyWhatWasInFlight) {
  auto opened = db::Pool::Open(settings_);
  ASSERT_TRUE(opened);
  db::Pool& pool = **opened;
  // Four connections made and given back idle.
  {
    // Holding the leases together forces four separate connections; taken one after another, a
    // single one could serve each turn. The end of the block releases them.
    std::vector<db::Lease> leases;
    for (int i = 0; i < 4; ++i) {
      auto l = pool.Acquire();
      ASSERT_TRUE(l) << l.error().message;
      ASSERT_TRUE(l->Exec("SELECT 1"));
      leases.push_back(std::move(*l));
    }
  }
  auto inFlight = pool.Acquire();  // held across the restart
  ASSERT_TRUE(inFlight);
  ASSERT_TRUE(inFlight->Exec("SELECT 1"));

  ASSERT_EQ(Script("stop"), 0);
  auto down = pool.QueryInt("SELECT 1");
  ASSERT_FALSE(down);
  // A server that is down must be told apart from a rejected statement by its code.
  EXPECT_EQ(down.error().code, common::Code::unavailable) << down.error().message;

  ASSERT_EQ(Script("restart"), 0);  // same port, same data
  // This lease belongs to a session the restart ended, so its statement fails. It is then given
  // back, and the pool must not hand the dead connection to a later caller.
  auto lost = inFlight->Exec("SELECT 1");
  EXPECT_FALSE(lost);
  *inFlight = db::Lease();

  // Every later statement succeeds, on fresh connections.
  for (int i = 0; i < 10; ++i) {
    // Ten queries outnumber the four pool slots, leaving room for stale idle connections to turn
    // up if they were still handed out.
    auto n = pool.QueryInt("SELECT ?", {db::Param::Int(i)});
    ASSERT_TRUE(n) << i << ": " << n.error().message;
    EXPECT_EQ(*n, i);
  }
  // Replacing dead connections must not push the count past the limit.
  EXPECT_LE(pool.OpenConnections(), 4);
}

}  // namespace

// The keyed first-write path: the migration that adds the unique keys (with
// duplicates in the tables, applied twice, through the mariadb client as an
// operator applies it), the races it is there for, and the start-up decision,
// conflict retry and readiness around it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/chatlog.hpp"
#include "db/conversions.hpp"
#include "db/first_writes.hpp"
#include "db/testdb.hpp"
#include "logger/logger.hpp"

namespace {

using db::Param;
using nlohmann::json;

std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

// Applies the migration file with the mariadb client; its exit status.
int ApplyMigration() {
  const std::string file = (testdb::SourceRoot() / "migrations/0003-unique-first-writes.sql").string();
  setenv("MYSQL_PWD", Env("DB_PASSWORD").c_str(), 1);
  const std::string cmd = "mariadb --no-defaults --protocol=TCP -h '" + Env("DB_HOST") + "' -P '" +
                          Env("DB_PORT") + "' -u '" + Env("DB_USER") + "' '" + Env("DB_NAME") +
                          "' < '" + file + "' > /dev/null";
  const int rc = std::system(cmd.c_str());
  unsetenv("MYSQL_PWD");
  return rc;
}

std::string Counters(const std::string& chat) {
  return testdb::Scalar(
      "SELECT GROUP_CONCAT(CONCAT_WS(',', phone_number_clicks, whatsapp_number_clicks, "
      "email_address_clicks, booking_button_clicks, form_submit) ORDER BY "
      "aiChatBotConversionsId SEPARATOR ';') FROM aiChatBotConversions WHERE chatId = ?",
      {Param::Text(chat)});
}

// "source:deleted" of every row of the chat and bot, in id order.
std::string Sources(const std::string& chat, std::int64_t bot) {
  return testdb::Scalar(
      "SELECT GROUP_CONCAT(CONCAT(source, ':', deleted) ORDER BY aiChatBotLogsSourcesId "
      "SEPARATOR ';') FROM aiChatBotLogsSources WHERE chatId = ? AND chatBotId = ?",
      {Param::Text(chat), Param::Int(bot)});
}

void InsertSource(const std::string& chat, std::int64_t bot, const std::string& source, int deleted) {
  ASSERT_TRUE(testdb::Exec(
      "INSERT INTO aiChatBotLogsSources (chatId, chatBotId, source, medium, campaign, referer, "
      "deleted) VALUES (?, ?, ?, 'm', 'c', 'r', ?)",
      {Param::Text(chat), Param::Int(bot), Param::Text(source), Param::Int(deleted)}));
}

// Each test starts on the schema without the keys (the test database has
// every migration) and leaves it with them.
class FirstWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELTO_REQUIRE_DB();
    testdb::Truncate();
    older_.emplace();
  }
  void TearDown() override { older_.reset(); }
  std::optional<testdb::WithoutFirstWriteKeys> older_;
  // Migrated and the service's path chosen from what it finds.
  void Migrate() {
    ASSERT_EQ(ApplyMigration(), 0);
    auto path = db::DetectFirstWritePath(testdb::Pool());
    ASSERT_TRUE(path) << path.error().message;
    ASSERT_EQ(*path, (db::FirstWritePath{true, true}));
    db::UseFirstWritePath(*path);
  }
};

TEST_F(FirstWritesTest, MigrationMergesDuplicatesOnceAndAddsTheKeys) {
  auto before = db::DetectFirstWritePath(testdb::Pool());
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, (db::FirstWritePath{false, false}));

  // A chat counted on three rows (the race of two writers), one on a single row.
  for (const char* row : {"(1, 0, 2, 0, 1)", "(0, 3, 0, 0, 0)", "(2, 0, 0, 1, 0)"}) {
    ASSERT_TRUE(testdb::Exec(std::string("INSERT INTO aiChatBotConversions (chatId, phone_number_clicks, "
                                         "whatsapp_number_clicks, email_address_clicks, "
                                         "booking_button_clicks, form_submit) VALUES ('dup', ") +
                             std::string(row + 1)));
  }
  ASSERT_TRUE(testdb::Exec("INSERT INTO aiChatBotConversions (chatId, form_submit) VALUES ('one', 4)"));
  // Two live source rows for one chat and bot, an older soft-deleted one,
  // the same chat under another bot, and a chat with only deleted rows.
  InsertSource("s", 1, "old", 1);
  InsertSource("s", 1, "first", 0);
  InsertSource("s", 1, "second", 0);
  InsertSource("s", 2, "other-bot", 0);
  InsertSource("gone", 1, "a", 1);
  InsertSource("gone", 1, "b", 2);

  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    ASSERT_EQ(ApplyMigration(), 0);
    EXPECT_EQ(Counters("dup"), "3,3,2,1,1");
    EXPECT_EQ(Counters("one"), "0,0,0,0,4");
    EXPECT_EQ(Sources("s", 1), "old:1;first:0;second:1");
    EXPECT_EQ(Sources("s", 2), "other-bot:0");
    EXPECT_EQ(Sources("gone", 1), "a:1;b:2");
  }
  auto after = db::DetectFirstWritePath(testdb::Pool());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (db::FirstWritePath{true, true}));
  // The extra column stays out of SELECT * (another system reads the table).
  auto rows = testdb::Pool().Query("SELECT * FROM aiChatBotLogsSources LIMIT 1");
  ASSERT_TRUE(rows);
  for (const std::string& name : rows->ColumnNames()) EXPECT_NE(name, "liveSource");
}

TEST_F(FirstWritesTest, KeyedPathCountsAndStoresOnceUnderRaces) {
  Migrate();
  constexpr int kThreads = 16;
  constexpr int kChats = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChats; ++i) {
        const std::string chat = "race-" + std::to_string(i);
        if (!db::IncrementConversion(chat, t % 2 ? "form_submit" : "phone_number_clicks")) ++failures;
        // The chat endpoint's order: check, then store when there is none.
        auto has = db::CheckChatSourceInfo(chat, 9);
        if (!has) {
          ++failures;
        } else if (!*has && !db::SaveChatSourceInfo(chat, 9, json{{"source", std::to_string(t)}})) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kChats; ++i) {
    const std::string chat = "race-" + std::to_string(i);
    EXPECT_EQ(Counters(chat), "8,0,0,0,8") << chat;
    EXPECT_EQ(testdb::Scalar("SELECT COUNT(*) FROM aiChatBotLogsSources WHERE chatId = ?",
                             {Param::Text(chat)}),
              "1")
        << chat;
  }
}

TEST_F(FirstWritesTest, KeyedPathKeepsTheMeaningOfSoftDeletion) {
  Migrate();
  logger::LogCapture capture;
  ASSERT_TRUE(db::SaveChatSourceInfo("c", 3, json{{"source", "ads"}}));
  // A second save finds the live row: already stored, no error, nothing logged as saved.
  ASSERT_TRUE(db::SaveChatSourceInfo("c", 3, json{{"source", "late"}}));
  EXPECT_EQ(Sources("c", 3), "ads:0");
  int saved = 0;
  for (const auto& line : capture.Lines()) {
    saved += line.message == "Saved source info for chat ID: c, bot ID: 3";
  }
  EXPECT_EQ(saved, 1);
  // Once it is soft-deleted the chat counts as having none, and the next
  // source is stored beside it.
  ASSERT_TRUE(testdb::Exec("UPDATE aiChatBotLogsSources SET deleted = 1 WHERE chatId = 'c'"));
  auto has = db::CheckChatSourceInfo("c", 3);
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  ASSERT_TRUE(db::SaveChatSourceInfo("c", 3, json{{"source", "mail"}}));
  EXPECT_EQ(Sources("c", 3), "ads:1;mail:0");

  // The conversion upsert logs what it did, as the two-step path does.
  ASSERT_TRUE(db::IncrementConversion("k", "booking_button_clicks"));
  ASSERT_TRUE(db::IncrementConversion("k", "booking_button_clicks"));
  EXPECT_EQ(Counters("k"), "0,0,0,2,0");
  EXPECT_TRUE(capture.Has(logger::Level::info,
                          "✅ Successfully created new conversion record for chatID: k, type: "
                          "booking_button_clicks"));
  EXPECT_TRUE(capture.Has(logger::Level::info,
                          "✅ Successfully incremented booking_button_clicks for chatID: k"));
}

TEST_F(FirstWritesTest, ServerErrorNumbersTravelInTheError) {
  Migrate();
  ASSERT_TRUE(testdb::Exec("INSERT INTO aiChatBotConversions (chatId) VALUES ('n')"));
  auto dup = testdb::Exec("INSERT INTO aiChatBotConversions (chatId) VALUES ('n')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().db_errno, 1062u);
  EXPECT_EQ(common::Wrap("error creating", dup.error()).error().db_errno, 1062u);
  auto missing = testdb::Exec("UPDATE noSuchTable SET x = 1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().db_errno, 1146u);
}

// ---------------------------------------------------------------- without a database

TEST(FirstWritesDecision, StartupVerdicts) {
  using V = db::StartupVerdict;
  struct Case {
    db::FirstWritePath keys;
    bool cluster;
    bool allow;
    V want;
  } cases[] = {
      {{true, true}, false, false, V::keyed},
      {{true, true}, true, false, V::keyed},
      {{false, false}, false, false, V::locks},
      {{true, false}, false, false, V::locks},
      {{false, false}, true, false, V::refuse},
      {{false, true}, true, false, V::refuse},
      {{true, false}, true, true, V::locks_on_cluster_allowed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db::DecideStartup(c.keys, c.cluster, c.allow), c.want)
        << c.keys.conversions << c.keys.sources << c.cluster << c.allow;
  }
}

TEST(FirstWritesDecision, OnlyConflictsAreRepeated) {
  struct Case {
    unsigned int errno_;
    int attempts;
  } cases[] = {{1213, db::kConflictAttempts}, {1205, db::kConflictAttempts}, {1062, 1}, {1047, 1}, {0, 1}};
  for (const Case& c : cases) {
    int calls = 0;
    common::Status got = db::RetryConflicts([&]() -> common::Status {
      ++calls;
      return std::unexpected(common::Error{common::Code::internal, "x", 0, c.errno_});
    });
    EXPECT_FALSE(got);
    EXPECT_EQ(calls, c.attempts) << c.errno_;
  }
  int calls = 0;
  common::Status second = db::RetryConflicts([&]() -> common::Status {
    if (++calls == 1) return std::unexpected(common::Error{common::Code::internal, "x", 0, 1213});
    return common::Ok();
  });
  EXPECT_TRUE(second);
  EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------- readiness

class ReadinessTest : public ::testing::Test {
 protected:
  void SetUp() override { VELTO_REQUIRE_DB(); }
};

TEST_F(ReadinessTest, ReadyOnlyWhileATableReadAnswers) {
  EXPECT_TRUE(db::CheckReady(testdb::Pool(), std::chrono::seconds(2)));
  auto cluster = db::IsClusterNode(testdb::Pool());
  ASSERT_TRUE(cluster);
  EXPECT_FALSE(*cluster);
  // A ping alone would still answer here.
  ASSERT_TRUE(testdb::Exec("RENAME TABLE aiChatBots TO aiChatBotsOff"));
  auto st = db::CheckReady(testdb::Pool(), std::chrono::seconds(2));
  const bool pinged = static_cast<bool>(testdb::Pool().Ping(std::chrono::seconds(2)));
  ASSERT_TRUE(testdb::Exec("RENAME TABLE aiChatBotsOff TO aiChatBots"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().db_errno, 1146u);
  EXPECT_TRUE(pinged);
  EXPECT_TRUE(db::CheckReady(testdb::Pool(), std::chrono::seconds(2)));
}

}  // namespace

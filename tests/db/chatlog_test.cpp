#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/deployment.hpp"
#include "db/chatlog.hpp"
#include "db/testdb.hpp"
#include "logger/logger.hpp"

namespace {

// Limits no test chat reaches: the whole chat, each turn whole.
constexpr std::size_t kWholeChat = 1000;
constexpr std::size_t kWholeTurn = 1 << 20;

using db::Param;
using nlohmann::json;

class ChatLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELTO_REQUIRE_DB();
    testdb::Truncate();
  }

  // The minute as the server writes it in its own time zone.
  static std::string Minute(std::int64_t unix) {
    return testdb::Scalar("SELECT FROM_UNIXTIME(?, '%Y-%m-%d %H:%i')", {Param::Int(unix)});
  }

  // Builds an unsaved turn. Created is Unix seconds as text, the form that saving expects; ID is
  // left alone because SaveChatMessage fills it in.
  db::ChatMessage Turn(const std::string& chat, const std::string& role, const std::string& text,
                       std::int64_t created) {
    db::ChatMessage m;
    m.ChatID = chat;
    m.Role = role;
    m.Message = text;
    m.Created = std::to_string(created);
    return m;
  }
};

TEST_F(ChatLogTest, SavedTurnsComeBackOldestFirst) {
  // Saved out of order: reading sorts by created.
  auto late = Turn("c1", "assistant", "Sure 😀, we have rooms", 1763452500);
  late.TotalTokens = 30;
  late.PromptTokens = 20;
  late.CompletionTokens = 10;
  late.LowQ = 1;
  auto early = Turn("c1", "user", "Any rooms?", 1763452440);
  logger::LogCapture capture;
  ASSERT_TRUE(db::SaveChatMessage(late, 5));
  ASSERT_TRUE(db::SaveChatMessage(early, 5));
  EXPECT_GT(late.ID, 0);
  EXPECT_EQ(early.ID, late.ID + 1);
  EXPECT_TRUE(capture.Has(logger::Level::debug,
                          "Saved chat message with ID: " + std::to_string(late.ID) + " for chat: c1"));

  auto history = db::GetRecentChatHistory("c1", 5, kWholeChat, kWholeTurn);
  ASSERT_TRUE(history) << history.error().message;
  ASSERT_EQ(history->size(), 2u);
  const db::ChatMessage& first = (*history)[0];
  const db::ChatMessage& second = (*history)[1];
  EXPECT_EQ(first.ID, early.ID);
  EXPECT_EQ(first.Role, "user");
  EXPECT_EQ(first.Message, "Any rooms?");
  EXPECT_EQ(first.Created, Minute(1763452440));
  EXPECT_EQ(first.Created.size(), 16u);
  EXPECT_EQ(second.Message, "Sure 😀, we have rooms");
  EXPECT_EQ(second.Created, Minute(1763452500));
  EXPECT_EQ(second.TotalTokens, 0);  // read entries carry no counts
  EXPECT_EQ(second.LowQ, 0);
  EXPECT_TRUE(capture.Has(logger::Level::debug, "Fetching chat history for chat ID: c1, bot ID: 5"));
  EXPECT_TRUE(capture.Has(logger::Level::debug, "Retrieved 2 messages for chat ID: c1, bot ID: 5"));
  EXPECT_TRUE(capture.Has(logger::Level::debug,
                          "Found message - ID: " + std::to_string(early.ID) +
                              ", Role: user, Created: " + Minute(1763452440)));
}

TEST_F(ChatLogTest, StoredRowCarriesBookkeepingAndCounts) {
  auto m = Turn("c2", "assistant", "hi", 1700000000);
  m.TotalTokens = 7;
  m.PromptTokens = 5;
  m.CompletionTokens = 2;
  m.LowQ = 1;
  ASSERT_TRUE(db::SaveChatMessage(m, 3));
  // Read with plain SQL, as the history functions don't return these columns.
  auto rows = testdb::Pool().Query(
      "SELECT chatBotId, chatId, role, message, created, totalTokens, promptTokens, "
      "completionTokens, lowq, systemId, testMode, deleted, chatSystemLang, createdBy, updatedBy, "
      "deletedBy, updated >= UNIX_TIMESTAMP() - 60 FROM aiChatBotLogs WHERE aiChatBotLogsId = ?",
      {Param::Int(m.ID)});
  ASSERT_TRUE(rows);
  db::Row row;
  ASSERT_TRUE(*rows->Next(row));
  std::vector<std::string> got;
  // NULL becomes a word, so a missing value differs from empty text in the comparison.
  for (std::size_t i = 0; i < row.size(); ++i) got.push_back(row.Cell(i).value_or("NULL"));
  // In the order of the SELECT list. The final 1 is the result of the comparison on updated: the
  // row was stamped within the last minute, which avoids expecting an exact time.
  EXPECT_EQ(got, (std::vector<std::string>{"3", "c2", "assistant", "hi", "1700000000", "7", "5",
                                           "2", "1", "vorlin", "1", "0",
                                           std::string(common::kWriterTag), "-1", "-1", "-1", "1"}));
}

TEST_F(ChatLogTest, OnlyLiveTurnsOfThisChatAndBot) {
  for (auto [chat, bot] : {std::pair{"c3", 5}, {"c3", 6}, {"c4", 5}}) {
    auto m = Turn(chat, "user", "x", 1700000000);
    ASSERT_TRUE(db::SaveChatMessage(m, bot));
  }
  auto gone = Turn("c3", "user", "deleted", 1700000001);
  ASSERT_TRUE(db::SaveChatMessage(gone, 5));
  ASSERT_TRUE(testdb::Exec("UPDATE aiChatBotLogs SET deleted = 1 WHERE aiChatBotLogsId = ?",
                           {Param::Int(gone.ID)}));
  auto history = db::GetRecentChatHistory("c3", 5, kWholeChat, kWholeTurn);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].ChatID, "c3");

  auto none = db::GetRecentChatHistory("nobody", 5, kWholeChat, kWholeTurn);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ChatLogTest, NullCreatedFailsTheWholeRead) {
  auto m = Turn("c5", "user", "x", 1700000000);
  ASSERT_TRUE(db::SaveChatMessage(m, 5));
  ASSERT_TRUE(testdb::Exec(
      "INSERT INTO aiChatBotLogs (chatBotId, chatId, role, message, created) VALUES (5, 'c5', "
      "'user', 'no time', NULL)"));
  logger::LogCapture capture;
  auto history = db::GetRecentChatHistory("c5", 5, kWholeChat, kWholeTurn);
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().message.rfind("error reading chat message: ", 0), 0u)
      << history.error().message;
  EXPECT_TRUE(capture.Contains(logger::Level::error, "Error scanning chat message: "));
}

TEST_F(ChatLogTest, SaveFailuresAreReported) {
  auto m = Turn("c6", "user", "x", 0);
  m.Created = "not a number";  // the integer column refuses it
  logger::LogCapture capture;
  auto st = db::SaveChatMessage(m, 5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("error saving chat message: ", 0), 0u) << st.error().message;
  EXPECT_TRUE(capture.Contains(logger::Level::error, "Error saving chat message: "));
  // A failed save leaves the ID at 0, so the message can't be taken for a stored one.
  EXPECT_EQ(m.ID, 0);
}

TEST_F(ChatLogTest, HistoryQueryFailureIsReported) {
  ASSERT_TRUE(testdb::Exec("RENAME TABLE aiChatBotLogs TO aiChatBotLogsOff"));
  logger::LogCapture capture;
  auto history = db::GetRecentChatHistory("c7", 5, kWholeChat, kWholeTurn);
  ASSERT_TRUE(testdb::Exec("RENAME TABLE aiChatBotLogsOff TO aiChatBotLogs"));
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().message.rfind("error fetching chat history: Error 1146", 0), 0u)
      << history.error().message;
  EXPECT_TRUE(capture.Contains(logger::Level::error, "Error querying chat history: Error 1146"));
}

// What a turn re-sends: the newest turns only, oldest first (turns of one
// second in the order they were stored), each message cut in characters.
TEST_F(ChatLogTest, RecentHistoryIsTheNewestTurnsEachCut) {
  for (int i = 1; i <= 12; ++i) {
    // Turns 11 and 12 share a second; the store order decides.
    auto t = Turn("c7", i % 2 ? "user" : "assistant", "t" + std::to_string(i) + std::string(10, 'x'),
                  1763452400 + std::min(i, 11));
    ASSERT_TRUE(db::SaveChatMessage(t, 5));
  }
  // Newer than every turn of bot 5; if the bot were ignored, it would take one of the four places.
  auto other = Turn("c7", "user", "another bot", 1763452999);
  ASSERT_TRUE(db::SaveChatMessage(other, 6));
  auto emoji = Turn("c8", "user", "\U0001F600\U0001F600\U0001F600", 1763452400);
  ASSERT_TRUE(db::SaveChatMessage(emoji, 5));

  // At most 4 turns of at most 3 characters: turns 9 to 12 remain, t9 followed by ten x is cut to
  // t9x, and t10 just fits. The newest are picked, yet returned oldest first.
  auto got = db::GetRecentChatHistory("c7", 5, 4, 3);
  ASSERT_TRUE(got) << got.error().message;
  std::vector<std::string> texts;
  for (const auto& m : *got) texts.push_back(m.Role + ":" + m.Message);
  EXPECT_EQ(texts, (std::vector<std::string>{"user:t9x", "assistant:t10", "user:t11", "assistant:t12"}));
  // Turn 9 was created 9 seconds after the base time.
  EXPECT_EQ((*got)[0].Created, Minute(1763452409));

  auto chars = db::GetRecentChatHistory("c8", 5, 10, 2);
  ASSERT_TRUE(chars);
  ASSERT_EQ(chars->size(), 1u);
  // Two of three emoji are 8 of 12 bytes in UTF-8; a cut by bytes would split the first one.
  EXPECT_EQ((*chars)[0].Message, "\U0001F600\U0001F600");  // characters, not bytes
  auto none = db::GetRecentChatHistory("nobody", 5, 10, 100);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ChatMessageJSONTest, KeysInOrder) {
  db::ChatMessage m{1, "c", "user", "hi", "2025-11-18 07:54", 3, 2, 1, 0};
  // Needs ordered_json, which keeps the order of insertion; plain json sorts its keys.
  EXPECT_EQ(nlohmann::ordered_json(m).dump(),
            R"({"id":1,"chatId":"c","role":"user","message":"hi","created":"2025-11-18 07:54",)"
            R"("totalTokens":3,"promptTokens":2,"completionTokens":1,"lowq":0})");
  EXPECT_EQ(json(m).get<db::ChatMessage>().Message, "hi");
}

// ---------------------------------------------------------------- sources

struct SourceCase {
  const char* name;
  const char* map;
  std::vector<std::string> stored;  // source, medium, campaign, referer
};

class SourceTest : public ChatLogTest, public ::testing::WithParamInterface<SourceCase> {};

// Saves a source map as parsed JSON and reads the four columns back with SQL.
TEST_P(SourceTest, OnlyStringValuesCount) {
  const SourceCase& c = GetParam();
  ASSERT_TRUE(db::SaveChatSourceInfo("s1", 5, json::parse(c.map)));
  auto rows = testdb::Pool().Query(
      "SELECT source, medium, campaign, referer FROM aiChatBotLogsSources WHERE chatId = 's1'");
  ASSERT_TRUE(rows);
  db::Row row;
  ASSERT_TRUE(*rows->Next(row));
  std::vector<std::string> got;
  for (std::size_t i = 0; i < 4; ++i) got.push_back(row.Cell(i).value_or("NULL"));
  EXPECT_EQ(got, c.stored);
}

// A key that is missing or holds anything but a string falls back to direct: the number 5, null,
// true, a list and an object all do. Empty text is a string and is stored as it is. Only the
// spelling referer is read.
INSTANTIATE_TEST_SUITE_P(
    Maps, SourceTest,
    ::testing::Values(
        SourceCase{"AllStrings",
                   R"({"source":"google","medium":"cpc","campaign":"spring","referer":"https://g.example/"})",
                   {"google", "cpc", "spring", "https://g.example/"}},
        SourceCase{"Empty", "{}", {"direct", "direct", "direct", "direct"}},
        SourceCase{"NumberMediumEmptyCampaign", R"({"source":"fb","medium":5,"campaign":""})",
                   {"fb", "direct", "", "direct"}},
        SourceCase{"OtherTypes", R"({"source":null,"medium":true,"campaign":[],"referer":{}})",
                   {"direct", "direct", "direct", "direct"}},
        SourceCase{"DoubleRSpellingIgnored", R"({"referrer":"https://x.example"})",
                   {"direct", "direct", "direct", "direct"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ChatLogTest, SourceRowBookkeepingAndCheck) {
  auto before = db::CheckChatSourceInfo("s2", 5);
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  logger::LogCapture capture;
  ASSERT_TRUE(db::SaveChatSourceInfo("s2", 5, json::object()));
  EXPECT_TRUE(capture.Has(logger::Level::debug, "Saved source info for chat ID: s2, bot ID: 5"));
  EXPECT_TRUE(*db::CheckChatSourceInfo("s2", 5));
  EXPECT_FALSE(*db::CheckChatSourceInfo("s2", 6));  // the bot is part of the key
  // CONCAT_WS leaves out NULL values, so a column without a value would shorten the list and fail
  // the comparison. The last two entries are comparisons: created equals updated, and both are
  // recent.
  EXPECT_EQ(testdb::Scalar("SELECT CONCAT_WS(',', systemId, testMode, deleted, createdBy, updatedBy, "
                           "deletedBy, chatSystemLang, created = updated, "
                           "created >= UNIX_TIMESTAMP() - 60) FROM aiChatBotLogsSources"),
            "vorlin,1,0,-1,-1,-1," + std::string(common::kWriterTag) + ",1,1");
}

// A deleted row neither counts in the check nor blocks a new save: two rows exist afterwards, and
// the live one holds the second source.
TEST_F(ChatLogTest, SoftDeletedSourceCountsAsNone) {
  ASSERT_TRUE(db::SaveChatSourceInfo("s3", 5, json::object()));
  ASSERT_TRUE(testdb::Exec("UPDATE aiChatBotLogsSources SET deleted = 1"));
  EXPECT_FALSE(*db::CheckChatSourceInfo("s3", 5));
  ASSERT_TRUE(db::SaveChatSourceInfo("s3", 5, json{{"source", "second"}}));
  EXPECT_EQ(testdb::Scalar("SELECT COUNT(*) FROM aiChatBotLogsSources WHERE chatId = 's3'"), "2");
  EXPECT_EQ(testdb::Scalar("SELECT source FROM aiChatBotLogsSources WHERE deleted < 1"), "second");
}

// Several threads can find no row before any of them has saved, so the check alone can't prevent
// duplicates. Saving has to settle the race itself: one row remains, and the threads that come too
// late still get success. Which thread's source is kept is left open.
TEST_F(ChatLogTest, ConcurrentFirstTurnsStoreOneSourceRow) {
  constexpr int kThreads = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each does what the chat endpoint does: check, then save when absent.
      auto has = db::CheckChatSourceInfo("race", 5);
      if (!has) {
        // Counted in an atomic and compared after the join, when no thread can add to it.
        ++failures;
        return;
      }
      if (!*has && !db::SaveChatSourceInfo("race", 5, json{{"source", std::to_string(t)}})) {
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(testdb::Scalar("SELECT COUNT(*) FROM aiChatBotLogsSources WHERE chatId = 'race'"), "1");
}

TEST_F(ChatLogTest, SourceFailuresAreReported) {
  ASSERT_TRUE(testdb::Exec("RENAME TABLE aiChatBotLogsSources TO aiChatBotLogsSourcesOff"));
  logger::LogCapture capture;
  auto has = db::CheckChatSourceInfo("s4", 5);
  // Both calls run while the table is away, and their results are examined only after it is back,
  // so a failed ASSERT can't leave it renamed.
  auto saved = db::SaveChatSourceInfo("s4", 5, json::object());
  ASSERT_TRUE(testdb::Exec("RENAME TABLE aiChatBotLogsSourcesOff TO aiChatBotLogsSources"));
  ASSERT_FALSE(has);
  EXPECT_EQ(has.error().message.rfind("error checking chat source info: ", 0), 0u);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message.rfind("error saving chat source info: ", 0), 0u);
  EXPECT_TRUE(capture.Contains(logger::Level::error, "Error checking chat source info: "));
  EXPECT_TRUE(capture.Contains(logger::Level::error, "Error saving chat source info: "));
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/bot.hpp"
#include "db/testdb.hpp"
#include "logger/logger.hpp"

namespace {

using namespace std::chrono_literals;
using db::Param;
using Clock = std::chrono::steady_clock;

// Inserts account 1 (good standing) and bot `id` with every column filled.
void InsertBot(std::int64_t id, std::int64_t account = 1) {
  // The flags differ on purpose, disablePoweredBy 1 and useEmojis 0, and the texts are distinct,
  // so that two swapped columns show up in the test that compares every field.
  auto done = testdb::Exec(
      "INSERT INTO aiChatBots (chatBotId, accountsId, botKey, name, agentName, greetingsMessage, "
      "systemMessage, customIcon, disablePoweredBy, useEmojis, language, status, allowedWebsites, "
      "email, contactNumber, whatsappNumber, linkedNightsbridgeBBID, companyInformation, "
      "formEmail, hideContactInformation, deleted) VALUES (?, ?, 'key-7', 'Seaside Inn', 'Mia', "
      "'Hello 👋', 'Be kind', 'icon.png', 1, 0, 'English', 'active', '[\"shop.example\"]', "
      "'team@seaside.example', '+27 21 555', '+27 82 555', 'BB42', 'A small inn', "
      "'form@seaside.example', 1, 0)",
      {Param::Int(id), Param::Int(account)});
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_TRUE(done) << done.error().message;
}

// An empty goodStanding is stored as NULL, which is a case of its own beside 0 and 1.
void InsertAccount(std::int64_t id, const std::optional<int>& goodStanding) {
  auto done = testdb::Exec("INSERT INTO accounts (accountsId, goodStanding) VALUES (?, ?)",
                           {Param::Int(id), goodStanding ? Param::Int(*goodStanding) : Param::Null()});
  ASSERT_TRUE(done) << done.error().message;
}

// Sets one column of bot 7 to a SQL literal (from the fixed tables below).
void SetColumn(const std::string& column, const std::string& literal) {
  // Column and literal are joined into the SQL text because a placeholder can stand for a value
  // but not for a column name. Pass only constants from this file.
  auto done = testdb::Exec("UPDATE aiChatBots SET " + column + " = " + literal +
                           " WHERE chatBotId = 7");
  ASSERT_TRUE(done) << done.error().message;
}

// Each test starts with an empty cache and one loadable bot. The cache and its clock are global to
// the process, so whatever SetUp or a test changes there has to be undone in TearDown.
class BotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELTO_REQUIRE_DB();
    testdb::Truncate();
    db::ClearBotCacheForTest();
    // The callback captures this fixture, so it must not stay installed once the fixture is gone.
    // TearDown replaces it with an empty one.
    db::SetBotCacheClockForTest([this] { return now_.load(); });
    InsertAccount(1, 1);
    InsertBot(7);
  }
  void TearDown() override {
    // Undoes the small bound that the eviction test sets, also when that test stops early.
    db::SetBotCacheMaxEntriesForTest(0);
    db::SetBotCacheClockForTest({});
    db::ClearBotCacheForTest();
  }
  // Load and store are two steps, so concurrent calls could lose time; the tests call it from
  // their main thread.
  void Advance(Clock::duration d) { now_ = now_.load() + d; }

  // Atomic because the cache may read the clock from several threads. Time stands still between
  // calls to Advance, which lets expiry be checked to the nanosecond without sleeping.
  std::atomic<Clock::time_point> now_{Clock::time_point{} + 1000h};
};

TEST_F(BotTest, LoadsEveryFieldInOrder) {
  auto bot = db::GetBotByID("7");
  ASSERT_TRUE(bot) << bot.error().message;
  // The first star opens the result, the second follows the pointer to the bot that it holds.
  const db::Bot& b = **bot;
  EXPECT_EQ(b.ID, 7);
  EXPECT_EQ(b.AccountsID, 1);
  EXPECT_EQ(b.BotKey, "key-7");
  EXPECT_EQ(b.Name, "Seaside Inn");
  EXPECT_EQ(b.AgentName, "Mia");
  EXPECT_EQ(b.GreetingsMessage, "Hello 👋");
  EXPECT_EQ(b.SystemMessage, "Be kind");
  EXPECT_EQ(b.CustomIcon, "icon.png");
  EXPECT_TRUE(b.DisablePoweredBy);
  EXPECT_FALSE(b.UseEmojis);
  EXPECT_EQ(b.Language, "English");
  EXPECT_EQ(b.Status, "active");
  EXPECT_EQ(b.AllowedWebsites, "[\"shop.example\"]");
  EXPECT_TRUE(b.GoodStanding);
  EXPECT_EQ(b.Email, "team@seaside.example");
  EXPECT_EQ(b.ContactNumber, "+27 21 555");
  EXPECT_EQ(b.WhatsappNumber, "+27 82 555");
  EXPECT_EQ(b.LinkedNightsbridgeBBID, "BB42");
  EXPECT_EQ(b.CompanyInformation, "A small inn");
  EXPECT_EQ(b.FormEmail, "form@seaside.example");
  EXPECT_EQ(b.HideContactInformation, 1);
}

// One column changed; does the load still succeed?
struct ColumnCase {
  const char* name;
  const char* column;
  const char* literal;
  bool loads;
};

class BotColumnTest : public BotTest, public ::testing::WithParamInterface<ColumnCase> {};

TEST_P(BotColumnTest, FieldRules) {
  const ColumnCase& c = GetParam();
  SetColumn(c.column, c.literal);
  logger::LogCapture capture;
  auto bot = db::GetBotByID("7");
  if (c.loads) {
    ASSERT_TRUE(bot) << bot.error().message;
    return;
  }
  ASSERT_FALSE(bot);
  EXPECT_EQ(bot.error().message.rfind("error fetching bot: ", 0), 0u) << bot.error().message;
  EXPECT_NE(bot.error().message.find(c.column), std::string::npos) << bot.error().message;
  // A row that cannot be read is neither a missing bot nor worth a retry.
  EXPECT_EQ(db::ClassifyBotLookupFailure(bot.error()), db::BotLookupFailure::broken);
  EXPECT_TRUE(capture.Contains(logger::Level::error, "Error fetching bot with ID 7: "))
      << capture.Dump();
}

// Most text columns must not be NULL, though empty text is fine. The two switches accept only 0
// and 1, so 2 and -1 fail the load instead of counting as true. Four columns may be NULL. A
// negative deleted value still counts as live, whereas 1 and 2 hide the bot in the missing-bot
// cases below.
const ColumnCase kColumnCases[] = {
    {"NullName", "name", "NULL", false},
    {"NullBotKey", "botKey", "NULL", false},
    {"NullAgentName", "agentName", "NULL", false},
    {"NullGreeting", "greetingsMessage", "NULL", false},
    {"NullSystemMessage", "systemMessage", "NULL", false},
    {"NullLanguage", "language", "NULL", false},
    {"NullEmail", "email", "NULL", false},
    {"NullContactNumber", "contactNumber", "NULL", false},
    {"NullWhatsapp", "whatsappNumber", "NULL", false},
    {"NullNightsbridge", "linkedNightsbridgeBBID", "NULL", false},
    {"NullCompanyInformation", "companyInformation", "NULL", false},
    {"NullFormEmail", "formEmail", "NULL", false},
    {"NullDisablePoweredBy", "disablePoweredBy", "NULL", false},
    {"DisablePoweredByTwo", "disablePoweredBy", "2", false},
    {"UseEmojisTwo", "useEmojis", "2", false},
    {"UseEmojisMinusOne", "useEmojis", "-1", false},
    {"NullCustomIcon", "customIcon", "NULL", true},
    {"NullStatus", "status", "NULL", true},
    {"NullAllowedWebsites", "allowedWebsites", "NULL", true},
    {"NullHideContact", "hideContactInformation", "NULL", true},
    {"EmptyName", "name", "''", true},
    {"DeletedNegative", "deleted", "-1", true},
};

INSTANTIATE_TEST_SUITE_P(Columns, BotColumnTest, ::testing::ValuesIn(kColumnCases),
                         [](const auto& p) { return std::string(p.param.name); });

// For the three text columns NULL stays distinguishable as an absent value; hideContactInformation
// has no such state and reads as 0.
TEST_F(BotTest, NullOptionalColumnsLoadAsAbsentAndZero) {
  SetColumn("customIcon", "NULL");
  SetColumn("status", "NULL");
  SetColumn("allowedWebsites", "NULL");
  SetColumn("hideContactInformation", "NULL");
  auto bot = db::GetBotByID("7");
  ASSERT_TRUE(bot) << bot.error().message;
  EXPECT_FALSE((*bot)->CustomIcon);
  EXPECT_FALSE((*bot)->Status);
  EXPECT_FALSE((*bot)->AllowedWebsites);
  EXPECT_EQ((*bot)->HideContactInformation, 0);
}

struct MissingCase {
  const char* name;
  const char* deleted;
  const char* id;
};

class BotMissingTest : public BotTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(BotMissingTest, IsNotFound) {
  SetColumn("deleted", GetParam().deleted);
  logger::LogCapture capture;
  auto bot = db::GetBotByID(GetParam().id);
  ASSERT_FALSE(bot);
  EXPECT_EQ(bot.error().message, "bot not found");
  EXPECT_EQ(bot.error().code, common::Code::not_found);
  EXPECT_EQ(db::ClassifyBotLookupFailure(bot.error()), db::BotLookupFailure::absent);
  EXPECT_TRUE(capture.Has(logger::Level::debug, std::string("Bot not found with ID: ") + GetParam().id));
}

INSTANTIATE_TEST_SUITE_P(Rows, BotMissingTest,
                         ::testing::Values(MissingCase{"DeletedOne", "1", "7"},
                                           MissingCase{"DeletedTwo", "2", "7"},
                                           MissingCase{"OtherID", "0", "8"},
                                           MissingCase{"NotANumber", "0", "seven"}),
                         [](const auto& p) { return std::string(p.param.name); });

// accountRow false means that no account exists at all; goodStanding is then unused.
struct StandingCase {
  const char* name;
  bool accountRow;
  std::optional<int> goodStanding;
  bool served;
};

class BotStandingTest : public BotTest, public ::testing::WithParamInterface<StandingCase> {};

TEST_P(BotStandingTest, AccountStandingDecides) {
  const StandingCase& c = GetParam();
  ASSERT_TRUE(testdb::Exec("DELETE FROM accounts"));
  if (c.accountRow) InsertAccount(1, c.goodStanding);
  for (int round = 0; round < 2; ++round) {
    logger::LogCapture capture;
    auto bot = db::GetBotByID("7");
    if (c.served) {
      ASSERT_TRUE(bot) << bot.error().message;
      continue;
    }
    ASSERT_FALSE(bot);
    EXPECT_EQ(bot.error().message, "account not in good standing");
    EXPECT_EQ(db::ClassifyBotLookupFailure(bot.error()), db::BotLookupFailure::absent);
    EXPECT_TRUE(capture.Has(logger::Level::info, "Account not in good standing for bot ID: 7"));
    // Never cached: the database is asked every time.
    EXPECT_TRUE(capture.Has(logger::Level::debug,
                            "Cache miss, fetching bot with ID: 7 from database"));
  }
}

INSTANTIATE_TEST_SUITE_P(Accounts, BotStandingTest,
                         ::testing::Values(StandingCase{"Good", true, 1, true},
                                           StandingCase{"Bad", true, 0, false},
                                           StandingCase{"Null", true, std::nullopt, false},
                                           StandingCase{"NoAccountRow", false, std::nullopt, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(BotTest, ServedFromCacheUntilJustBeforeFiveMinutes) {
  // Fills the cache at the starting time; the changes that follow reach the tables only.
  ASSERT_TRUE(db::GetBotByID("7"));
  // Deleted and account lost meanwhile: the cache still answers.
  SetColumn("deleted", "1");
  ASSERT_TRUE(testdb::Exec("UPDATE accounts SET goodStanding = 0"));
  // An entry is valid while its age is below the expiry: one nanosecond short still hits, and the
  // full span misses.
  Advance(db::kBotCacheExpiry - 1ns);
  {
    logger::LogCapture capture;
    auto bot = db::GetBotByID("7");
    ASSERT_TRUE(bot);
    EXPECT_TRUE(capture.Has(logger::Level::debug, "Cache hit for bot ID: 7"));
  }
  Advance(1ns);  // exactly five minutes: expired
  logger::LogCapture capture;
  auto bot = db::GetBotByID("7");
  ASSERT_FALSE(bot);
  // Both changes are now visible, and the deleted row decides: the answer is not found, not bad
  // standing.
  EXPECT_EQ(bot.error().message, "bot not found");
  EXPECT_TRUE(capture.Has(logger::Level::debug, "Cache miss, fetching bot with ID: 7 from database"));
}

TEST_F(BotTest, HitsDoNotRenewTheEntry) {
  ASSERT_TRUE(db::GetBotByID("7"));
  // Hits at 1 to 299 seconds. If a hit renewed the entry, the one at 299 would carry it well past
  // 300 and the old name would come back below.
  for (int i = 0; i < 299; ++i) {
    Advance(1s);
    ASSERT_TRUE(db::GetBotByID("7"));
  }
  SetColumn("name", "'Renamed'");
  Advance(1s);  // 300 s after the load, however often it was asked for
  auto bot = db::GetBotByID("7");
  ASSERT_TRUE(bot);
  EXPECT_EQ((*bot)->Name, "Renamed");
}

// However the id is written, one bot is one entry: ids padded with a
// megabyte of zeros used to leave an entry keyed by that megabyte each.
TEST_F(BotTest, TheIDsNumberIsTheKey) {
  auto a = db::GetBotByID("7");
  ASSERT_TRUE(a);
  // A leading zero, a plus sign and 1048576 zeros in front all parse to 7, and must therefore find
  // the entry made by the plain id.
  for (const std::string& text : {std::string("07"), std::string("+7"), std::string(1 << 20, '0') + "7",
                                  std::string(1 << 20, '0') + "07"}) {
    logger::LogCapture capture;
    auto b = db::GetBotByID(text);
    ASSERT_TRUE(b);
    // The same address, not just equal contents: hits share one bot object.
    EXPECT_EQ(b->get(), a->get());
    EXPECT_TRUE(capture.Has(logger::Level::debug, "Cache hit for bot ID: 7")) << capture.Dump();
  }
  EXPECT_EQ(db::BotCacheSizeForTest(), 1u);
}

// Text that is not an id is not looked up at all (the database would read
// "seven" as 0), and what is logged of it stays one short line.
TEST_F(BotTest, TextThatIsNotAnIDIsNotFoundWithoutAQuery) {
  logger::LogCapture capture;
  auto bot = db::GetBotByID("7\nERROR: forged");
  ASSERT_FALSE(bot);
  EXPECT_EQ(bot.error().code, common::Code::not_found);
  EXPECT_EQ(db::ClassifyBotLookupFailure(bot.error()), db::BotLookupFailure::absent);
  EXPECT_TRUE(capture.Has(logger::Level::debug, "Bot not found with ID: 7\\nERROR: forged")) << capture.Dump();
  EXPECT_FALSE(capture.Contains(logger::Level::debug, "Cache miss"));
}

// Entries of bots nobody asks for again are swept once expired, and the
// cache never holds more than its bound: the bot loaded longest ago leaves.
TEST_F(BotTest, TheCacheIsBoundedAndSwept) {
  // These six bots belong to account 1, whose standing lets them load.
  for (std::int64_t id = 20; id < 26; ++id) InsertBot(id);
  db::SetBotCacheMaxEntriesForTest(3);
  for (std::int64_t id = 20; id < 26; ++id) {
    // Spreads the loads one second apart, so that it is clear which bot was loaded longest ago.
    // With room for three, bots 23, 24 and 25 remain after the loop.
    Advance(1s);
    ASSERT_TRUE(db::GetBotByID(std::to_string(id)));
    EXPECT_LE(db::BotCacheSizeForTest(), 3u);
  }
  {
    logger::LogCapture capture;
    ASSERT_TRUE(db::GetBotByID("25"));  // among the newest: still cached
    EXPECT_TRUE(capture.Has(logger::Level::debug, "Cache hit for bot ID: 25"));
    ASSERT_TRUE(db::GetBotByID("20"));  // the oldest made room
    EXPECT_TRUE(capture.Has(logger::Level::debug, "Cache miss, fetching bot with ID: 20 from database"));
  }
  db::SetBotCacheMaxEntriesForTest(0);  // room enough: only expiry removes entries now
  // Ages every entry by at least the full expiry, including bot 20, loaded just now. Storing bot 7
  // then has to remove them all, though nobody asked for them, which leaves one entry.
  Advance(db::kBotCacheExpiry);
  ASSERT_TRUE(db::GetBotByID("7"));  // the next store sweeps every expired entry
  EXPECT_EQ(db::BotCacheSizeForTest(), 1u);
}

TEST_F(BotTest, LoadLogLines) {
  logger::LogCapture capture;
  ASSERT_TRUE(db::GetBotByID("7"));
  EXPECT_TRUE(capture.Has(logger::Level::debug, "Cache miss, fetching bot with ID: 7 from database"));
  EXPECT_TRUE(capture.Has(logger::Level::debug, "Cached bot ID: 7"));
  EXPECT_TRUE(capture.Has(logger::Level::debug, "Successfully fetched bot: Seaside Inn (ID: 7)"));
}

// Sixteen threads make 20 loads each, half of them with a padded id that leads to the same entry.
// The regular clearing keeps misses and stores happening among the hits; without it, nearly all
// loads after the first would be plain hits.
TEST_F(BotTest, ManyThreadsLoadingAtOnceAllGetTheBot) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto bot = db::GetBotByID(t % 2 ? "7" : "007");
        // Another thread may clear the cache between the load and this read, so the returned
        // pointer has to keep the bot alive by itself. Failures are counted here and judged after
        // the join.
        if (!bot || (*bot)->ID != 7) ++failures;
        if (i % 5 == 0) db::ClearBotCacheForTest();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

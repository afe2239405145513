#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db/conversions.hpp"
#include "db/testdb.hpp"
#include "logger/logger.hpp"

namespace {

using db::Param;

// "phone,whatsapp,email,booking,form" for every row of the chat, rows joined by ";".
std::string Counters(const std::string& chat) {
  // GROUP_CONCAT folds all rows of the chat into one value, so a single scalar read is enough, and
  // ordering by id makes the text repeatable. A chat with two rows reads like
  // "0,0,1,0,0;0,0,2,0,0". CONCAT_WS skips NULLs, so a NULL counter would shorten its group and
  // fail the comparison.
  return testdb::Scalar(
      "SELECT GROUP_CONCAT(CONCAT_WS(',', phone_number_clicks, whatsapp_number_clicks, "
      "email_address_clicks, booking_button_clicks, form_submit) ORDER BY "
      "aiChatBotConversionsId SEPARATOR ';') FROM aiChatBotConversions WHERE chatId = ?",
      {Param::Text(chat)});
}

class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELTO_REQUIRE_DB();
    testdb::Truncate();
  }
};

TEST_F(ConversionTest, FirstEventCreatesTheRowLaterOnesIncrement) {
  logger::LogCapture capture;
  ASSERT_TRUE(db::IncrementConversion("c1", "phone_number_clicks"));
  EXPECT_EQ(Counters("c1"), "1,0,0,0,0");
  EXPECT_TRUE(capture.Has(logger::Level::info,
                          "🆕 Creating NEW conversion record for chatID: c1, type: phone_number_clicks"));
  EXPECT_TRUE(capture.Has(logger::Level::info,
                          "✅ Successfully created new conversion record for chatID: c1, type: "
                          "phone_number_clicks"));
  // The row now exists, so a different type must update it: the phone counter stays at 1 and no
  // second group appears after a ";".
  ASSERT_TRUE(db::IncrementConversion("c1", "form_submit"));
  EXPECT_EQ(Counters("c1"), "1,0,0,0,1");
  EXPECT_TRUE(capture.Has(logger::Level::info,
                          "🔄 Updating EXISTING conversion record for chatID: c1, type: form_submit"));
  EXPECT_TRUE(capture.Has(logger::Level::info, "✅ Successfully incremented form_submit for chatID: c1"));
  // Repeating a type separates adding from setting: the counter must go from 1 to 2, not be
  // written as 1 again.
  ASSERT_TRUE(db::IncrementConversion("c1", "form_submit"));
  EXPECT_EQ(Counters("c1"), "1,0,0,0,2");
}

// The type is both the argument under test and the test's name; row is the Counters text expected
// after one event on an empty table.
struct TypeCase {
  const char* type;
  const char* row;
};

// Deriving from ConversionTest as well as WithParamInterface gives each parameterized case the
// same database check and truncation as the plain tests.
class ConversionTypeTest : public ConversionTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(ConversionTypeTest, EachTypeRaisesItsOwnCounter) {
  ASSERT_TRUE(db::IncrementConversion("t", GetParam().type));
  EXPECT_EQ(Counters("t"), GetParam().row);
}

INSTANTIATE_TEST_SUITE_P(Types, ConversionTypeTest,
                         ::testing::Values(TypeCase{"phone_number_clicks", "1,0,0,0,0"},
                                           TypeCase{"whatsapp_number_clicks", "0,1,0,0,0"},
                                           TypeCase{"email_address_clicks", "0,0,1,0,0"},
                                           TypeCase{"booking_button_clicks", "0,0,0,1,0"},
                                           TypeCase{"form_submit", "0,0,0,0,1"}),
                         [](const auto& p) { return std::string(p.param.type); });

class InvalidTypeTest : public ConversionTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(InvalidTypeTest, FailsAndWritesNothing) {
  logger::LogCapture capture;
  auto st = db::IncrementConversion("c2", GetParam());
  ASSERT_FALSE(st);
  // The returned message starts in lower case and the logged one with a capital, so the two texts
  // are compared separately.
  EXPECT_EQ(st.error().message, std::string("invalid conversion type: ") + GetParam());
  EXPECT_TRUE(capture.Has(logger::Level::error, std::string("Invalid conversion type: ") + GetParam()));
  // Counts the whole table rather than chat c2, so a row written under any other chat would be
  // noticed too.
  EXPECT_EQ(testdb::Scalar("SELECT COUNT(*) FROM aiChatBotConversions"), "0");
}

// The type must match exactly: wrong case, a trailing blank, an empty text, a prefix, an SQL
// fragment and a real column that is not a counter are all refused. No name generator is given
// because several of these values are not valid gtest names; gtest numbers the cases instead.
INSTANTIATE_TEST_SUITE_P(Types, InvalidTypeTest,
                         ::testing::Values("Phone_Number_Clicks", "form_submit ", "", "phone",
                                           "form_submit = 0, whatsapp_number_clicks",
                                           "aiChatBotConversionsId"));

// Only a schema without the unique key can hold two rows of a chat.
TEST_F(ConversionTest, EveryRowOfTheChatIsIncremented) {
  testdb::WithoutFirstWriteKeys older_schema;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(testdb::Exec("INSERT INTO aiChatBotConversions (chatId, email_address_clicks) "
                             "VALUES ('dup', ?)", {Param::Int(i)}));
  }
  ASSERT_TRUE(db::IncrementConversion("dup", "email_address_clicks"));
  EXPECT_EQ(Counters("dup"), "0,0,1,0,0;0,0,2,0,0");
}

TEST_F(ConversionTest, ConcurrentEventsEachAddExactlyOne) {
  constexpr int kThreads = 12;
  constexpr int kPerThread = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads are starting; chat names
    // and counts use i, which is local to each thread. The reference to failures stays valid
    // because all threads are joined before it goes out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every thread starts on a chat nobody has counted yet.
        const std::string chat = "burst-" + std::to_string(i);
        if (!db::IncrementConversion(chat, t % 2 ? "form_submit" : "phone_number_clicks")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kPerThread; ++i) {
    // Of the 12 threads, the 6 even ones send phone_number_clicks and the 6 odd ones form_submit,
    // once per chat, hence 6 and 6. A lost update would lower a number, and a duplicate row from
    // two simultaneous first events would add a second group.
    EXPECT_EQ(Counters("burst-" + std::to_string(i)), "6,0,0,0,6") << i;
  }
}

TEST_F(ConversionTest, DatabaseFailuresAreReported) {
  testdb::WithoutFirstWriteKeys older_schema;  // the count comes first there
  ASSERT_TRUE(testdb::Exec("RENAME TABLE aiChatBotConversions TO aiChatBotConversionsOff"));
  logger::LogCapture capture;
  auto st = db::IncrementConversion("c3", "form_submit");
  ASSERT_TRUE(testdb::Exec("RENAME TABLE aiChatBotConversionsOff TO aiChatBotConversions"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("error checking conversion record: Error 1146", 0), 0u)
      << st.error().message;
  EXPECT_TRUE(capture.Contains(logger::Level::error, "Error checking conversion record: "));
}

// ---------------------------------------------------------------- availability

class AvailabilityTest : public ConversionTest {
 protected:
  void SetUp() override {
    ConversionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before any insert is tried.
    if (HasFatalFailure() || IsSkipped()) return;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(testdb::Exec("INSERT INTO aiChatBotProductFeedProducts (botId) VALUES (4)"));
    }
    ASSERT_TRUE(testdb::Exec("INSERT INTO aiChatBotWebsites (botId, deleted) VALUES (4, 1)"));
    // The files count requires addedToQdrant = 2, so just the first of these two rows counts and
    // the log shows count=1.
    ASSERT_TRUE(testdb::Exec("INSERT INTO aiChatBotFiles (botId, addedToQdrant) VALUES (4, 2), (4, 1)"));
    // Another bot's rows never count.
    ASSERT_TRUE(testdb::Exec("INSERT INTO aiChatBotTexts (botId) VALUES (5)"));
  }
};

TEST_F(AvailabilityTest, CountsLiveContentPerBase) {
  logger::LogCapture capture;
  auto got = db::GetBotToolAvailability(4);
  EXPECT_FALSE(got.error);
  EXPECT_TRUE(got.flags.HasProductFeed);
  EXPECT_FALSE(got.flags.HasTexts);
  EXPECT_FALSE(got.flags.HasWebsites);
  EXPECT_TRUE(got.flags.HasFiles);
  EXPECT_TRUE(capture.Has(logger::Level::debug,
                          "[ToolAvail] Products query: SELECT COUNT(*) FROM "
                          "aiChatBotProductFeedProducts WHERE botId = ? AND deleted < 1 | botID=4 | "
                          "count=3"));
  EXPECT_TRUE(capture.Has(logger::Level::debug,
                          "[ToolAvail] Files query: SELECT COUNT(*) FROM aiChatBotFiles WHERE botId "
                          "= ? AND deleted < 1 AND addedToQdrant = 2 | botID=4 | count=1"));
  EXPECT_TRUE(capture.Has(logger::Level::debug,
                          "Bot 4 tool availability: ProductFeed=true, Texts=false, Websites=false, "
                          "Files=true"));
}

TEST_F(AvailabilityTest, AFailingCountKeepsEarlierFlagsOnly) {
  // With this live row HasWebsites would become true if websites were counted, so its false value
  // below proves that counting stopped at texts. HasFiles works the same way through the fixture's
  // file row.
  ASSERT_TRUE(testdb::Exec("INSERT INTO aiChatBotWebsites (botId) VALUES (4)"));
  ASSERT_TRUE(testdb::Exec("RENAME TABLE aiChatBotTexts TO aiChatBotTextsOff"));
  logger::LogCapture capture;
  auto got = db::GetBotToolAvailability(4);
  ASSERT_TRUE(testdb::Exec("RENAME TABLE aiChatBotTextsOff TO aiChatBotTexts"));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message.rfind("error checking texts: Error 1146", 0), 0u) << got.error->message;
  EXPECT_TRUE(got.flags.HasProductFeed);
  EXPECT_FALSE(got.flags.HasTexts);
  EXPECT_FALSE(got.flags.HasWebsites);  // never counted
  EXPECT_FALSE(got.flags.HasFiles);
  EXPECT_TRUE(capture.Contains(logger::Level::error, "Error checking texts for bot 4: Error 1146"));
  EXPECT_TRUE(capture.Contains(logger::Level::debug, "[ToolAvail] Texts query: "));
  EXPECT_FALSE(capture.Contains(logger::Level::debug, "[ToolAvail] Websites query: "));
}

TEST(AvailabilityFormatTest, PrintsFlags) {
  // Positional order is product feed, texts, websites, files; alternating values make a swapped
  // pair of neighbours visible in the output.
  db::BotToolAvailability a{true, false, true, false};
  EXPECT_EQ(logger::Sprintf("%v", a), "{true false true false}");
  EXPECT_EQ(logger::Sprintf("%+v", a),
            "{HasProductFeed:true HasTexts:false HasWebsites:true HasFiles:false}");
}

}  // namespace

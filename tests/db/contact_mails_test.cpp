#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db/contact_mails.hpp"
#include "db/pool.hpp"
#include "db/testdb.hpp"

namespace {

using db::Param;

class ContactMailsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELTO_REQUIRE_DB();
    testdb::Truncate();
  }
};

// Many turns of one chat at once: exactly `limit` places are handed out;
// another bot's chat of the same id, and mails older than the hour, do not
// count; a released place is free again.
TEST_F(ContactMailsTest, PlacesPerChatAndHourAreHandedOutExactlyOnce) {
  constexpr int kThreads = 12;
  std::atomic<int> granted{0}, refused{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto slot = db::ReserveContactMail(db::DB(), "chat-m", 7, 3);
      if (!slot) ++failed;
      else if (*slot) ++granted;
      else ++refused;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(granted.load(), 3);
  EXPECT_EQ(refused.load(), kThreads - 3);
  EXPECT_EQ(db::CountRecentContactMails(db::DB(), "chat-m", 7).value_or(-1), 3);
  EXPECT_EQ(db::CountRecentContactMails(db::DB(), "chat-m", 8).value_or(-1), 0);

  auto other = db::ReserveContactMail(db::DB(), "chat-m", 8, 3);
  ASSERT_TRUE(other && *other);
  ASSERT_TRUE(db::ReleaseContactMail(db::DB(), **other));
  EXPECT_EQ(db::CountRecentContactMails(db::DB(), "chat-m", 8).value_or(-1), 0);

  ASSERT_TRUE(testdb::Exec("UPDATE aiChatBotContactMails SET created = created - 3601 WHERE chatId = 'chat-m' LIMIT 1"));
  EXPECT_EQ(db::CountRecentContactMails(db::DB(), "chat-m", 7).value_or(-1), 2);
  auto again = db::ReserveContactMail(db::DB(), "chat-m", 7, 3);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

}  // namespace

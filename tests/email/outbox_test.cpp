// The contact outbox on the test database with a real SMTP server: two
// senders (two instances' worth) share one table and deliver each message
// once; a message the server refuses waits and goes out when it can.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "db/pool.hpp"
#include "db/testdb.hpp"
#include "email/outbox.hpp"
#include "fakes/smtp_server.hpp"
#include "app/settings.hpp"
#include "support/scoped_settings.hpp"

namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string Scalar(const std::string& sql) { return testdb::Scalar(sql); }

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELTO_REQUIRE_DB();
    ASSERT_TRUE(smtp_.Ok()) << smtp_.StartError();
    ASSERT_TRUE(testdb::Exec("DELETE FROM aiChatBotContactOutbox"));
  }
  std::unique_ptr<db::Pool> OwnPool() {
    auto p = db::Pool::Open(app::LoadSettingsOrExit().database);
    EXPECT_TRUE(p);
    return p ? std::move(*p) : nullptr;
  }
  email::OutboxSettings Quick() {
    email::OutboxSettings s;
    s.poll = 1s;
    s.firstRetry = 1s;
    return s;
  }

  fakes::SMTPTestServer smtp_;
  support::ScopedSettings<email::SMTPConfig> mail_ = support::MailSettings([this](email::SMTPConfig& c) {
    c = email::SMTPConfig{.Host = "localhost",
                          .Port = std::to_string(smtp_.Port()),
                          .Username = smtp_.Options().user,
                          .Password = smtp_.Options().password,
                          .From = "bot@lodge.example"};
  });
  support::ScopedSettings<http::ClientSettings> ca_ = support::CABundle(fakes::SMTPTestServer::CertFile());
};

TEST_F(OutboxTest, TwoSendersDeliverEachMessageOnce) {
  constexpr int kMessages = 12;
  smtp_.SetRefusing(true);
  for (int i = 0; i < kMessages; ++i) {
    auto handed = email::SubmitContactMail(testdb::Pool(),
                                           {.to = "team@lodge.example", .subject = "n" + std::to_string(i),
                                            .htmlBody = "<p>" + std::to_string(i) + "</p>"},
                                           "chat-" + std::to_string(i), 7);
    ASSERT_TRUE(handed) << handed.error().message;
    EXPECT_EQ(*handed, email::Handed::queued);
  }
  auto pool_a = OwnPool(), pool_b = OwnPool();
  ASSERT_TRUE(pool_a && pool_b);
  email::OutboxSender a(*pool_a, Quick()), b(*pool_b, Quick());
  a.Start();
  b.Start();
  // Refused first: every message is tried and waits.
  ASSERT_TRUE(WaitFor([] { return Scalar("SELECT MIN(attempts) FROM aiChatBotContactOutbox") == "1"; }, 10s));
  EXPECT_TRUE(smtp_.Messages().empty());
  smtp_.SetRefusing(false);
  a.Wake();
  b.Wake();
  ASSERT_TRUE(WaitFor([&] { return smtp_.Messages().size() >= kMessages; }, 20s)) << smtp_.Messages().size();
  ASSERT_TRUE(WaitFor([] { return Scalar("SELECT COUNT(*) FROM aiChatBotContactOutbox WHERE state = 'sent'") ==
                                  std::to_string(kMessages); },
                      5s));
  std::this_thread::sleep_for(2500ms);  // past the next look of both senders
  EXPECT_TRUE(a.Stop(5s));
  EXPECT_TRUE(b.Stop(5s));

  const auto mails = smtp_.Messages();
  EXPECT_EQ(mails.size(), static_cast<std::size_t>(kMessages));
  std::set<std::string> ids, subjects;
  for (const auto& m : mails) {
    ids.insert(m.Header("Message-ID"));
    subjects.insert(m.Header("Subject"));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(subjects.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM aiChatBotContactOutbox WHERE claimToken IS NOT NULL"), "0");
}

TEST_F(OutboxTest, RetryWindowOverGivesUp) {
  smtp_.SetRefusing(true);
  mail_.Change([](email::SMTPConfig& c) { c.RetryHours = 1; });
  auto handed = email::SubmitContactMail(testdb::Pool(), {.to = "team@lodge.example", .subject = "s", .htmlBody = "b"},
                                         "chat-late", 7);
  ASSERT_TRUE(handed);
  EXPECT_EQ(Scalar("SELECT expires - created FROM aiChatBotContactOutbox"), "3600");
  // As if the hour had passed: the next failure is the last.
  ASSERT_TRUE(testdb::Exec("UPDATE aiChatBotContactOutbox SET expires = UNIX_TIMESTAMP()"));
  email::OutboxSender s(testdb::Pool(), Quick());
  EXPECT_EQ(s.DrainDueForTest(), 1);
  EXPECT_EQ(Scalar("SELECT state FROM aiChatBotContactOutbox"), "failed");
  EXPECT_NE(Scalar("SELECT lastError FROM aiChatBotContactOutbox").find("451"), std::string::npos);
  EXPECT_EQ(s.DrainDueForTest(), 0);
  EXPECT_TRUE(smtp_.Messages().empty());
}

}  // namespace

// The service against a database that goes away and comes back while it
// runs: it never exits, turns meanwhile get their error answers, and once the
// server is back turns succeed again without restarting the service.
#include <gtest/gtest.h>

#include <thread>

#include "integration/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using itest::PostTurn;
using itest::TurnBody;

class DatabaseOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ITEST_REQUIRE_DB(mdb_);
    ASSERT_TRUE(mdb_.Answers());
  }
  void TearDown() override {
    // A failed test must not leave the shared server down for the next one.
    if (!mdb_.Answers()) {
      EXPECT_TRUE(mdb_.Start());
    }
  }
  itest::MariaDB& mdb_ = itest::SharedMariaDB();
  itest::Upstreams up_;
};

// A bot without knowledge bases or contact address: each turn is the tool
// selection plus the direct streaming request, nothing else.
TEST_F(DatabaseOutageTest, ServiceSurvivesStopAndRestartOfTheServer) {
  itest::ServiceProcess svc(mdb_, up_);
  ASSERT_TRUE(svc.Start());
  const auto bot = itest::SeedBot(mdb_.Pool(), {});
  const auto unseen_bot = itest::SeedBot(mdb_.Pool(), {.name = "Never asked before the outage"});

  // Before: a normal turn, both sides recorded.
  const std::string before = itest::NewChatID("before");
  auto t1 = PostTurn(svc.Port(), TurnBody(bot, before, "Hello"));
  ASSERT_EQ(t1.status, 200) << t1.Describe();
  EXPECT_EQ(t1.LastAnswer(), "Happy to help.");
  EXPECT_EQ(itest::Roles(itest::ChatLog(mdb_.Pool(), before)), (std::vector<std::string>{"user", "assistant"}));

  // A turn whose answer streams slowly; the server goes down while it runs.
  up_.EditBrain([](itest::Brain& b) {
    b.stream_reply = [](const fakes::GeminiRequest&) -> std::optional<fakes::GeminiReply> {
      return fakes::GeminiReply::Texts({"Slow ", "but ", "complete ", "and ", "whole ", "answer", "."}).Delay(700ms);
    };
  });
  const std::string during = itest::NewChatID("during");
  std::atomic<bool> first_piece{false};
  itest::TurnResult t2;
  std::atomic<bool> finished{false};
  std::thread running([&] {
    t2 = PostTurn(svc.Port(), TurnBody(bot, during, "Tell me slowly"), 30s, [&](const itest::SSEEvent& e) {
      if (e.type == "ai_response") first_piece = true;
    });
    finished = true;
  });
  ASSERT_TRUE(itest::WaitFor([&] { return first_piece.load(); }, 10s));
  ASSERT_TRUE(mdb_.Stop());
  ASSERT_FALSE(mdb_.Answers());
  const bool stopped_in_time = !finished.load();

  // While the server is down: the bot is cached, so the turn fails where the
  // visitor's message is stored; a bot never loaded fails at its lookup. Both
  // are plain HTTP errors, quickly.
  const std::string outage = itest::NewChatID("outage");
  auto t3 = PostTurn(svc.Port(), TurnBody(bot, outage, "Anyone there?"), 15s);
  EXPECT_EQ(t3.status, 500) << t3.Describe();
  EXPECT_EQ(t3.body, "Error saving message\n");
  EXPECT_LT(t3.took, 10s);
  // The bot never loaded cannot be looked up: the visitor is asked to come
  // back shortly, on the chat endpoint and on the widget page alike.
  auto t4 = PostTurn(svc.Port(), TurnBody(unseen_bot, itest::NewChatID("outage"), "Hi"), 15s);
  EXPECT_EQ(t4.status, 503) << t4.Describe();
  EXPECT_EQ(t4.body, "Service temporarily unavailable\n");
  EXPECT_EQ(t4.retry_after, "5");
  EXPECT_LT(t4.took, 10s);
  {
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(svc.Port()) + "/iframe?botId=" + std::to_string(unseen_bot);
    req.timeout = 15s;
    auto page = http::Do(req);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->status, 503) << page->body;
    EXPECT_EQ(page->Header("retry-after"), "5");
    EXPECT_NE(page->body.find("Back in a moment"), std::string::npos) << page->body;
  }

  // The slow turn still reaches the visitor in full; only its recording fails.
  running.join();
  EXPECT_EQ(t2.status, 200) << t2.Describe();
  EXPECT_EQ(t2.LastAnswer(), "Slow but complete and whole answer.");
  EXPECT_TRUE(svc.Alive());

  ASSERT_TRUE(mdb_.Start());
  up_.EditBrain([](itest::Brain& b) { b.stream_reply = nullptr; });

  // After: the same service answers and records again, for both bots.
  const std::string after = itest::NewChatID("after");
  auto t5 = PostTurn(svc.Port(), TurnBody(bot, after, "Back again"));
  ASSERT_EQ(t5.status, 200) << t5.Describe();
  EXPECT_EQ(t5.LastAnswer(), "Happy to help.");
  const std::string after2 = itest::NewChatID("after");
  auto t6 = PostTurn(svc.Port(), TurnBody(unseen_bot, after2, "First time"));
  ASSERT_EQ(t6.status, 200) << t6.Describe();
  EXPECT_TRUE(svc.Alive());

  auto& pool = mdb_.Pool();
  if (stopped_in_time) {
    EXPECT_EQ(itest::Roles(itest::ChatLog(pool, during)), (std::vector<std::string>{"user"}))
        << "the visitor's message was stored before the outage, the answer could not be";
    EXPECT_NE(svc.Logs().find("Error saving assistant message: "), std::string::npos);
  } else {
    ADD_FAILURE() << "the server took longer to stop than the answer to stream; nothing was tested mid-turn";
  }
  EXPECT_TRUE(itest::ChatLog(pool, outage).empty());
  const auto after_rows = itest::ChatLog(pool, after);
  ASSERT_EQ(itest::Roles(after_rows), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(after_rows[0].message, "Back again");
  EXPECT_EQ(after_rows[1].message, "Happy to help.");
  EXPECT_EQ(itest::Roles(itest::ChatLog(pool, after2)), (std::vector<std::string>{"user", "assistant"}));

  const std::string logs = svc.Logs();
  EXPECT_NE(logs.find("Error saving user message: "), std::string::npos);
  EXPECT_NE(logs.find("Error fetching bot with ID " + std::to_string(unseen_bot)), std::string::npos);
  svc.ExpectNoSecrets();
}

}  // namespace

// The service against a database that goes away and comes back while it
// runs: it never exits, turns meanwhile get their error answers, and once the
// server is back turns succeed again without restarting the service.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "integration/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using itest::PostTurn;
using itest::TurnBody;

std::string Scrape(const itest::ServiceProcess& svc) {
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(svc.MetricsPort()) + "/metrics";
  req.timeout = 5s;
  auto res = http::Do(req);
  return res ? res->body : "";
}

double Sample(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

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
  svc.EnableMetrics();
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
    // Lost after its retries: said with the chat's id, and counted.
    const std::string logs = svc.Logs();
    const auto at = logs.find("Error saving assistant message: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(logs.substr(at, logs.find('\n', at) - at).find("chat " + during), std::string::npos);
    const std::string m = Scrape(svc);
    EXPECT_EQ(Sample(m, R"(velto_chat_rows_lost_total{role="assistant"})"), 1) << m;
    EXPECT_EQ(Sample(m, R"(velto_chat_rows_lost_total{role="user"})"), 1);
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

// The server restarts while an answer streams: the answer the visitor saw
// is stored once the server is back, within the save's retry bound.
TEST_F(DatabaseOutageTest, AnswerIsRecordedWhenTheServerComesBackInTime) {
  itest::ServiceProcess svc(mdb_, up_);
  ASSERT_TRUE(svc.Start());
  const auto bot = itest::SeedBot(mdb_.Pool(), {});
  const std::string warm = itest::NewChatID("warm");
  ASSERT_EQ(PostTurn(svc.Port(), TurnBody(bot, warm, "Hello")).status, 200);  // the bot is cached

  up_.EditBrain([](itest::Brain& b) {
    b.stream_reply = [](const fakes::GeminiRequest&) -> std::optional<fakes::GeminiReply> {
      return fakes::GeminiReply::Texts({"Every ", "word ", "of ", "this."}).Delay(300ms);
    };
  });
  const std::string chat = itest::NewChatID("restart");
  std::atomic<bool> first_piece{false};
  std::atomic<bool> whole{false};
  itest::TurnResult turn;
  std::jthread running([&] {  // joined also when an assertion leaves early
    turn = PostTurn(svc.Port(), TurnBody(bot, chat, "Tell me"), 40s, [&](const itest::SSEEvent& e) {
      if (e.type == "ai_response") first_piece = true;
      if (e.type == "ai_response" && e.message == "Every word of this.") whole = true;
    });
  });
  ASSERT_TRUE(itest::WaitFor([&] { return first_piece.load(); }, 10s));
  ASSERT_TRUE(mdb_.Stop());
  // The whole answer is out while the server is down; then it comes back.
  EXPECT_TRUE(itest::WaitFor([&] { return whole.load(); }, 10s));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(mdb_.Start());
  running.join();
  up_.EditBrain([](itest::Brain& b) { b.stream_reply = nullptr; });

  EXPECT_EQ(turn.status, 200) << turn.Describe();
  EXPECT_EQ(turn.LastAnswer(), "Every word of this.");
  const auto rows = itest::ChatLog(mdb_.Pool(), chat);
  ASSERT_EQ(itest::Roles(rows), (std::vector<std::string>{"user", "assistant"})) << svc.Logs();
  EXPECT_EQ(rows[1].message, "Every word of this.");
  EXPECT_EQ(svc.Logs().find("Error saving assistant message: "), std::string::npos);
}

// A knowledge-base count that keeps failing: the turn is answered without
// that knowledge base, and says so in the log and the metrics.
TEST_F(DatabaseOutageTest, FailedAvailabilityCheckIsTheTurnsLoggedDegradation) {
  itest::ServiceProcess svc(mdb_, up_);
  svc.EnableMetrics();
  ASSERT_TRUE(svc.Start());
  auto& pool = mdb_.Pool();
  const auto bot = itest::SeedBot(pool, {.texts = true});
  ASSERT_TRUE(pool.Exec("RENAME TABLE aiChatBotTexts TO aiChatBotTextsAway"));
  const std::string chat = itest::NewChatID("degraded");
  auto turn = PostTurn(svc.Port(), TurnBody(bot, chat, "Check-in time?"));
  ASSERT_TRUE(pool.Exec("RENAME TABLE aiChatBotTextsAway TO aiChatBotTexts"));
  EXPECT_EQ(turn.status, 200) << turn.Describe();
  const std::string logs = svc.Logs();
  // Tried twice, then reported once with the chat.
  std::size_t tries = 0;
  for (auto at = logs.find("Error checking texts for bot"); at != std::string::npos;
       at = logs.find("Error checking texts for bot", at + 1)) {
    ++tries;
  }
  EXPECT_EQ(tries, 2u) << logs;
  EXPECT_NE(logs.find("Turn degraded: tool availability unknown for bot " + std::to_string(bot) + ", chat " + chat),
            std::string::npos)
      << logs;
  EXPECT_EQ(Sample(Scrape(svc), "velto_tool_availability_unknown_total"), 1);
}

}  // namespace

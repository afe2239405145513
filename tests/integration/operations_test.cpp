// The built service as an operator sees it: health and readiness (also
// through a database outage), the drain on SIGTERM with answers in flight,
// the second signal, the bind address, and a start refused for a bad setting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "integration/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using itest::PostTurn;
using itest::TurnBody;

// GET with the answer's headers.
struct Answer {
  long status = 0;
  std::string body, cache_control, content_type;
};

Answer Fetch(unsigned short port, const std::string& path) {
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.timeout = 5s;
  auto res = http::Do(req);
  if (!res) return {};
  return {res->status, res->body, res->Header("cache-control"), res->Header("content-type")};
}

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ITEST_REQUIRE_DB(mdb_);
    ASSERT_TRUE(mdb_.Answers());
  }
  void TearDown() override {
    if (!mdb_.Answers()) {
      EXPECT_TRUE(mdb_.Start());
    }
  }

  // A stream answer of `pieces` pieces, `gap` apart.
  void SlowAnswer(int pieces, std::chrono::milliseconds gap) {
    std::vector<std::string> texts;
    for (int i = 1; i <= pieces; ++i) texts.push_back("p" + std::to_string(i) + " ");
    up_.EditBrain([texts, gap](itest::Brain& b) {
      b.stream_reply = [texts, gap](const fakes::GeminiRequest&) -> std::optional<fakes::GeminiReply> {
        return fakes::GeminiReply::Texts(texts).Delay(gap);
      };
    });
  }

  // Posts a turn on a thread of its own; `first` turns true at the first answer piece.
  struct Running {
    std::thread thread;
    std::atomic<bool> first{false};
    itest::TurnResult result;
  };
  void Post(Running& run, unsigned short port, std::int64_t bot, const std::string& chat) {
    run.thread = std::thread([&run, port, bot, chat] {
      run.result = PostTurn(port, TurnBody(bot, chat, "Tell me slowly"), 60s, [&](const itest::SSEEvent& e) {
        if (e.type == "ai_response") run.first = true;
      });
    });
  }

  // Waits for the process to end; its exit status, -1 when it did not.
  static int WaitExit(itest::ServiceProcess& svc, std::chrono::milliseconds limit) {
    return itest::WaitFor([&] { return !svc.Alive(); }, limit) ? svc.ExitStatus() : -1;
  }

  itest::MariaDB& mdb_ = itest::SharedMariaDB();
  itest::Upstreams up_;
};

TEST_F(OperationsTest, HealthAndReadinessAnswerWithoutCachingOrLogging) {
  itest::ServiceProcess svc(mdb_, up_);
  ASSERT_TRUE(svc.Start());
  const std::size_t log_size = svc.Logs().size();
  for (int i = 0; i < 20; ++i) {
    const Answer h = Fetch(svc.Port(), "/healthz");
    ASSERT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "ok\n");
    EXPECT_EQ(h.cache_control, "no-store");
    EXPECT_EQ(h.content_type, "text/plain; charset=utf-8");
  }
  EXPECT_EQ(svc.Logs().size(), log_size) << "a health check wrote to the log:\n" << svc.Logs().substr(log_size);
  const Answer r = Fetch(svc.Port(), "/readyz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ready\n");
  EXPECT_EQ(r.cache_control, "no-store");
}

TEST_F(OperationsTest, ReadinessFollowsADatabaseOutageWhileHealthStaysUp) {
  itest::ServiceProcess svc(mdb_, up_);
  ASSERT_TRUE(svc.Start());
  ASSERT_EQ(Fetch(svc.Port(), "/readyz").status, 200);

  ASSERT_TRUE(mdb_.Stop());
  const auto start = itest::Clock::now();
  const Answer down = Fetch(svc.Port(), "/readyz");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "not ready\n");
  EXPECT_LT(itest::Clock::now() - start, 2500ms) << "readiness must answer within about its 1 s limit";
  EXPECT_EQ(Fetch(svc.Port(), "/healthz").status, 200);

  ASSERT_TRUE(mdb_.Start());
  EXPECT_TRUE(itest::WaitFor([&] { return Fetch(svc.Port(), "/readyz").status == 200; }, 10s));
  const std::string logs = svc.Logs();
  EXPECT_NE(logs.find("Not ready: "), std::string::npos) << logs;
  EXPECT_NE(logs.find("Ready again: the database answers"), std::string::npos) << logs;
  svc.ExpectNoSecrets();
}

TEST_F(OperationsTest, DrainLetsASlowAnswerFinishAndRefusesNewConnections) {
  itest::ServiceProcess svc(mdb_, up_, {{"SHUTDOWN_GRACE_SECONDS", "20"}});
  ASSERT_TRUE(svc.Start());
  const auto bot = itest::SeedBot(mdb_.Pool(), {});
  SlowAnswer(6, 300ms);
  const std::string chat = itest::NewChatID("drain-slow");
  Running run;
  Post(run, svc.Port(), bot, chat);
  ASSERT_TRUE(itest::WaitFor([&] { return run.first.load(); }, 10s));

  const auto signalled = itest::Clock::now();
  svc.Signal(SIGTERM);
  EXPECT_TRUE(itest::WaitFor([&] { return !itest::CanConnect(svc.Port()); }, 2s))
      << "the listener stayed open while draining";
  run.thread.join();
  EXPECT_EQ(run.result.status, 200) << run.result.Describe();
  EXPECT_EQ(run.result.LastAnswer(), "p1 p2 p3 p4 p5 p6 ");

  EXPECT_EQ(WaitExit(svc, 10s), 0) << svc.Stdout() << svc.Stderr();
  EXPECT_LT(itest::Clock::now() - signalled, 20s);
  const auto rows = itest::ChatLog(mdb_.Pool(), chat);
  ASSERT_EQ(itest::Roles(rows), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(rows[1].message, "p1 p2 p3 p4 p5 p6 ");
  const std::string logs = svc.Logs();
  EXPECT_NE(logs.find("Received SIGTERM: draining "), std::string::npos) << logs;
  EXPECT_NE(logs.find(" connections with 1 open streams; new connections are refused, grace time 20 s"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("0 requests still running at the grace time were ended, 0 connections cut, 0 left running"),
            std::string::npos)
      << logs;
}

TEST_F(OperationsTest, DrainEndsAnAnswerLongerThanTheGraceTimeAndRecordsWhatWasStreamed) {
  itest::ServiceProcess svc(mdb_, up_, {{"SHUTDOWN_GRACE_SECONDS", "1"}});
  ASSERT_TRUE(svc.Start());
  const auto bot = itest::SeedBot(mdb_.Pool(), {.texts = true});  // through the tool answer
  up_.AddDemoKnowledge(bot);
  SlowAnswer(40, 250ms);  // ten seconds of answer
  const std::string chat = itest::NewChatID("drain-long");
  Running run;
  Post(run, svc.Port(), bot, chat);
  ASSERT_TRUE(itest::WaitFor([&] { return run.first.load(); }, 10s));

  const auto signalled = itest::Clock::now();
  svc.Signal(SIGTERM);
  run.thread.join();
  const auto ended = itest::Clock::now() - signalled;
  EXPECT_EQ(run.result.status, 200) << run.result.Describe();
  EXPECT_TRUE(run.result.error.empty()) << "the stream did not end cleanly: " << run.result.error;
  const std::string partial = run.result.LastAnswer();
  EXPECT_TRUE(partial.starts_with("p1 ")) << partial;
  EXPECT_EQ(partial.find("p40"), std::string::npos) << "the answer ran to its end";
  EXPECT_GE(ended, 900ms);
  EXPECT_LT(ended, 5s);

  EXPECT_EQ(WaitExit(svc, 10s), 0) << svc.Stdout() << svc.Stderr();
  const auto rows = itest::ChatLog(mdb_.Pool(), chat);
  ASSERT_EQ(itest::Roles(rows), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(rows[1].message, partial);
  EXPECT_GT(rows[1].completionTokens, 0);
  EXPECT_NE(svc.Logs().find("1 requests still running at the grace time were ended, 0 connections cut, 0 left running"),
            std::string::npos)
      << svc.Logs();
}

// A turn still waiting on a model call that is not streamed when the grace
// time ends is cut with the process; the visitor's message is stored all the
// same. One case per such call before the answer.
struct HeldCallCase {
  const char* name;
  const char* marker;  // the held prompt's words
  bool contact;        // a bot with a contact address (the contact-intent check runs)
};

void PrintTo(const HeldCallCase& c, std::ostream* os) { *os << c.name; }

class DrainHeldCallTest : public OperationsTest, public ::testing::WithParamInterface<HeldCallCase> {};

TEST_P(DrainHeldCallTest, VisitorsMessageIsStoredWhenTheDrainCutsTheTurn) {
  const HeldCallCase& c = GetParam();
  itest::ServiceProcess svc(mdb_, up_, {{"SHUTDOWN_GRACE_SECONDS", "1"}});
  ASSERT_TRUE(svc.Start());
  const auto bot = itest::SeedBot(mdb_.Pool(), {.email = c.contact ? "team@lodge.example" : ""});
  const std::string marker = c.marker;
  std::atomic<bool> held{false};
  up_.EditBrain([&](itest::Brain& b) {
    b.unary_reply = [&, marker](const fakes::GeminiRequest& r) -> std::optional<fakes::GeminiReply> {
      if (itest::JoinedTexts(r).find(marker) == std::string::npos) return std::nullopt;
      held = true;
      return fakes::GeminiReply::Texts({"false"}).FirstDelay(60s);
    };
  });
  const std::string chat = itest::NewChatID(std::string("drain-held-") + c.name);
  std::thread poster([&] { PostTurn(svc.Port(), TurnBody(bot, chat, "Are you still there?"), 60s); });
  ASSERT_TRUE(itest::WaitFor([&] { return held.load(); }, 10s));

  svc.Signal(SIGTERM);
  EXPECT_EQ(WaitExit(svc, 15s), 0) << svc.Stdout() << svc.Stderr();
  poster.join();
  const auto rows = itest::ChatLog(mdb_.Pool(), chat);
  ASSERT_EQ(itest::Roles(rows), (std::vector<std::string>{"user"}));
  EXPECT_EQ(rows[0].message, "Are you still there?");
}

INSTANTIATE_TEST_SUITE_P(
    HeldCalls, DrainHeldCallTest,
    ::testing::Values(HeldCallCase{"contact_intent", "determines if a user wants to send a contact form", true},
                      HeldCallCase{"selection", "helps decide which special tools", false}),
    [](const ::testing::TestParamInfo<HeldCallCase>& i) { return std::string(i.param.name); });

TEST_F(OperationsTest, SecondSignalEndsTheProcessAtOnce) {
  itest::ServiceProcess svc(mdb_, up_, {{"SHUTDOWN_GRACE_SECONDS", "60"}});
  ASSERT_TRUE(svc.Start());
  const auto bot = itest::SeedBot(mdb_.Pool(), {});
  SlowAnswer(100, 300ms);
  Running run;
  Post(run, svc.Port(), bot, itest::NewChatID("drain-twice"));
  ASSERT_TRUE(itest::WaitFor([&] { return run.first.load(); }, 10s));
  svc.Signal(SIGINT);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(svc.Alive()) << "the first signal must drain, not end the process";
  svc.Signal(SIGINT);
  EXPECT_EQ(WaitExit(svc, 3s), 128 + SIGINT);
  run.thread.join();
  EXPECT_NE(svc.Logs().find("Received SIGINT again: exiting at once"), std::string::npos) << svc.Logs();
}

bool CanConnectIPv6Loopback(unsigned short port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_F(OperationsTest, HostRestrictsTheListenerToThatAddress) {
  // Without HOST: every interface, [::1] included.
  itest::ServiceProcess all(mdb_, up_);
  ASSERT_TRUE(all.Start());
  if (!CanConnectIPv6Loopback(all.Port())) GTEST_SKIP() << "no IPv6 loopback on this machine";

  itest::ServiceProcess svc(mdb_, up_, {{"HOST", "127.0.0.1"}});
  ASSERT_TRUE(svc.Start());
  EXPECT_EQ(Fetch(svc.Port(), "/healthz").status, 200);
  EXPECT_FALSE(CanConnectIPv6Loopback(svc.Port())) << "HOST=127.0.0.1 listens on [::1] too";
  EXPECT_NE(svc.Logs().find("Server starting on 127.0.0.1:" + std::to_string(svc.Port()) + "..."),
            std::string::npos)
      << svc.Logs();
}

// In production the log file is the only log: a setting that stops the
// start must also reach standard error, where the service manager looks.
TEST_F(OperationsTest, BadSettingStopsTheStartNamingItOnStandardError) {
  itest::ServiceProcess svc(mdb_, up_, {{"HTTP_MAX_CONNECTIONS_PER_IP", "2x"}});
  std::ofstream(svc.Dir() + "/.env.production") << "# production\n";
  EXPECT_FALSE(svc.Start());
  EXPECT_EQ(WaitExit(svc, 5s), 1);
  const std::string line =
      "Invalid setting HTTP_MAX_CONNECTIONS_PER_IP=\"2x\": expected a whole number from 1 to 1000000";
  EXPECT_NE(svc.Stderr().find("ERROR: "), std::string::npos) << svc.Stderr();
  EXPECT_NE(svc.Stderr().find(line + "\n"), std::string::npos) << svc.Stderr();
  EXPECT_NE(svc.Logs().find(line), std::string::npos) << svc.Logs();
  EXPECT_EQ(svc.Stdout(), "");  // production: no console copy
  EXPECT_EQ(svc.Logs().find("Server starting"), std::string::npos) << svc.Logs();
}

}  // namespace

// The service against a misbehaving Gemini API: 503 storms, connections reset
// mid-stream and streams that stall. Each row says what the visitor sees, what
// is recorded and how long the turn may take; after every fault the same
// service answers a normal turn.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "integration/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::GeminiReply;

// Which answer source the turn goes through: the direct streaming request
// (a bot without knowledge bases) or the client's stream with tool results
// (a bot with a text knowledge base).
enum class Path { direct, tools };

struct GeminiFaultCase {
  std::string name;
  Path path;
  // The reply to the n-th answer request of the faulty turn (from 1).
  std::function<GeminiReply(int n)> reply;
  int answer_requests;            // answer requests the turn makes
  std::string plain_line;         // a plain "data:" line that must appear, "" = none may
  std::string last_answer;        // the last "ai_response" message
  std::optional<std::string> recorded;  // the stored assistant turn; nullopt = none stored
  std::chrono::milliseconds at_least{0};
  std::chrono::milliseconds at_most{10s};
};

std::ostream& operator<<(std::ostream& o, const GeminiFaultCase& c) { return o << c.name; }

class GeminiFaultTest : public ::testing::TestWithParam<GeminiFaultCase> {
 protected:
  void SetUp() override { ITEST_REQUIRE_DB(mdb_); }
  itest::MariaDB& mdb_ = itest::SharedMariaDB();
  itest::Upstreams up_;
};

TEST_P(GeminiFaultTest, TurnEndsAsExpectedAndTheNextTurnSucceeds) {
  const GeminiFaultCase& c = GetParam();
  itest::ServiceProcess svc(mdb_, up_, {{"GEMINI_STALL_TIMEOUT_SECONDS", "1"}});
  ASSERT_TRUE(svc.Start());
  const bool tools = c.path == Path::tools;
  const auto bot = itest::SeedBot(mdb_.Pool(), {.texts = tools});
  up_.AddDemoKnowledge(bot);

  auto count = std::make_shared<std::atomic<int>>(0);
  up_.EditBrain([&](itest::Brain& b) {
    b.stream_reply = [count, reply = c.reply](const fakes::GeminiRequest&) -> std::optional<GeminiReply> {
      return reply(++*count);
    };
  });

  const std::string chat = itest::NewChatID(c.name);
  auto turn = itest::PostTurn(svc.Port(), itest::TurnBody(bot, chat, "What time is check-in?"), 40s);
  ASSERT_EQ(turn.status, 200) << turn.Describe();
  EXPECT_EQ(turn.content_type, "text/event-stream");
  EXPECT_EQ(count->load(), c.answer_requests);
  EXPECT_EQ(turn.LastAnswer(), c.last_answer) << turn.Describe();
  if (c.plain_line.empty()) {
    for (const auto& e : turn.events) EXPECT_TRUE(e.IsJSON()) << "unexpected plain line: " << e.data;
  } else {
    EXPECT_TRUE(turn.HasPlain(c.plain_line)) << turn.Describe();
  }
  if (tools) {
    EXPECT_TRUE(turn.HasEvent("tool_result", "qdrant_text")) << turn.Describe();
  }
  EXPECT_GE(turn.took, c.at_least);
  EXPECT_LE(turn.took, c.at_most);

  const auto rows = itest::ChatLog(mdb_.Pool(), chat);
  if (c.recorded) {
    ASSERT_EQ(itest::Roles(rows), (std::vector<std::string>{"user", "assistant"}));
    EXPECT_EQ(rows[1].message, *c.recorded);
  } else {
    EXPECT_EQ(itest::Roles(rows), (std::vector<std::string>{"user"}));
  }

  // The fault is over: the same process answers and records a normal turn.
  up_.EditBrain([](itest::Brain& b) { b.stream_reply = nullptr; });
  const std::string next = itest::NewChatID(c.name + "-next");
  auto healthy = itest::PostTurn(svc.Port(), itest::TurnBody(bot, next, "And check-out?"));
  ASSERT_EQ(healthy.status, 200) << healthy.Describe();
  EXPECT_EQ(healthy.LastAnswer(), "Happy to help.");
  EXPECT_EQ(itest::Roles(itest::ChatLog(mdb_.Pool(), next)), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_TRUE(svc.Alive());
  svc.ExpectNoSecrets();
}

GeminiReply Ok() { return GeminiReply::Texts({"Check-in ", "is at 14:00."}); }

// The small one-shot requests made before the answer (the contact-intent
// check and the tool selection) never get a byte back: the stall guard ends
// each, the check counts as "no", the selection as "none", and the turn is
// answered without them.
TEST(GeminiUnaryStallTest, ChecksBeforeTheAnswerGiveUpAtTheStallLimit) {
  itest::MariaDB& mdb = itest::SharedMariaDB();
  ITEST_REQUIRE_DB(mdb);
  itest::Upstreams up;
  up.EditBrain([](itest::Brain& b) {
    b.unary_reply = [](const fakes::GeminiRequest&) -> std::optional<GeminiReply> {
      return GeminiReply::Texts({"true"}).FirstDelay(1h);
    };
  });
  itest::ServiceProcess svc(mdb, up, {{"GEMINI_STALL_TIMEOUT_SECONDS", "1"}});
  ASSERT_TRUE(svc.Start());
  const auto bot = itest::SeedBot(mdb.Pool(), {.email = "team@lodge.example"});
  const std::string chat = itest::NewChatID("unary-stall");
  auto turn = itest::PostTurn(svc.Port(), itest::TurnBody(bot, chat, "Please pass on my message"), 30s);
  ASSERT_EQ(turn.status, 200) << turn.Describe();
  EXPECT_EQ(turn.LastAnswer(), "Happy to help.");
  EXPECT_FALSE(turn.HasEvent("engagement", "send_email"));
  EXPECT_LT(turn.took, 8s);
  EXPECT_EQ(itest::Roles(itest::ChatLog(mdb.Pool(), chat)), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(up.Gemini().RequestCount(), 3u) << "contact check, selection, answer";
  svc.ExpectNoSecrets();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, GeminiFaultTest,
    ::testing::Values(
        // Three 503s in the direct request: retried after 1 s and 2 s, then
        // the plain line and the apology; nothing recorded.
        GeminiFaultCase{"storm_503_direct", Path::direct, [](int) { return GeminiReply::Error(503); }, 3,
                        "AI service is temporarily unavailable. Please try again in a moment.",
                        itest::kTechnicalDifficulties, std::nullopt, 3s, 10s},
        // Two 503s, then an answer: the third attempt's text is recorded.
        GeminiFaultCase{"storm_503_direct_recovers", Path::direct,
                        [](int n) { return n < 3 ? GeminiReply::Error(503) : Ok(); }, 3, "",
                        "Check-in is at 14:00.", "Check-in is at 14:00.", 3s, 10s},
        // The answer with tool results through the client: same retries.
        GeminiFaultCase{"storm_503_tools", Path::tools, [](int) { return GeminiReply::Error(503); }, 3, "",
                        itest::kTechnicalDifficulties, std::nullopt, 3s, 10s},
        GeminiFaultCase{"storm_503_tools_recovers", Path::tools,
                        [](int n) { return n < 2 ? GeminiReply::Error(503) : Ok(); }, 2, "",
                        "Check-in is at 14:00.", "Check-in is at 14:00.", 1s, 10s},
        // A reset after two pieces of the direct request ends its reading like
        // the end of the body: what arrived is the answer.
        GeminiFaultCase{"reset_mid_stream_direct", Path::direct,
                        [](int) { return GeminiReply::Texts({"Check-in ", "is at"}).ThenReset(); }, 1, "",
                        "Check-in is at", "Check-in is at", 0ms, 5s},
        // A reset in the client's stream is no retryable error: the partial
        // answer is replaced by the apology and nothing is recorded.
        GeminiFaultCase{"reset_mid_stream_tools", Path::tools,
                        [](int) { return GeminiReply::Texts({"Check-in ", "is at"}).ThenReset(); }, 1, "",
                        itest::kTechnicalDifficulties, std::nullopt, 0ms, 5s},
        // A stream that stops sending after a piece: the stall guard (1 s
        // here) ends it instead of waiting for ever.
        GeminiFaultCase{"stall_mid_stream_tools", Path::tools,
                        [](int) { return GeminiReply::Texts({"Check-in "}).ThenStall(); }, 1, "",
                        itest::kTechnicalDifficulties, std::nullopt, 1s, 6s},
        // A stream that never sends its first byte.
        GeminiFaultCase{"stall_before_first_byte_tools", Path::tools,
                        [](int) { return Ok().FirstDelay(1h); }, 1, "", itest::kTechnicalDifficulties,
                        std::nullopt, 1s, 6s}),
    [](const ::testing::TestParamInfo<GeminiFaultCase>& i) { return i.param.name; });

}  // namespace

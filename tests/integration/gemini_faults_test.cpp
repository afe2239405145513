// The service against a misbehaving Gemini API: 503 storms, connections reset
// or closed mid-stream, streams that stall or outlast the bound on an answer,
// garbled chunks. Each row says what the visitor sees (one error text at
// most, the "interrupted" note when an answer broke off), what is recorded,
// how the turn is counted and how long it may take; after every fault the
// same service answers a normal turn.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>

#include "integration/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::GeminiChunk;
using fakes::GeminiReply;

// Which answer source the turn goes through: the direct streaming request
// (a bot without knowledge bases) or the client's stream with tool results
// (a bot with a text knowledge base).
enum class Path { direct, tools };

inline constexpr const char* kInterruptedNote = "The answer was cut short. Please ask again if you need the rest.";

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
  // How the turn is counted (velto_chat_turns_total): "answered",
  // "interrupted" (the stream ends with the "interrupted" note) or "failed".
  std::string outcome = "answered";
  std::map<std::string, std::string> env = {};
};

std::ostream& operator<<(std::ostream& o, const GeminiFaultCase& c) { return o << c.name; }

// The texts that tell the visitor the answer failed (plain lines and the
// apology): one at most per turn.
int ErrorTexts(const itest::TurnResult& turn) {
  int n = 0;
  for (const auto& e : turn.events) {
    if (!e.IsJSON() && e.data.find("AI service") != std::string::npos) ++n;
    if (!e.IsJSON() && e.data.find("AI request") != std::string::npos) ++n;
    if (e.type == "ai_response" && e.message == itest::kTechnicalDifficulties) ++n;
  }
  return n;
}

// velto_chat_turns_total{mode=..,outcome=..} as the metrics listener shows it.
double TurnsCounted(unsigned short metricsPort, const std::string& outcome, const std::string& mode) {
  auto [status, body] = itest::Get(metricsPort, "/metrics");
  EXPECT_EQ(status, 200) << body;
  const std::string series = "velto_chat_turns_total{mode=\"" + mode + "\",outcome=\"" + outcome + "\"} ";
  const std::size_t at = body.find(series);
  if (at == std::string::npos) return -1;
  return std::strtod(body.c_str() + at + series.size(), nullptr);
}

class GeminiFaultTest : public ::testing::TestWithParam<GeminiFaultCase> {
 protected:
  void SetUp() override { ITEST_REQUIRE_DB(mdb_); }
  itest::MariaDB& mdb_ = itest::SharedMariaDB();
  itest::Upstreams up_;
};

TEST_P(GeminiFaultTest, TurnEndsAsExpectedAndTheNextTurnSucceeds) {
  const GeminiFaultCase& c = GetParam();
  std::map<std::string, std::string> env = {{"GEMINI_STALL_TIMEOUT_SECONDS", "1"}};
  for (const auto& [k, v] : c.env) env[k] = v;
  itest::ServiceProcess svc(mdb_, up_, env);
  svc.EnableMetrics();
  ASSERT_TRUE(svc.Start());
  const bool tools = c.path == Path::tools;
  const std::string mode = c.outcome == "failed" ? "none" : tools ? "manual" : "direct";
  const double counted_before = TurnsCounted(svc.MetricsPort(), c.outcome, mode);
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
  EXPECT_LE(ErrorTexts(turn), 1) << turn.Describe();
  if (tools) {
    EXPECT_TRUE(turn.HasEvent("tool_result", "qdrant_text")) << turn.Describe();
  }
  // The note comes once, last, and only when the answer broke off.
  int notes = 0;
  for (const auto& e : turn.events) notes += e.type == "interrupted";
  if (c.outcome == "interrupted") {
    ASSERT_FALSE(turn.events.empty());
    EXPECT_EQ(turn.events.back().type, "interrupted") << turn.Describe();
    EXPECT_EQ(turn.events.back().message, kInterruptedNote);
    EXPECT_EQ(notes, 1) << turn.Describe();
  } else {
    EXPECT_EQ(notes, 0) << turn.Describe();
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
  EXPECT_EQ(TurnsCounted(svc.MetricsPort(), c.outcome, mode), counted_before + 1)
      << "velto_chat_turns_total{outcome=\"" << c.outcome << "\",mode=\"" << mode << "\"}";
  const std::string logs = svc.Logs();
  EXPECT_EQ(logs.find("Answer cut short after ") != std::string::npos, c.outcome == "interrupted") << logs;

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
        // one plain line; nothing recorded.
        GeminiFaultCase{"storm_503_direct", Path::direct, [](int) { return GeminiReply::Error(503); }, 3,
                        "AI service is temporarily unavailable. Please try again in a moment.", "", std::nullopt,
                        3s, 10s, "failed"},
        // Two 503s, then an answer: the third attempt's text is recorded.
        GeminiFaultCase{"storm_503_direct_recovers", Path::direct,
                        [](int n) { return n < 3 ? GeminiReply::Error(503) : Ok(); }, 3, "",
                        "Check-in is at 14:00.", "Check-in is at 14:00.", 3s, 10s},
        // A 400 is not retried: one request, one plain line.
        GeminiFaultCase{"bad_request_direct", Path::direct, [](int) { return GeminiReply::Error(400); }, 1,
                        "AI service error. Please try again.", "", std::nullopt, 0ms, 5s, "failed"},
        // The answer with tool results through the client: same retries.
        GeminiFaultCase{"storm_503_tools", Path::tools, [](int) { return GeminiReply::Error(503); }, 3, "",
                        itest::kTechnicalDifficulties, std::nullopt, 3s, 10s, "failed"},
        GeminiFaultCase{"storm_503_tools_recovers", Path::tools,
                        [](int n) { return n < 2 ? GeminiReply::Error(503) : Ok(); }, 2, "",
                        "Check-in is at 14:00.", "Check-in is at 14:00.", 1s, 10s},
        // A connection reset, or closed in good order, after two pieces: the
        // visitor keeps them with the note; the row holds what was shown.
        GeminiFaultCase{"reset_mid_stream_direct", Path::direct,
                        [](int) { return GeminiReply::Texts({"Check-in ", "is at"}).ThenReset(); }, 1, "",
                        "Check-in is at", "Check-in is at", 0ms, 5s, "interrupted"},
        GeminiFaultCase{"reset_mid_stream_tools", Path::tools,
                        [](int) { return GeminiReply::Texts({"Check-in ", "is at"}).ThenReset(); }, 1, "",
                        "Check-in is at", "Check-in is at", 0ms, 5s, "interrupted"},
        GeminiFaultCase{"closed_mid_stream_direct", Path::direct,
                        [](int) { return GeminiReply::Texts({"Check-in ", "is at"}).ThenClose(); }, 1, "",
                        "Check-in is at", "Check-in is at", 0ms, 5s, "interrupted"},
        GeminiFaultCase{"closed_mid_stream_tools", Path::tools,
                        [](int) { return GeminiReply::Texts({"Check-in ", "is at"}).ThenClose(); }, 1, "",
                        "Check-in is at", "Check-in is at", 0ms, 5s, "interrupted"},
        // Closed before any text: as for a request that failed, not retried.
        GeminiFaultCase{"closed_before_text_direct", Path::direct,
                        [](int) { return GeminiReply::Of({GeminiChunk().Thought("hmm")}).ThenClose(); }, 1,
                        "Failed to contact AI service.", "", std::nullopt, 0ms, 5s, "failed"},
        // A stream that stops sending after a piece: the stall guard (1 s
        // here) ends it instead of waiting for ever, in both sources.
        GeminiFaultCase{"stall_mid_stream_direct", Path::direct,
                        [](int) { return GeminiReply::Texts({"Check-in ", "is at"}).ThenStall(); }, 1, "",
                        "Check-in is at", "Check-in is at", 1s, 6s, "interrupted"},
        GeminiFaultCase{"stall_mid_stream_tools", Path::tools,
                        [](int) { return GeminiReply::Texts({"Check-in "}).ThenStall(); }, 1, "", "Check-in ",
                        "Check-in ", 1s, 6s, "interrupted"},
        // A stream that never sends its first byte.
        GeminiFaultCase{"stall_before_first_byte_direct", Path::direct, [](int) { return Ok().FirstDelay(1h); }, 1,
                        "Failed to contact AI service.", "", std::nullopt, 1s, 6s, "failed"},
        GeminiFaultCase{"stall_before_first_byte_tools", Path::tools, [](int) { return Ok().FirstDelay(1h); }, 1,
                        "", itest::kTechnicalDifficulties, std::nullopt, 1s, 6s, "failed"},
        // An answer that keeps moving (a piece every 700 ms, the guard at 1 s)
        // is never cut by the guard...
        GeminiFaultCase{"slow_but_moving_direct", Path::direct,
                        [](int) { return GeminiReply::Texts({"Check", "-in ", "is ", "at ", "14:00."}).Delay(700ms); },
                        1, "", "Check-in is at 14:00.", "Check-in is at 14:00.", 2500ms, 8s},
        // ...only by the bound on one answer, here 2 s.
        GeminiFaultCase{"past_the_answer_bound_direct", Path::direct,
                        [](int) {
                          return GeminiReply::Texts({"Check", "-in ", "is ", "at ", "14:00", " sharp."}).Delay(700ms);
                        },
                        1, "", "Check-in is ", "Check-in is ", 2s, 5s, "interrupted",
                        {{"GEMINI_MAX_ANSWER_SECONDS", "2"}}},
        // A garbled chunk is skipped and logged; the parts after it stay.
        GeminiFaultCase{"garbled_chunk_tools", Path::tools,
                        [](int) {
                          return GeminiReply::Of({GeminiChunk().Text("Check-in "),
                                                  GeminiChunk().Malformed(R"({"candidates": [{"content": )"),
                                                  GeminiChunk().Text("is at 14:00.").Finish()});
                        },
                        1, "", "Check-in is at 14:00.", "Check-in is at 14:00.", 0ms, 5s},
        GeminiFaultCase{"garbled_chunk_direct", Path::direct,
                        [](int) {
                          return GeminiReply::Of({GeminiChunk().Text("Check-in "),
                                                  GeminiChunk().Malformed(R"({"candidates": {"content": 7}})"),
                                                  GeminiChunk().Text("is at 14:00.").Finish()});
                        },
                        1, "", "Check-in is at 14:00.", "Check-in is at 14:00.", 0ms, 5s},
        // Garbled on the way (cut inside a string): the array's framing
        // still tells where the next response starts.
        GeminiFaultCase{"garbled_syntax_direct", Path::direct,
                        [](int) {
                          return GeminiReply::Of(
                              {GeminiChunk().Text("Check-in "),
                               GeminiChunk().Malformed(R"({"candidates": [{"content": {"parts": [{"text": "is a)"),
                               GeminiChunk().Text("is at 14:00.").Finish()});
                        },
                        1, "", "Check-in is at 14:00.", "Check-in is at 14:00.", 0ms, 5s}),
    [](const ::testing::TestParamInfo<GeminiFaultCase>& i) { return i.param.name; });

// The automatic mode asks again only what the retry rule calls retryable: a
// 400 to its first request goes straight to the manual mode (no 2 s and 3 s
// waits, no second and third request), a 503 is asked three times.
TEST(GeminiAutomaticRetryTest, OnlyRetryableErrorsAreAskedAgain) {
  itest::MariaDB& mdb = itest::SharedMariaDB();
  ITEST_REQUIRE_DB(mdb);
  for (const int status : {400, 503}) {
    SCOPED_TRACE(status);
    itest::Upstreams up;
    up.EditBrain([status](itest::Brain& b) {
      b.unary_reply = [status](const fakes::GeminiRequest& r) -> std::optional<GeminiReply> {
        if (r.body.is_object() && r.body.contains("tools")) return GeminiReply::Error(status);
        return std::nullopt;
      };
    });
    itest::ServiceProcess svc(mdb, up, {{"ENABLE_AUTO_FUNCTION_CALLING", "true"}});
    ASSERT_TRUE(svc.Start());
    const auto bot = itest::SeedBot(mdb.Pool(), {.texts = true});
    up.AddDemoKnowledge(bot);
    const std::string chat = itest::NewChatID("auto-" + std::to_string(status));
    auto turn = itest::PostTurn(svc.Port(), itest::TurnBody(bot, chat, "What time is check-in?"), 30s);
    ASSERT_EQ(turn.status, 200) << turn.Describe();
    EXPECT_EQ(turn.LastAnswer(), "Happy to help.");
    std::size_t first = 0;
    for (const auto& r : up.Gemini().Requests()) first += r.body.is_object() && r.body.contains("tools");
    EXPECT_EQ(first, status == 400 ? 1u : 3u);
    if (status == 400) {
      EXPECT_LT(turn.took, 4s);
    } else {
      EXPECT_GE(turn.took, 5s);  // the 2 s and 3 s waits
    }
    EXPECT_EQ(itest::Roles(itest::ChatLog(mdb.Pool(), chat)), (std::vector<std::string>{"user", "assistant"}));
  }
}

}  // namespace

// The sources without the model client: the canned Markdown stream and the
// direct streaming request with its plain error lines and retries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>

#include "fakes/fake_server.hpp"

#include "ai_test_support.hpp"

namespace handlers {
namespace {

using namespace testing_support;
using fakes::GeminiChunk;
using fakes::GeminiReply;
using ::testing::ElementsAre;

// A conversation that does not end with the visitor's turn skips the manual
// tools and goes straight to the fallback.
const std::vector<AIMessage> kNoVisitorTurn = {{"system", "S"}, {"user", "Q"}, {"assistant", "Earlier"}};

using FallbackTest = GenerationTest;

TEST_F(FallbackTest, CannedStreamWritesNineGrowingPlainTexts) {
  env.testStream = true;
  Generate(kNoVisitorTurn);

  auto writes = w.Writes();
  ASSERT_EQ(writes.size(), 9u);
  std::string text;
  for (size_t i = 0; i < writes.size(); ++i) {
    text += cannedMarkdownChunks()[i];
    // One "data:" line per line of the text, blank lines included.
    std::string frame;
    for (size_t at = 0; at <= text.size();) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      frame += "data: " + text.substr(at, nl - at) + "\n";
      at = nl + 1;
    }
    EXPECT_EQ(writes[i], frame + "\n");
  }
  EXPECT_TRUE(text.starts_with("# Welcome to Velto Chat\n\n"));
  EXPECT_NE(text.find("[Visit our site](https://velto.chat)\n\n"), std::string::npos);
  EXPECT_NE(text.find("[Send us a message](#contact-form)\n\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("Thank you!"));
  EXPECT_EQ(w.Flushes(), 9);
  EXPECT_EQ(sleeps.Waits(), std::vector<std::chrono::milliseconds>(9, 350ms));
  EXPECT_EQ(Requests().size(), 0u);

  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].message, text);
  EXPECT_EQ(stored[0].completion, estimateCompletionTokens(text));
  EXPECT_EQ(stored[0].prompt, estimatePromptTokens(kNoVisitorTurn));
  EXPECT_EQ(stored[0].lowq, 0);
}

// The switch off (its readings are in the settings table): the direct request.
TEST_F(FallbackTest, CannedStreamOffAsksTheModel) {
  env.testStream = false;
  gemini.Push(GeminiReply::Texts({"Direct"}));
  Generate(kNoVisitorTurn);
  EXPECT_EQ(Requests().size(), 1u);
}

// The stream opens with a tool_result event that has an empty message. The reasoning is not shown
// in the events' messages checked here but is appended to the recorded turn. Each answer event
// carries the text so far, so the third event holds "Hi there" and not just " there".
TEST_F(FallbackTest, DirectRequestStreamsAndRecordsWithReasoning) {
  gemini.Push(GeminiReply::Of({GeminiChunk().Thought("because"), GeminiChunk().Text("Hi"), GeminiChunk().Text(" there")}));
  Generate(kNoVisitorTurn);

  auto events = Events();
  ASSERT_THAT(Keys(events), ElementsAre("tool_result", "ai_response", "ai_response"));
  EXPECT_EQ(events[0].message, "");
  EXPECT_EQ(events[2].message, "Hi there");

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "streamGenerateContent");
  EXPECT_EQ(reqs[0].model, "gemini-3-flash-preview");
  // The direct request has no alt parameter. The manual mode tests rely on this to recognise the
  // fallback.
  EXPECT_EQ(reqs[0].alt, "");
  EXPECT_EQ(reqs[0].api_key, "test-key");
  EXPECT_EQ(reqs[0].key_param, "");  // the key never travels in the address
  EXPECT_EQ(reqs[0].raw.Header("content-type"), "application/json");
  // The body is compared as raw text, so key order and number format count here: temperature must
  // be written as 1. The system message travels as an ordinary user entry.
  EXPECT_EQ(reqs[0].raw.body,
            R"({"contents":[{"role":"user","parts":[{"text":"S"}]},{"role":"user","parts":[{"text":"Q"}]},)"
            R"({"role":"model","parts":[{"text":"Earlier"}]}],)"
            R"("generationConfig":{"temperature":1,"topP":0.95,"topK":40,"maxOutputTokens":1400}})");

  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].message, "Hi there\n\n<thinking>\nbecause\n\n</thinking>");
  // The reasoning is left out of the completion estimate: "Hi there" has 8 bytes and counts as 2
  // tokens.
  EXPECT_EQ(stored[0].completion, estimateCompletionTokens("Hi there"));
  EXPECT_EQ(stored[0].lowq, 0);
}

TEST_F(FallbackTest, DirectRequestUsesTheConfiguredModel) {
  geminiSettings->Change([](geminiutil::Settings& s) { s.model = "gemini-test-model"; });
  gemini.Push(GeminiReply::Texts({"x <lowq> y"}));
  Generate(kNoVisitorTurn);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].model, "gemini-test-model");
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].lowq, 1);
}

struct DirectCase {
  const char* name;
  // Served in order, one per attempt. Their number is also the expected number of requests, so a
  // case fails if the code stops early or tries once too often.
  std::vector<GeminiReply> replies;
  // The pauses between attempts, hence one fewer than the replies: three attempts wait 1s and then
  // 2s.
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> plainLines;  // in order
  std::optional<std::string> stored;    // nullopt: the technical-difficulties event, nothing stored
};
void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }


class DirectRequestTest : public GenerationTest, public ::testing::WithParamInterface<DirectCase> {};

TEST_P(DirectRequestTest, AttemptsLinesAndOutcome) {
  for (const auto& r : GetParam().replies) gemini.Push(r);
  Generate(kNoVisitorTurn);

  EXPECT_EQ(Requests().size(), GetParam().replies.size());
  EXPECT_EQ(sleeps.Waits(), GetParam().waits);
  auto events = Events();
  std::vector<std::string> plain;
  for (const auto& e : events) {
    if (!e.json) plain.push_back(e.raw);
  }
  EXPECT_EQ(plain, GetParam().plainLines);
  auto stored = Stored();
  if (GetParam().stored) {
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].message, *GetParam().stored);
  } else {
    EXPECT_TRUE(stored.empty());
    ASSERT_FALSE(events.empty());
    // One error text per answer: a plain line, or else the apology.
    if (!GetParam().plainLines.empty()) {
      EXPECT_FALSE(events.back().json);
    } else {
      EXPECT_EQ(events.back().Key(), "ai_response");
      EXPECT_EQ(events.back().message, "I'm experiencing some technical difficulties. Please try again in a moment.");
    }
  }
}

const DirectCase kDirectCases[] = {
    {"BadRequestOnce", {GeminiReply::Error(400)}, {}, {"AI service error. Please try again."}, std::nullopt},
    {"UnavailableThreeTimes",
     {GeminiReply::Error(503), GeminiReply::Error(503), GeminiReply::Error(503)},
     {1s, 2s},
     {"AI service is temporarily unavailable. Please try again in a moment."},
     std::nullopt},
    {"InternalThenText", {GeminiReply::Error(500), GeminiReply::Texts({"Back"})}, {1s}, {}, "Back"},
    {"TwoEmptyThenText",
     {GeminiReply::Of({GeminiChunk().Thought("a")}), GeminiReply::Of({GeminiChunk().Thought("b").Text("")}),
      GeminiReply::Of({GeminiChunk().Thought("c").Text("Text")})},
     {1s, 2s},
     {},
     "Text\n\n<thinking>\na\n\nb\n\nc\n\n</thinking>"},
    {"ThreeEmpty",
     {GeminiReply::Of({GeminiChunk().Blocked()}), GeminiReply::Of({GeminiChunk().NoContent()}),
      GeminiReply::Of({})},
     {1s, 2s},
     {},
     std::nullopt},
    {"NonJSONProxyError", {GeminiReply::RawError(502, "<html>bad gateway</html>")}, {},
     {"AI service error. Please try again."}, std::nullopt},
    // An error object in the body before any text is judged by its code.
    {"ErrorObjectBeforeTextIsRetried",
     {GeminiReply::Of({GeminiChunk().Thought("t")}).ThenError(503), GeminiReply::Texts({"Back"})},
     {1s},
     {},
     "Back\n\n<thinking>\nt\n\n</thinking>"},
    // A connection that breaks before any text: no retry, as for one that
    // never got through.
    {"ClosedBeforeTextIsNotRetried",
     {GeminiReply::Of({GeminiChunk().Thought("t")}).ThenClose()},
     {},
     {"Failed to contact AI service."},
     std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Cases, DirectRequestTest, ::testing::ValuesIn(kDirectCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A blocked chunk counts as an answer without text. The log has to name the attempt, keep the
// payload that was received and announce the retry, since the visitor is shown no error line for
// it.
TEST_F(FallbackTest, EmptyStreamLogsTheRawPayload) {
  gemini.Push(GeminiReply::Of({GeminiChunk().Blocked()}));
  gemini.Push(GeminiReply::Texts({"ok"}));
  Generate(kNoVisitorTurn);
  EXPECT_TRUE(logs.Has(logger::Level::error,
                       "[AIStream] Gemini streaming completed but no text was received (attempt 1/3). Check upstream "
                       "API and prompt."));
  EXPECT_TRUE(logs.Contains(logger::Level::error, "[AIStream] Empty-stream raw payload: {"));
  EXPECT_TRUE(logs.Has(logger::Level::info, "[AIStream] Retrying empty Gemini stream via REST API..."));
}

TEST_F(FallbackTest, NoKeyMeansNotConfigured) {
  geminiSettings->Change([](geminiutil::Settings& s) { s.apiKey.clear(); });
  Generate(kNoVisitorTurn);
  EXPECT_EQ(w.Body(), "data: AI service is not configured.\n\n");
  EXPECT_EQ(Requests().size(), 0u);
  EXPECT_TRUE(logs.Has(logger::Level::error, "GOOGLE_API_KEY is not set in environment"));
  EXPECT_TRUE(Stored().empty());
}

TEST_F(FallbackTest, UnreachableServiceIsOneLineWithoutRetry) {
  fakes::FakeServer closed([](const fakes::FakeRequest&, fakes::Responder& out) { out.Reset(); });
  const std::string url = closed.BaseURL();
  closed.Stop();
  geminiSettings->Change([&](geminiutil::Settings& s) { s.baseURL = url; });
  Generate(kNoVisitorTurn);
  EXPECT_EQ(w.Body(), "data: Failed to contact AI service.\n\n");
  EXPECT_TRUE(sleeps.Waits().empty());
  EXPECT_TRUE(logs.Contains(logger::Level::error, "Error sending request to Gemini: "));
  EXPECT_FALSE(logs.Contains(logger::Level::error, "test-key"));
  EXPECT_TRUE(Stored().empty());
}

// Once the status is in, the attempt is read by it: a 503 whose error body
// is cut off is still a 503 to retry, and a 200 body that is whole but empty
// is an empty answer, retried as such.
TEST_F(FallbackTest, EveryAnsweredAttemptIsJudgedByItsStatus) {
  std::atomic<int> n{0};
  fakes::FakeServer up([&n](const fakes::FakeRequest&, fakes::Responder& out) {
    switch (++n) {
      case 1:
        out.StartStream(503, "application/json; charset=UTF-8");
        out.Send("{\n  \"error\": {\n    \"code\": 503,\n");
        out.Reset();
        return;
      case 2:
        out.Reply(200, "[]");
        return;
      default:
        out.Reply(200, R"([{"candidates": [{"content": {"parts": [{"text": "Recovered"}]}}]}])");
    }
  });
  geminiSettings->Change([&](geminiutil::Settings& s) { s.baseURL = up.BaseURL(); });
  env.directLimits = {300ms, 10s};
  Generate(kNoVisitorTurn);

  EXPECT_EQ(n.load(), 3);
  EXPECT_THAT(sleeps.Waits(), ElementsAre(1s, 2s));
  EXPECT_THAT(Keys(Events()), ElementsAre("tool_result", "ai_response"));
  EXPECT_FALSE(logs.Contains(logger::Level::error, "Error sending request to Gemini"));
  EXPECT_TRUE(logs.Has(logger::Level::error,
                       "[AIStream] Gemini streaming completed but no text was received (attempt 2/3). Check "
                       "upstream API and prompt."));
  EXPECT_TRUE(logs.Contains(logger::Level::error, "Gemini API error (status 503): {\n  \"error\""));
  EXPECT_TRUE(logs.Has(logger::Level::info, "Retryable API error detected, attempting retry..."));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].message, "Recovered");
}

// A body that stops coming ends at the stall guard (one that keeps moving
// only at the bound); what was shown stays, with the "interrupted" note.
struct DirectCutCase {
  const char* name;
  geminiutil::DirectLimits limits;
  GeminiReply reply;
  std::string stored;
};
void PrintTo(const DirectCutCase& c, std::ostream* os) { *os << c.name; }

class DirectCutTest : public GenerationTest, public ::testing::WithParamInterface<DirectCutCase> {};

TEST_P(DirectCutTest, WhatWasShownIsKeptWithANote) {
  env.directLimits = GetParam().limits;
  gemini.Push(GetParam().reply);
  Generate(kNoVisitorTurn);
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_TRUE(sleeps.Waits().empty());
  auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Key(), "interrupted");
  EXPECT_TRUE(logs.Contains(logger::Level::error, "[AIStream] Error decoding Gemini stream chunk: "));
  EXPECT_TRUE(logs.Contains(logger::Level::error, "[AIStream] Answer cut short after "));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].message, GetParam().stored);
}

const DirectCutCase kDirectCuts[] = {
    {"Stalled", {300ms, 10s}, GeminiReply::Texts({"Partial"}).ThenStall(), "Partial"},
    {"MovingPastTheBound", {10s, 500ms}, GeminiReply::Texts({"a", "b", "c", "d", "e", "f", "g", "h"}).Delay(200ms),
     "abc"},
    {"Closed", {10s, 10s}, GeminiReply::Texts({"Half ", "way"}).ThenClose(), "Half way"},
    {"Reset", {10s, 10s}, GeminiReply::Texts({"Half ", "way"}).ThenReset(), "Half way"},
    {"ErrorObject", {10s, 10s}, GeminiReply::Texts({"Half ", "way"}).ThenError(503), "Half way"},
};
INSTANTIATE_TEST_SUITE_P(Cuts, DirectCutTest, ::testing::ValuesIn(kDirectCuts),
                         [](const auto& i) { return std::string(i.param.name); });

// Later writes no longer reach the visitor, but the stream is still read to its end, so the record
// holds more than was delivered.
TEST_F(FallbackTest, VisitorWhoLeftMidStreamStillGetsTheTurnRecorded) {
  w.DisconnectAfterWrites(2);  // the tool_result event and the first text
  gemini.Push(GeminiReply::Texts({"Kept ", "to ", "the end"}));
  Generate(kNoVisitorTurn);
  EXPECT_EQ(w.Writes().size(), 2u);
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].message, "Kept to the end");
}

}  // namespace
}  // namespace handlers

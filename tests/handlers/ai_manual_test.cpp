// The manual mode: core tool jobs, the optional-tool selection request, the
// rebuilt conversation and the answer with tool results with its retries.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <gmock/gmock.h>

#include "ai_test_support.hpp"

namespace handlers {
namespace {

using namespace testing_support;
using fakes::GeminiChunk;
using fakes::GeminiReply;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Flattens a request's contents to "role:text", so that order, role and wording can be checked in
// one comparison. It reads just the first part of each entry and throws if that part has no text.
std::vector<std::string> ContentTexts(const nlohmann::json& body) {
  std::vector<std::string> out;
  for (const auto& c : body["contents"]) out.push_back(c["role"].get<std::string>() + ":" + c["parts"][0]["text"].get<std::string>());
  return out;
}

using ManualModeTest = GenerationTest;

// The full path of a turn: core tools start, the model picks further tools, results are gathered,
// and a second request streams the answer. The replies are served in the order pushed, so the
// selection reply must come before the answer.
TEST_F(ManualModeTest, CoreAndSelectedToolsFeedTheAnswer) {
  auto text = AddTool("qdrant_text", "Text facts");
  auto avail = AddTool("check_availability", "Room A free");
  gemini.Push(GeminiReply::Texts({"```json\n[\"check_availability\"]\n```"}));
  gemini.Push(GeminiReply::Of({GeminiChunk().Thought("r1"), GeminiChunk().Text("Here"), GeminiChunk().Text(" you go")}));
  const auto conv = Conversation("Any rooms?");
  // No tool is registered under the name qdrant_website. It is passed over silently: the eight
  // events below contain nothing about it.
  Generate(conv, {"qdrant_text", "qdrant_website"}, {"check_availability"});

  auto events = Events();
  auto keys = Keys(events);
  ASSERT_EQ(keys.size(), 8u);
  EXPECT_EQ(keys[0], "engagement/qdrant_text");
  EXPECT_EQ(keys[1], "engagement/check_availability");
  // The tools run at the same time, so their result events come in the order they finish. The
  // engagement events before them have a fixed order.
  EXPECT_THAT(std::vector<std::string>(keys.begin() + 2, keys.begin() + 4),
              UnorderedElementsAre("tool_result/qdrant_text", "tool_result/check_availability"));
  EXPECT_THAT(std::vector<std::string>(keys.begin() + 4, keys.end()),
              ElementsAre("engagement/thinking", "tool_result/thinking", "ai_response", "ai_response"));
  EXPECT_EQ(events[7].message, "Here you go");

  // Both tools get the same input, built from the recent turns and not just from the last
  // question.
  const std::string toolQuery = buildToolQuery(conv);
  EXPECT_THAT(text->Inputs(), ElementsAre(toolQuery));
  EXPECT_THAT(avail->Inputs(), ElementsAre(toolQuery));

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "generateContent");
  // The selection prompt, by contrast, quotes the last question alone and lists the optional
  // tools, not the core ones.
  EXPECT_THAT(reqs[0].Texts(), ElementsAre(buildToolSelectionPrompt("Any rooms?", {"check_availability"})));
  // Temperature 0 and topK 1 make the choice as repeatable as possible, and a list of names fits
  // in a few tokens.
  EXPECT_EQ(reqs[0].body["generationConfig"],
            nlohmann::json({{"temperature", 0}, {"topP", 1}, {"topK", 1}, {"maxOutputTokens", 64}}));

  EXPECT_EQ(reqs[1].method, "streamGenerateContent");
  EXPECT_EQ(reqs[1].body["generationConfig"],
            nlohmann::json({{"temperature", 1}, {"topP", 0.95}, {"topK", 40}, {"maxOutputTokens", 1400}}));
  // The tools have already run, so the answer request must not offer them to the model again.
  EXPECT_FALSE(reqs[1].body.contains("tools"));
  // The results stand in job order, core tools first and selected ones after, whatever order they
  // finished in. They are given as the model's own turns, just before the question.
  EXPECT_THAT(ContentTexts(reqs[1].body),
              ElementsAre("user:You are the bot." + std::string(kToolResultInstruction), "user:Earlier question",
                          "model:Earlier answer", "model:Tool result for qdrant_text:\nText facts",
                          "model:Tool result for check_availability:\nRoom A free", "user:Any rooms?"));

  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].message, "Here you go\n\n<thinking>\nr1\n\n</thinking>");
  EXPECT_EQ(stored[0].prompt, estimatePromptTokens(conv));  // the received conversation, not the sent one
  EXPECT_EQ(stored[0].completion, estimateCompletionTokens("Here you go"));
  EXPECT_EQ(stored[0].lowq, 0);
}

// No tool list is passed, yet send_email runs once the model names it. Its input is a JSON object
// with the chat's id and history instead of the usual tool query.
TEST_F(ManualModeTest, ContactFormSelectsSendEmailWithChatHistory) {
  auto email = AddTool("send_email", "Your message was sent.");
  gemini.Push(GeminiReply::Texts({"[\"send_email\""}));  // cut off before the closing bracket
  gemini.Push(GeminiReply::Texts({"Sent it"}));
  const auto conv = Conversation("Name: Ann\nEmail: ann@example.com\nMessage: Call me");
  Generate(conv, {}, {});
  ASSERT_EQ(email->Inputs().size(), 1u);
  auto args = nlohmann::json::parse(email->Inputs()[0]);
  EXPECT_EQ(args["chat_id"], chatID);
  // The history holds the bare contents of both speakers, without the system prompt and without
  // labels.
  EXPECT_EQ(args["chat_history"], "Earlier question\nEarlier answer\nName: Ann\nEmail: ann@example.com\nMessage: Call me\n");
  EXPECT_EQ(Stored().size(), 1u);
}

// A core tool also selected is one tool with one input: it runs once and
// both jobs' entries carry that run's text.
TEST_F(ManualModeTest, SelectedCoreToolRunsOnceForBothJobs) {
  auto text = AddTool("qdrant_text", "Same");
  gemini.Push(GeminiReply::Texts({"[\"qdrant_text\"]"}));
  gemini.Push(GeminiReply::Texts({"ok"}));
  Generate(Conversation("Q"), {"qdrant_text"}, {});
  EXPECT_EQ(text->Inputs().size(), 1u);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto texts = ContentTexts(reqs[1].body);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "model:Tool result for qdrant_text:\nSame"), 2);
  auto keys = Keys(Events());
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "engagement/qdrant_text"), 2);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "tool_result/qdrant_text"), 2);
}

// A tool named twice in one turn: each job's entry carries the one run's
// text, in the jobs' places.
TEST_F(ManualModeTest, ToolNamedTwiceGivesBothJobsTheOneRunsText) {
  auto text = AddTool("qdrant_text", "");
  std::atomic<int> runs{0};
  text->Answer([&](const std::string&) { return "Run " + std::to_string(++runs); });
  AddTool("qdrant_files", "Files");
  gemini.Push(GeminiReply::Texts({"[\"qdrant_text\"]"}));
  gemini.Push(GeminiReply::Texts({"ok"}));
  Generate(Conversation("Q"), {"qdrant_text", "qdrant_files"}, {});

  EXPECT_EQ(runs.load(), 1);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto texts = ContentTexts(reqs[1].body);
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[3], "model:Tool result for qdrant_text:\nRun 1");
  EXPECT_EQ(texts[4], "model:Tool result for qdrant_files:\nFiles");
  EXPECT_EQ(texts[5], "model:Tool result for qdrant_text:\nRun 1");
}

// Three ways for a result to be unusable: the no-data phrase, blank text and a tool error. With
// none left, the turn goes to the direct request. The reply "none" is not a list, so it is logged
// and no optional tool is started.
TEST_F(ManualModeTest, UnusableResultsGoToTheDirectFallbackWithoutThem) {
  AddTool("qdrant_products", "No relevant data found. Sorry");
  AddTool("qdrant_website", "   ");
  AddTool("qdrant_files", "", common::Error{common::Code::unavailable, "down"});
  gemini.Push(GeminiReply::Texts({"none"}));
  gemini.Push(GeminiReply::Texts({"Direct answer"}));
  const auto conv = Conversation("Q");
  Generate(conv, {"qdrant_products", "qdrant_website", "qdrant_files"}, {"check_availability"});

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].alt, "");  // the direct request
  // The fallback sends the conversation as it was received. The instruction about tool results
  // must be absent, since there are no results to refer to.
  EXPECT_EQ(reqs[1].body["contents"], geminiutil::ContentsToJSON(BuildGeminiMessages(conv)));
  auto keys = Keys(Events());
  // Six events come from the three tools, two for each, even though no result was usable. The
  // remaining three belong to the answer.
  ASSERT_EQ(keys.size(), 9u);
  EXPECT_THAT(std::vector<std::string>(keys.begin() + 6, keys.end()),
              ElementsAre("engagement/thinking", "tool_result", "ai_response"));
  EXPECT_TRUE(logs.Contains(logger::Level::error, "[ToolSelect] Failed to parse tool selection JSON: "));
}

TEST_F(ManualModeTest, VisitorWhoLeftMidStreamStillGetsTheTurnRecorded) {
  AddTool("qdrant_text", "Facts");
  // The visitor is gone before a tool has finished, yet the tools, the selection and the answer
  // all run on. One write and a complete record show both halves of that.
  w.DisconnectAfterWrites(1);  // gone right after the first engagement event
  gemini.Push(GeminiReply::Texts({"[]"}));
  gemini.Push(GeminiReply::Texts({"All ", "of it"}));
  Generate(Conversation("Q"), {"qdrant_text"});
  EXPECT_EQ(w.Writes().size(), 1u);
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].message, "All of it");
}

// With nothing to run, the selection request is still made, and the thinking event still comes
// before the direct answer.
TEST_F(ManualModeTest, ThinkingEventAlsoWithoutJobs) {
  gemini.Push(GeminiReply::Texts({"[]"}));
  gemini.Push(GeminiReply::Texts({"Direct"}));
  Generate(Conversation("Q"));
  EXPECT_THAT(Keys(Events()), ElementsAre("engagement/thinking", "tool_result", "ai_response"));
}

// The single request is the direct one: neither the core tool nor the selection request is started
// when the last turn is the assistant's.
TEST_F(ManualModeTest, ConversationNotEndingWithVisitorSkipsTools) {
  auto text = AddTool("qdrant_text", "Facts");
  gemini.Push(GeminiReply::Texts({"Direct"}));
  Generate({{"system", "S"}, {"user", "Q"}, {"assistant", "A"}}, {"qdrant_text"});
  EXPECT_TRUE(text->Inputs().empty());
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(ManualModeTest, WithoutClientTheAnswerStepTellsTheVisitor) {
  AddTool("qdrant_text", "Facts");
  // A missing client stops both the selection and the answer. The visitor gets the message as a
  // normal ai_response event here, not as the bare line that the direct request writes.
  clientError = common::Error{common::Code::invalid_argument, "GOOGLE_API_KEY environment variable is not set"};
  Generate(Conversation("Q"), {"qdrant_text"});
  auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Key(), "ai_response");
  EXPECT_EQ(events.back().message, "AI service is not configured.");
  EXPECT_EQ(Requests().size(), 0u);
  EXPECT_TRUE(Stored().empty());
}

// Two tool tasks held until both run at once still produce whole events.
TEST_F(ManualModeTest, ToolsRunSideBySide) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  // The first tool to arrive waits until the second has been counted. The count never goes down,
  // so both then pass. Waiting releases the lock, without which the second tool could not get in.
  // If the tools ran one after the other, the first would fail after 5s instead of hanging the
  // test.
  auto barrier = [&] {
    std::unique_lock<std::mutex> lock(mu);
    ++running;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return running >= 2; })) << "tools did not run concurrently";
  };
  AddTool("qdrant_text", "A")->During(barrier);
  AddTool("qdrant_files", "B")->During(barrier);
  gemini.Push(GeminiReply::Texts({"[]"}));
  gemini.Push(GeminiReply::Texts({"ok"}));
  Generate(Conversation("Q"), {"qdrant_text", "qdrant_files"});
  // Two events for each tool, the engagement for thinking, its result and one piece of answer make
  // seven.
  EXPECT_EQ(Keys(Events()).size(), 7u);
}

struct AnswerRetryCase {
  const char* name;
  // The replies to the answer request alone; the test queues the selection reply ahead of them.
  std::vector<GeminiReply> replies;
  std::vector<std::chrono::milliseconds> waits;
  std::optional<std::string> stored;  // nullopt: technical difficulties, nothing stored
  std::vector<std::string> tailKeys;  // events after engagement/thinking
};
void PrintTo(const AnswerRetryCase& c, std::ostream* os) { *os << c.name; }


class AnswerRetryTest : public GenerationTest, public ::testing::WithParamInterface<AnswerRetryCase> {};

TEST_P(AnswerRetryTest, RetriesAndOutcome) {
  AddTool("qdrant_text", "Facts");
  gemini.Push(GeminiReply::Texts({"[]"}));
  for (const auto& r : GetParam().replies) gemini.Push(r);
  Generate(Conversation("Q"), {"qdrant_text"});

  // The added one is the selection request.
  EXPECT_EQ(Requests().size(), 1 + GetParam().replies.size());
  EXPECT_EQ(sleeps.RetryWaits(), GetParam().waits);
  auto events = Events();
  auto keys = Keys(events);
  ASSERT_GE(keys.size(), 3u);
  // The first three events are the same in each case: the tool's engagement, its result and the
  // start of thinking. The size check above keeps this range valid.
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 3, keys.end()), GetParam().tailKeys);
  auto stored = Stored();
  if (GetParam().stored) {
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].message, *GetParam().stored);
  } else {
    EXPECT_TRUE(stored.empty());
    // This closing message also replaces any partial text already shown, and no turn is recorded
    // with it.
    EXPECT_EQ(events.back().message, "I'm experiencing some technical difficulties. Please try again in a moment.");
  }
}

const AnswerRetryCase kAnswerRetryCases[] = {
    {"UnavailableThenText",
     {GeminiReply::Error(503), GeminiReply::Texts({"Fine"})},
     {1s},
     "Fine",
     {"tool_result/thinking", "ai_response"}},
    // Once text is shown a broken stream is not retried (that would take the
    // text back): it is kept, with the "interrupted" note, and recorded.
    {"RetryableAfterPartialTextIsKeptAsInterrupted",
     {GeminiReply::Of({GeminiChunk().Thought("t1").Text("Par")}).ThenError(503)},
     {},
     "Par\n\n<thinking>\nt1\n\n</thinking>",
     {"tool_result/thinking", "ai_response", "interrupted"}},
    {"RetryableOnThirdAttemptKeepsItsText",
     {GeminiReply::Error(503), GeminiReply::Error(500), GeminiReply::Texts({"Last"}).ThenError(503)},
     {1s, 2s},
     "Last",
     {"tool_result/thinking", "ai_response", "interrupted"}},
    {"ClosedAfterTextIsKeptAsInterrupted",
     {GeminiReply::Texts({"Half"}).ThenClose()},
     {},
     "Half",
     {"tool_result/thinking", "ai_response", "interrupted"}},
    // A garbled chunk is skipped; the parts after it still make the answer.
    {"GarbledChunkIsSkipped",
     {GeminiReply::Of({GeminiChunk().Text("Hel"), GeminiChunk().Malformed(R"({"candidates": [)"),
                       GeminiChunk().Text("lo").Finish()})},
     {},
     "Hello",
     {"tool_result/thinking", "ai_response", "ai_response"}},
    // Broken before any text: the retry rule decides, as for a failed request.
    {"ClosedBeforeTextIsNotRetried",
     {GeminiReply::Of({GeminiChunk().Thought("t")}).ThenClose()},
     {},
     std::nullopt,
     {"ai_response"}},
    {"UnavailableThreeTimes",
     {GeminiReply::Error(503), GeminiReply::Error(503), GeminiReply::Error(503)},
     {1s, 2s},
     std::nullopt,
     {"ai_response"}},
    {"NotRetryableEndsAtOnce", {GeminiReply::Error(400)}, {}, std::nullopt, {"ai_response"}},
    {"PartialTextThenFatalErrorIsKept",
     {GeminiReply::Texts({"Half"}).ThenError(400)},
     {},
     "Half",
     {"tool_result/thinking", "ai_response", "interrupted"}},
    {"EmptyStreamsThreeTimes",
     {GeminiReply::Of({GeminiChunk().Thought("x")}), GeminiReply::Of({GeminiChunk().Text("")}),
      GeminiReply::Of({GeminiChunk().Text("   ")})},
     {1s, 2s},
     std::nullopt,
     {"tool_result/thinking", "ai_response", "ai_response"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, AnswerRetryTest, ::testing::ValuesIn(kAnswerRetryCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct LowQCase {
  const char* name;
  GeminiReply answer;
  // The value expected in the record: 1 for an answer that carries the marker, 0 otherwise.
  std::int64_t lowq;
};
void PrintTo(const LowQCase& c, std::ostream* os) { *os << c.name; }

class ToolAnswerLowQTest : public GenerationTest, public ::testing::WithParamInterface<LowQCase> {};

TEST_P(ToolAnswerLowQTest, OnlyTheAnswerCounts) {
  AddTool("qdrant_text", "Facts");
  gemini.Push(GeminiReply::Texts({"[]"}));
  gemini.Push(GetParam().answer);
  Generate(Conversation("Q"), {"qdrant_text"});
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].lowq, GetParam().lowq);
}

// Recorded reasoning is part of the stored message, so looking for the marker in that message
// would flag the first case as well. The flag has to come from the answer text alone.
const LowQCase kLowQCases[] = {
    {"InReasoning", GeminiReply::Of({GeminiChunk().Thought("<lowq> maybe").Text("Answer")}), 0},
    {"InAnswer", GeminiReply::Texts({"Not sure. <lowq> no data"}), 1},
};
INSTANTIATE_TEST_SUITE_P(Cases, ToolAnswerLowQTest, ::testing::ValuesIn(kLowQCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace handlers

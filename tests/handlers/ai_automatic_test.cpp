// The automatic mode: the first request with tool declarations, its retries,
// the one function-call round, the final stream and the fall back to the
// manual mode, checked by the events, the requests the stand-in saw and the
// stored turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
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

class AutomaticModeTest : public GenerationTest {
 protected:
  void SetUp() override {
    GenerationTest::SetUp();
    env.automatic = true;
  }
};

// With no tools there is no function round and no second request: the answer comes from the one
// unary reply and still reaches the visitor in steps.
TEST_F(AutomaticModeTest, WithoutToolsTheFirstResponseIsTheAnswer) {
  gemini.Push(GeminiReply::Of({GeminiChunk().Thought("why").Text("Hello "), GeminiChunk().Text("world")}));
  const auto conv = Conversation("Hi");
  Generate(conv);

  auto events = Events();
  ASSERT_THAT(Keys(events), ElementsAre("ai_response", "ai_response"));
  // Each ai_response carries the whole answer so far, not the new piece, so a client replaces its
  // text instead of appending. The thought gives no event.
  EXPECT_EQ(events[0].message, "Hello ");
  EXPECT_EQ(events[1].message, "Hello world");

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "generateContent");
  // Without tools the body leaves out the tool keys and also the thinking settings; the tool round
  // test below shows all of them present.
  EXPECT_FALSE(reqs[0].body.contains("tools"));
  EXPECT_FALSE(reqs[0].body.contains("toolConfig"));
  const auto& cfg = reqs[0].body["generationConfig"];
  EXPECT_FALSE(cfg.contains("thinkingConfig"));
  EXPECT_EQ(cfg["temperature"], 0);
  EXPECT_EQ(cfg["topP"], 1);
  EXPECT_EQ(cfg["topK"], 1);
  EXPECT_EQ(cfg["maxOutputTokens"], 1400);
  // The system entry travels as the first "user" content.
  EXPECT_EQ(reqs[0].body["contents"][0]["role"], "user");
  EXPECT_EQ(reqs[0].body["contents"][0]["parts"][0]["text"], "You are the bot.");
  // Gemini contents know the roles "user" and "model", and this earlier entry of the conversation
  // goes out as "model".
  EXPECT_EQ(reqs[0].body["contents"][2]["role"], "model");

  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].role, "assistant");
  // The stored text is the answer, a blank line and the reasoning block. Each thought is followed
  // by a blank line of its own, which gives "why\n\n" before the closing tag.
  const std::string text = "Hello world\n\n<thinking>\nwhy\n\n</thinking>";
  EXPECT_EQ(stored[0].message, text);
  // The counts are local estimates, not figures from the reply's usage data. The completion
  // estimate covers the reasoning block too, although the visitor never saw it.
  EXPECT_EQ(stored[0].prompt, estimatePromptTokens(conv));
  EXPECT_EQ(stored[0].completion, estimateCompletionTokens(text));
  EXPECT_EQ(stored[0].total, stored[0].prompt + stored[0].completion);
  EXPECT_EQ(stored[0].lowq, 0);
  EXPECT_EQ(stripThinkingTags(stored[0].message), "Hello world");
  EXPECT_TRUE(logs.Has(logger::Level::info, "[FunctionCalling] Mode: AUTOMATIC"));
}

// In the automatic mode the reasoning block counts for the flag and the estimate.
TEST_F(AutomaticModeTest, LowQualityTagInReasoningSetsTheFlag) {
  gemini.Push(GeminiReply::Of({GeminiChunk().Thought("unsure <lowq> here").Text("Fine answer")}));
  Generate(Conversation("Hi"));
  // The tag stands in the thought and not in the answer, so a check of the answer alone would
  // leave the flag at 0.
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].lowq, 1);
  // The estimate is taken over the text with the reasoning block, and the thought is passed with
  // the blank line that follows it when stored.
  EXPECT_EQ(stored[0].completion, estimateCompletionTokens(recordedText("Fine answer", "unsure <lowq> here\n\n")));
}

// Leaving stops the output but not the work: nothing is written to the closed connection, while
// the full answer is still gathered and stored.
TEST_F(AutomaticModeTest, VisitorWhoLeftStillGetsTheTurnRecorded) {
  w.Disconnect();
  gemini.Push(GeminiReply::Texts({"Still ", "recorded"}));
  Generate(Conversation("Hi"));
  EXPECT_EQ(w.Body(), "");
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].message, "Still recorded");
}

// The switch off (its readings are in the settings table): the manual mode.
TEST_F(GenerationTest, SwitchOffSelectsTheManualMode) {
  env.automatic = false;
  gemini.Push(GeminiReply::Texts({"[]"}));
  gemini.Push(GeminiReply::Texts({"Direct"}));
  Generate(Conversation("Hi"));
  auto reqs = Requests();
  ASSERT_FALSE(reqs.empty());
  // The manual mode's first request is the tool selection with its 64 tokens.
  EXPECT_EQ(reqs[0].body["generationConfig"]["maxOutputTokens"], 64);
  EXPECT_TRUE(logs.Has(logger::Level::info, "[FunctionCalling] Mode: MANUAL"));
}

// One full round. The unary reply asks for a tool, the tool runs, and a streamed request with the
// call and its result brings the answer.
TEST_F(AutomaticModeTest, ToolRoundSendsSignatureBackAndStreamsFinalAnswer) {
  auto tool = AddTool("qdrant_text", "Doc says 42");
  // The call carries a signature and an id; the checks below follow what becomes of each.
  gemini.Push(GeminiReply::Of(
      {GeminiChunk().Thought("plan").Call("qdrant_text", {{"query", "meaning"}}, "U0lHTkFUVVJF", "id1")}));
  gemini.Push(GeminiReply::Of({GeminiChunk().Thought("final why"), GeminiChunk().Text("The answer"),
                               GeminiChunk().Text(" is 42")}));
  const auto conv = Conversation("What is the meaning?");
  Generate(conv, {"qdrant_text"});

  auto events = Events();
  // The final stream has three chunks but gives two ai_response events, since its thought is kept
  // from the visitor.
  ASSERT_THAT(Keys(events), ElementsAre("engagement/qdrant_text", "tool_result/qdrant_text",
                                        "engagement/thinking", "ai_response", "ai_response"));
  EXPECT_EQ(events[0].message, "Working on qdrant_text...");
  // The tool_result event just marks the tool as done. Its text goes to the model, not to the
  // visitor.
  EXPECT_EQ(events[1].message, "");
  EXPECT_EQ(events[2].message, "Thinking...");
  EXPECT_EQ(events[4].message, "The answer is 42");
  EXPECT_THAT(tool->Inputs(), ElementsAre("meaning"));

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& first = reqs[0].body;
  ASSERT_TRUE(first.contains("tools"));
  EXPECT_EQ(first["tools"][0]["functionDeclarations"][0]["name"], "qdrant_text");
  EXPECT_EQ(first["toolConfig"]["functionCallingConfig"]["mode"], "AUTO");
  EXPECT_EQ(first["generationConfig"]["thinkingConfig"]["includeThoughts"], true);
  EXPECT_EQ(first["generationConfig"]["thinkingConfig"]["thinkingLevel"], "MEDIUM");

  const auto& second = reqs[1].body;
  EXPECT_EQ(reqs[1].method, "streamGenerateContent");
  // The second request offers no tools, so the model has to answer in text and the exchange ends
  // after one round. The thinking settings stay the same as in the first request.
  EXPECT_FALSE(second.contains("tools"));
  EXPECT_FALSE(second.contains("toolConfig"));
  EXPECT_EQ(second["generationConfig"]["thinkingConfig"], first["generationConfig"]["thinkingConfig"]);
  EXPECT_EQ(second["generationConfig"]["temperature"], 0);
  const auto& contents = second["contents"];
  // The history grows by two entries, the model's turn with the call and then a user turn with the
  // results. The API expects the results right after the calls they answer.
  ASSERT_EQ(contents.size(), first["contents"].size() + 2);
  const auto& model = contents[contents.size() - 2];
  EXPECT_EQ(model["role"], "model");
  // The model's turn goes back whole, thought included. The signature must stay on the part that
  // holds its call, since Gemini 3 checks it there.
  ASSERT_EQ(model["parts"].size(), 2u);
  EXPECT_EQ(model["parts"][0]["thought"], true);
  EXPECT_EQ(model["parts"][1]["functionCall"]["name"], "qdrant_text");
  EXPECT_EQ(model["parts"][1]["thoughtSignature"], "U0lHTkFUVVJF");
  const auto& user = contents.back();
  EXPECT_EQ(user["role"], "user");
  ASSERT_EQ(user["parts"].size(), 1u);
  EXPECT_EQ(user["parts"][0]["functionResponse"]["name"], "qdrant_text");
  EXPECT_EQ(user["parts"][0]["functionResponse"]["response"], nlohmann::json({{"result", "Doc says 42"}}));
  // The call came with "id1", but the result goes back without an id, so name and position tie it
  // to its call.
  EXPECT_FALSE(user["parts"][0]["functionResponse"].contains("id"));

  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  // Only the final answer's reasoning is recorded, not the first response's.
  EXPECT_EQ(stored[0].message, "The answer is 42\n\n<thinking>\nfinal why\n\n</thinking>");
  // The waits asked for are two short ones of 80 ms; a retry would show up here as seconds.
  EXPECT_THAT(sleeps.Waits(), ElementsAre(80ms, 80ms));
}

TEST_F(AutomaticModeTest, RoundWithRepeatedUnknownAndEmailCalls) {
  auto text = AddTool("qdrant_text", "T result");
  auto email = AddTool("send_email", "Sent!");
  auto files = AddTool("qdrant_files", "");
  gemini.Push(GeminiReply::Of({GeminiChunk()
                                   .Text("ignored text")
                                   .Call("qdrant_text", {{"query", "a"}})
                                   .Call("qdrant_text", {{"query", 5}})
                                   .Call("send_email", {{"query", "from the model"}})
                                   .Call("nope_tool", nlohmann::json::object())
                                   .Call("qdrant_files", {{"query", ""}})}));
  gemini.Push(GeminiReply::Texts({"Done"}));
  const auto conv = Conversation("Please email the team");
  Generate(conv, {"qdrant_text", "qdrant_files"}, {"send_email"});

  auto events = Events();
  std::vector<std::string> keys = Keys(events);
  ASSERT_EQ(keys.size(), 10u);
  EXPECT_THAT(std::vector<std::string>(keys.begin(), keys.begin() + 4),
              ElementsAre("engagement/qdrant_text", "engagement/qdrant_text", "engagement/send_email",
                          "engagement/qdrant_files"));
  EXPECT_THAT(std::vector<std::string>(keys.begin() + 4, keys.begin() + 8),
              UnorderedElementsAre("tool_result/qdrant_text", "tool_result/qdrant_text",
                                   "tool_result/send_email", "tool_result/qdrant_files"));
  EXPECT_EQ(keys[8], "engagement/thinking");
  EXPECT_EQ(events[9].message, "Done");  // the text beside the calls never reaches the visitor

  const std::string toolQuery = buildToolQuery(conv);
  EXPECT_THAT(text->Inputs(), UnorderedElementsAre("a", toolQuery));
  EXPECT_THAT(files->Inputs(), ElementsAre(toolQuery));
  EXPECT_THAT(email->Inputs(), ElementsAre(buildEmailToolArgs(conv, chatID)));

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& responses = reqs[1].body["contents"].back()["parts"];
  ASSERT_EQ(responses.size(), 5u);
  std::vector<std::string> got;
  for (const auto& p : responses) {
    const auto& r = p["functionResponse"]["response"];
    got.push_back(p["functionResponse"]["name"].get<std::string>() + "=" +
                  (r.contains("error") ? "error:" + r["error"].get<std::string>() : r["result"].get<std::string>()));
  }
  EXPECT_THAT(got, ElementsAre("qdrant_text=T result", "qdrant_text=T result", "send_email=Sent!",
                               "nope_tool=error:Unknown tool: nope_tool.", "qdrant_files=No relevant data found."));
  EXPECT_TRUE(logs.Has(logger::Level::error, "[AutoFunctionCall] Tool not found: nope_tool"));
  EXPECT_TRUE(logs.Contains(logger::Level::error, "WARNING: Response has non-thought TEXT alongside"));
}

// One answer naming tools over and over: only the declared ones run, each
// tool and input once, the e-mail once, and no more runs than the turn's
// limit; every call still gets its events and a function response.
TEST_F(AutomaticModeTest, CallsBeyondWhatTheRequestOfferedOrTheTurnAllowsAreNotRun) {
  auto text = AddTool("qdrant_text", "");
  text->Answer([](const std::string& q) { return "About " + q; });
  auto email = AddTool("send_email", "Sent!");
  AddTool("check_availability", "Free");  // registered, not offered this turn
  env.maxToolRuns = 3;
  GeminiChunk calls;
  for (int i = 0; i < 5; ++i) calls.Call("send_email", {{"query", "mail " + std::to_string(i)}});
  calls.Call("check_availability", {{"query", "May"}});
  for (const char* q : {"a", "a", "b", "c", "a"}) calls.Call("qdrant_text", {{"query", q}});
  gemini.Push(GeminiReply::Of({calls}));
  gemini.Push(GeminiReply::Texts({"Done"}));
  Generate(Conversation("Mail the team"), {"qdrant_text"}, {"send_email"});

  EXPECT_EQ(email->Inputs().size(), 1u);
  EXPECT_THAT(text->Inputs(), UnorderedElementsAre("a", "b"));  // "c" is the fourth run
  auto keys = Keys(Events());
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "engagement/send_email"), 5);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "tool_result/send_email"), 5);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "engagement/qdrant_text"), 4);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "tool_result/qdrant_text"), 4);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "engagement/check_availability"), 0);

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> got;
  for (const auto& p : reqs[1].body["contents"].back()["parts"]) {
    const auto& r = p["functionResponse"]["response"];
    got.push_back(p["functionResponse"]["name"].get<std::string>() + "=" +
                  (r.contains("error") ? "error:" + r["error"].get<std::string>() : r["result"].get<std::string>()));
  }
  EXPECT_THAT(got, ElementsAre("send_email=Sent!", "send_email=Sent!", "send_email=Sent!", "send_email=Sent!",
                               "send_email=Sent!",
                               "check_availability=error:The tool check_availability is not available in this "
                               "conversation.",
                               "qdrant_text=About a", "qdrant_text=About a", "qdrant_text=About b",
                               "qdrant_text=error:Not run: this turn has used up its tool runs.",
                               "qdrant_text=About a"));
  EXPECT_TRUE(logs.Has(logger::Level::error, "[AutoFunctionCall] Tool not offered in this request: check_availability"));
  EXPECT_TRUE(logs.Has(logger::Level::error,
                       "[AutoFunctionCall] Tool qdrant_text not run: this turn's 3 tool runs are used up"));
}

// The manual mode after an empty automatic answer reuses the round's runs:
// the e-mail is not sent twice in one turn.
TEST_F(AutomaticModeTest, ManualModeAfterTheRoundAnswersRepeatedToolsFromItsRuns) {
  auto email = AddTool("send_email", "Sent!");
  gemini.Push(GeminiReply::Of({GeminiChunk().Call("send_email", {{"query", "x"}})}));
  gemini.Push(GeminiReply::Error(500));                      // the final answer fails
  gemini.Push(GeminiReply::Texts({"[\"send_email\"]"}));  // the selection picks it again
  gemini.Push(GeminiReply::Texts({"Your message is on its way."}));
  Generate(Conversation("Name: Ann\nEmail: ann@example.com\nMessage: hi"), {}, {"send_email"});

  EXPECT_EQ(email->Inputs().size(), 1u);
  auto keys = Keys(Events());
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "engagement/send_email"), 2);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "tool_result/send_email"), 2);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 4u);
  auto texts = reqs[3].body.dump();
  EXPECT_NE(texts.find("Tool result for send_email:\\nSent!"), std::string::npos) << texts;
}

// Two searches with different queries in one response: each function response
// carries its own call's result, in call order, also when the first call's
// task ends last.
TEST_F(AutomaticModeTest, RepeatedToolCallsEachGetTheirOwnResult) {
  auto text = AddTool("qdrant_text", "");
  // The callback holds references to these three, so both tool calls must have ended before the
  // test body returns. mu guards secondDone.
  std::mutex mu;
  std::condition_variable cv;
  bool secondDone = false;
  text->Answer([&](const std::string& query) {
    std::unique_lock<std::mutex> lock(mu);
    if (query == "rooms") {
      // The first call waits here until the other has finished, which forces the order of ending.
      // The wait releases the lock so the other call can get in, and the condition also covers
      // that call having finished already. If the calls ran one after the other, the five seconds
      // would run out and the check would fail instead of hanging.
      EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return secondDone; })) << "calls did not run side by side";
    } else {
      secondDone = true;
      cv.notify_all();
    }
    return "About " + query;
  });
  AddTool("qdrant_files", "Files");
  gemini.Push(GeminiReply::Of({GeminiChunk()
                                   .Call("qdrant_text", {{"query", "rooms"}})
                                   .Call("qdrant_files", {{"query", "menu"}})
                                   .Call("qdrant_text", {{"query", "prices"}})}));
  gemini.Push(GeminiReply::Texts({"Done"}));
  Generate(Conversation("Rooms and prices?"), {"qdrant_text", "qdrant_files"});

  EXPECT_THAT(text->Inputs(), UnorderedElementsAre("rooms", "prices"));
  auto keys = Keys(Events());
  // Two calls of the same tool give two result events; they are not merged by name.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "tool_result/qdrant_text"), 2);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> got;
  for (const auto& p : reqs[1].body["contents"].back()["parts"]) {
    got.push_back(p["functionResponse"]["name"].get<std::string>() + "=" +
                  p["functionResponse"]["response"]["result"].get<std::string>());
  }
  // "prices" finished before "rooms" and still stands last. Results kept by tool name instead of
  // by call would show the same text for both qdrant_text entries.
  EXPECT_THAT(got, ElementsAre("qdrant_text=About rooms", "qdrant_files=Files", "qdrant_text=About prices"));
}

// Text beside the calls is logged whole up to 199 bytes, cut at 200 with "...".
TEST_F(AutomaticModeTest, TextBesideCallsIsLoggedCutAtTwoHundredBytes) {
  AddTool("qdrant_text", "Facts");
  const std::string t200(200, 'a');
  const std::string t199(199, 'b');
  gemini.Push(GeminiReply::Of({GeminiChunk().Text(t200).Text(t199).Call("qdrant_text", {{"query", "q"}})}));
  gemini.Push(GeminiReply::Texts({"ok"}));
  Generate(Conversation("Hi"), {"qdrant_text"});
  // At exactly 200 bytes nothing is lost, but the dots are added all the same. At 199 the text is
  // logged without them.
  EXPECT_TRUE(logs.Has(logger::Level::debug, "[AutoFunctionCall] Part[0]: TEXT (len=200) content: \"" + t200 + "\"..."));
  EXPECT_TRUE(logs.Has(logger::Level::debug, "[AutoFunctionCall] Part[1]: TEXT (len=199) content: \"" + t199 + "\""));
  // The index counts the parts of the reply from 0, text and calls alike, so the call after two
  // texts is Part[2].
  EXPECT_TRUE(logs.Has(logger::Level::debug, "[AutoFunctionCall] Part[2]: function_call (qdrant_text)"));
}

// A tool that fails does not end the round. Whatever text it returned beside the error goes to the
// model, and the model still writes the answer.
TEST_F(AutomaticModeTest, FailingToolStillAnswersWithItsText) {
  AddTool("qdrant_text", "", common::Error{common::Code::unavailable, "qdrant down"});
  AddTool("qdrant_website", "partial text", common::Error{common::Code::unavailable, "half"});
  gemini.Push(GeminiReply::Of({GeminiChunk().Call("qdrant_text", {{"query", "x"}}).Call("qdrant_website", nlohmann::json::object())}));
  gemini.Push(GeminiReply::Texts({"Sorry"}));
  Generate(Conversation("Q"), {"qdrant_text", "qdrant_website"});
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& responses = reqs[1].body["contents"].back()["parts"];
  // An empty text from a failed tool stays empty. The sentence "No relevant data found." is for a
  // tool that succeeded and found nothing.
  EXPECT_EQ(responses[0]["functionResponse"]["response"]["result"], "");
  EXPECT_EQ(responses[1]["functionResponse"]["response"]["result"], "partial text");
  EXPECT_TRUE(logs.Has(logger::Level::error, "[AutoFunctionCall] Tool qdrant_text failed: qdrant down"));
}

// logLine is looked for as a substring, so it can stop before details that follow in the log.
struct FirstFailureCase {
  const char* name;
  GeminiReply failure;
  const char* logLine;
};
void PrintTo(const FirstFailureCase& c, std::ostream* os) { *os << c.name; }

class FirstRequestRetryTest : public AutomaticModeTest, public ::testing::WithParamInterface<FirstFailureCase> {};

// One failed attempt costs one wait of two seconds, and the reply to the second attempt is used as
// if it had been the first. The visitor's turn is stored once.
TEST_P(FirstRequestRetryTest, SecondAttemptIsUsedAfterTwoSeconds) {
  gemini.Push(GetParam().failure);
  gemini.Push(GeminiReply::Texts({"Recovered"}));
  Generate(Conversation("Hi"));
  EXPECT_EQ(Requests().size(), 2u);
  EXPECT_THAT(sleeps.Waits(), ElementsAre(2s));
  EXPECT_TRUE(logs.Contains(logger::Level::error, GetParam().logLine)) << logs.Dump();
  EXPECT_TRUE(logs.Has(logger::Level::info, "[AutoFunctionCall] Retry attempt 2/3 for initial request"));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].message, "Recovered");
}

// An HTTP error and a successful reply without candidates, as for a blocked prompt, both use up an
// attempt.
const FirstFailureCase kFirstFailureCases[] = {
    {"Unavailable", GeminiReply::Error(503), "[AutoFunctionCall] Gemini request failed (attempt 1/3): Error 503"},
    {"NoCandidates", GeminiReply::Of({GeminiChunk().Blocked()}),
     "[AutoFunctionCall] Response missing candidates (attempt 1/3)"},
};
INSTANTIATE_TEST_SUITE_P(Failures, FirstRequestRetryTest, ::testing::ValuesIn(kFirstFailureCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The announcement belongs to errors such as 503. A 400 is tried again as well, but without this
// line, as the next test shows.
TEST_F(AutomaticModeTest, RetryableFirstErrorIsAnnounced) {
  gemini.Push(GeminiReply::Error(503));
  gemini.Push(GeminiReply::Texts({"ok"}));
  Generate(Conversation("Hi"));
  EXPECT_TRUE(logs.Has(logger::Level::info, "[AutoFunctionCall] Retryable error detected, will retry..."));
}

// Only what the retry rule calls retryable is asked again: a 400 would come
// back the same, so the manual mode takes over at once; three 503s use all
// three attempts.
struct FirstFailuresCase {
  const char* name;
  int status;
  std::size_t attempts;
  std::vector<std::chrono::milliseconds> waits;
  const char* fallbackLine;
};
void PrintTo(const FirstFailuresCase& c, std::ostream* os) { *os << c.name; }

class FirstRequestFailuresTest : public AutomaticModeTest, public ::testing::WithParamInterface<FirstFailuresCase> {};

TEST_P(FirstRequestFailuresTest, FallBackToManualModeAfterTheRetryRule) {
  const auto& c = GetParam();
  AddTool("qdrant_text", "Facts");
  for (std::size_t i = 0; i < c.attempts; ++i) gemini.Push(GeminiReply::Error(c.status));
  gemini.Push(GeminiReply::Texts({"[]"}));
  gemini.Push(GeminiReply::Texts({"Manual answer"}));
  Generate(Conversation("Hi"), {"qdrant_text"});

  EXPECT_EQ(Requests().size(), c.attempts + 2);
  EXPECT_EQ(sleeps.RetryWaits(), c.waits);
  EXPECT_TRUE(logs.Has(logger::Level::error, c.fallbackLine)) << logs.Dump();
  EXPECT_TRUE(logs.Has(logger::Level::info, "[AutoFunctionCall] Falling back to manual mode due to persistent errors"));
  // The visitor sees nothing of the failure, only the manual mode's events.
  EXPECT_THAT(Keys(Events()), ElementsAre("engagement/qdrant_text", "tool_result/qdrant_text", "engagement/thinking",
                                          "tool_result/thinking", "ai_response"));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].message, "Manual answer");
}

const FirstFailuresCase kFirstFailuresCases[] = {
    {"BadRequestIsNotRetried", 400, 1, {},
     "[AutoFunctionCall] Failed to get valid response after 1 attempts, falling back to manual mode"},
    {"UnavailableThreeTimes", 503, 3, {2s, 3s},
     "[AutoFunctionCall] Failed to get valid response after 3 attempts, falling back to manual mode"},
};
INSTANTIATE_TEST_SUITE_P(Statuses, FirstRequestFailuresTest, ::testing::ValuesIn(kFirstFailuresCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The final stream fails before any text, so the manual mode starts from the beginning and does
// not reuse the tool result already fetched.
TEST_F(AutomaticModeTest, FinalStreamWithoutTextRunsManualModeAndToolsAgain) {
  auto tool = AddTool("qdrant_text", "Facts");
  gemini.Push(GeminiReply::Of({GeminiChunk().Call("qdrant_text", {{"query", "q"}}, "c2ln")}));
  gemini.Push(GeminiReply::Error(500));
  gemini.Push(GeminiReply::Texts({"[]"}));
  gemini.Push(GeminiReply::Texts({"Second try"}));
  Generate(Conversation("Hi"), {"qdrant_text"});

  // Events already sent cannot be taken back, so the visitor sees the tool and "thinking"
  // announced twice, first by the automatic and then by the manual mode.
  EXPECT_THAT(Keys(Events()),
              ElementsAre("engagement/qdrant_text", "tool_result/qdrant_text", "engagement/thinking",
                          "engagement/qdrant_text", "tool_result/qdrant_text", "engagement/thinking",
                          "tool_result/thinking", "ai_response"));
  // The tool really runs twice, which matters for tools with effects outside the program.
  EXPECT_EQ(tool->Inputs().size(), 2u);
  EXPECT_TRUE(logs.Contains(logger::Level::error, "[AutoFunctionCall] Error in final response stream: Error 500"));
  EXPECT_TRUE(logs.Has(logger::Level::error,
                       "[AutoFunctionCall] No final response generated after function calling rounds"));
  auto stored = Stored();
  // Two modes ran, but one turn is stored, with the manual mode's answer.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].message, "Second try");
}

// Text shown, then the stream broke: the visitor keeps it with a note that
// it was cut short, and the row holds what was shown.
TEST_F(AutomaticModeTest, FinalStreamBrokenAfterTextKeepsThatTextWithANote) {
  AddTool("qdrant_text", "Facts");
  gemini.Push(GeminiReply::Of({GeminiChunk().Call("qdrant_text", {{"query", "q"}})}));
  gemini.Push(GeminiReply::Texts({"Half an "}).ThenError(500));
  Generate(Conversation("Hi"), {"qdrant_text"});
  EXPECT_EQ(Requests().size(), 2u);
  auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Key(), "interrupted");
  EXPECT_EQ(events.back().message, "The answer was cut short. Please ask again if you need the rest.");
  EXPECT_TRUE(logs.Contains(logger::Level::error, "[AutoFunctionCall] Answer cut short after 8 chars, kept as shown: "));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].message, "Half an ");
}

// A response with candidates but no answer text goes through the round and
// then to the manual mode, also when all three attempts had no content: that
// last response still counts as one with candidates.
struct NoTextCase {
  const char* name;
  // The replies used up by the automatic mode, before the two that the test adds for the manual
  // mode.
  std::vector<GeminiReply> replies;
};
void PrintTo(const NoTextCase& c, std::ostream* os) { *os << c.name; }

class NoAnswerTextTest : public AutomaticModeTest, public ::testing::WithParamInterface<NoTextCase> {};

TEST_P(NoAnswerTextTest, ManualModeAnswersAfterTheRound) {
  for (const auto& r : GetParam().replies) gemini.Push(r);
  gemini.Push(GeminiReply::Texts({"[]"}));
  gemini.Push(GeminiReply::Texts({"Direct answer"}));
  Generate(Conversation("Hi"));

  auto reqs = Requests();
  // One reply leads to three requests in the first case, and three replies to five in the second.
  // The request at index replies.size() is therefore the manual mode's tool selection.
  ASSERT_EQ(reqs.size(), GetParam().replies.size() + 2);
  EXPECT_EQ(reqs[GetParam().replies.size()].body["generationConfig"]["maxOutputTokens"], 64);
  EXPECT_TRUE(logs.Has(logger::Level::debug, "[AutoFunctionCall] No function calls in round 1, processing final response"));
  EXPECT_TRUE(logs.Has(logger::Level::error, "[AutoFunctionCall] No final response generated after function calling rounds"));
  // This line belongs to three attempts without any candidates. Here candidates were there, so the
  // fall back comes by the other way, after the round.
  EXPECT_FALSE(logs.Contains(logger::Level::error, "Failed to get valid response"));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].message, "Direct answer");  // the first response's thought is not recorded
}

// The first case ends after one attempt, since a thought is content even though it is not answer
// text, and the empty signed text adds none. In the second a candidate without content is retried
// like a failure, but the third such reply is accepted and goes on to the round.
const NoTextCase kNoTextCases[] = {
    {"OnlyAThought", {GeminiReply::Of({GeminiChunk().Thought("thinking only").Text("", "c2ln")})}},
    {"ThreeWithoutContent",
     {GeminiReply::Of({GeminiChunk().NoContent()}), GeminiReply::Of({GeminiChunk().NoContent()}),
      GeminiReply::Of({GeminiChunk().NoContent()})}},
};
INSTANTIATE_TEST_SUITE_P(Replies, NoAnswerTextTest, ::testing::ValuesIn(kNoTextCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The visitor already has the answer when it cannot be stored.
TEST_F(AutomaticModeTest, SavingFailureStillStreamsTheWholeAnswer) {
  // Renaming the table makes the insert fail while the rest of the database keeps working.
  ASSERT_TRUE(testdb::Exec("RENAME TABLE aiChatBotLogs TO aiChatBotLogsOff"));
  // The destructor puts the table back also when an ASSERT leaves the test early; otherwise the
  // tests after this one would find no table. It is declared after the rename has succeeded, so a
  // failed rename is not undone.
  struct Restore {
    ~Restore() { (void)testdb::Exec("RENAME TABLE aiChatBotLogsOff TO aiChatBotLogs"); }
  } restore;
  gemini.Push(GeminiReply::Texts({"Full ", "answer"}));
  Generate(Conversation("Hi"));
  auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "Full answer");
  // The database's own message follows this prefix, so it is matched as a substring.
  EXPECT_TRUE(logs.Contains(logger::Level::error, "Error saving assistant message: "));
}

// A client that cannot be made is not retried and does not lead to the manual mode. The visitor
// gets one ordinary ai_response with a fixed text, the tool passed in is not announced, and
// nothing is stored.
TEST_F(AutomaticModeTest, WithoutClientTheVisitorIsToldAndNothingElseHappens) {
  clientError = common::Error{common::Code::invalid_argument, "GOOGLE_API_KEY environment variable is not set"};
  Generate(Conversation("Hi"), {"qdrant_text"});
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Key(), "ai_response");
  EXPECT_EQ(events[0].message, "AI service is not configured.");
  EXPECT_EQ(Requests().size(), 0u);
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(logs.Has(logger::Level::error,
                       "[AutoFunctionCall] Failed to get Gemini client: GOOGLE_API_KEY environment variable is not set"));
}

// Nothing to send: the direct request goes out with no contents, which the
// API refuses.
TEST_F(AutomaticModeTest, EmptyConversationGoesStraightToTheDirectFallback) {
  Generate({});
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "streamGenerateContent");
  EXPECT_EQ(reqs[0].alt, "");
  EXPECT_EQ(reqs[0].body["contents"], nlohmann::json::array());
  // One error text: the plain line says it all.
  auto events = Events();
  ASSERT_THAT(Keys(events), ElementsAre("plain"));
  EXPECT_EQ(events[0].raw, "AI service error. Please try again.");
}

// A writer without streaming support is turned away before any request to Gemini, while an
// ordinary 500 status can still be sent. The function is called directly because the test needs
// its own writer in place of the fixture's.
TEST_F(GenerationTest, WriterThatCannotStreamGetsPlainError) {
  http::ResponseRecorder plain(false);
  GenerateAIResponseStreamWith(env, plain, Conversation("Hi"), bot, chatID, kBotID, {}, {});
  EXPECT_EQ(plain.Status(), 500);
  EXPECT_EQ(plain.Body(), "Streaming unsupported!\n");
  EXPECT_EQ(Requests().size(), 0u);
}

}  // namespace
}  // namespace handlers

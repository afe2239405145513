// A response cancelled by the server (a shutdown past its grace time) stops
// the answer where it is: generation reads no further, and the assistant's
// turn is recorded with exactly the text streamed so far, from every source.
// (A visitor who leaves cancels nothing: see VisitorWhoLeftMidStream...)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "ai_test_support.hpp"

namespace handlers {
namespace {

using namespace testing_support;
using fakes::GeminiChunk;
using fakes::GeminiReply;

// Cancels as soon as the first piece of answer text has been written.
class CancelAtFirstAnswer : public http::ResponseRecorder {
 public:
  bool Write(std::string_view data) override {
    const bool ok = ResponseRecorder::Write(data);
    if (data.find("\"ai_response\"") != std::string_view::npos || data.starts_with("data: # ")) Cancel();
    return ok;
  }
};

enum class Source { canned, direct, toolAnswer, automaticFinal };

struct CancelCase {
  const char* name;
  Source source;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CancelTest : public GenerationTest, public ::testing::WithParamInterface<CancelCase> {};

const std::vector<std::string> kLongAnswer = {"One ", "two ", "three ", "four ", "five ", "six ", "seven."};

TEST_P(CancelTest, RecordsTheTextStreamedSoFar) {
  std::vector<AIMessage> conv = Conversation("Count");
  std::vector<std::string> core;
  switch (GetParam().source) {
    case Source::canned:
      env.testStream = true;
      conv.pop_back();  // straight to the fallback
      break;
    case Source::direct:
      conv.pop_back();
      gemini.Push(GeminiReply::Texts(kLongAnswer).Delay(30ms));
      break;
    case Source::toolAnswer:
      AddTool("qdrant_text", "Facts");
      core = {"qdrant_text"};
      gemini.Push(GeminiReply::Texts({"[]"}));  // the selection
      gemini.Push(GeminiReply::Texts(kLongAnswer).Delay(30ms));
      break;
    case Source::automaticFinal:
      env.automatic = true;
      AddTool("qdrant_text", "Facts");
      core = {"qdrant_text"};
      gemini.Push(GeminiReply::Of({GeminiChunk().Call("qdrant_text", {{"query", "count"}}).Finish("STOP")}));
      gemini.Push(GeminiReply::Texts(kLongAnswer).Delay(30ms));
      break;
  }
  CancelAtFirstAnswer cw;
  GenerateAIResponseStreamWith(env, cw, conv, bot, chatID, kBotID, core, {});

  // What the visitor saw last: the answer so far.
  std::string seen;
  if (GetParam().source == Source::canned) {
    // The first text went out, one "data:" line per line of it.
    seen = cannedMarkdownChunks()[0];
    ASSERT_EQ(seen, "# Welcome to Velto Chat\n\n");
    ASSERT_EQ(cw.Body(), "data: # Welcome to Velto Chat\ndata: \ndata: \n\n");
  } else {
    for (const auto& e : ParseEvents(cw.Body())) {
      if (e.type == "ai_response") seen = e.message;
    }
  }
  ASSERT_FALSE(seen.empty()) << cw.Body();
  const std::string full = GetParam().source == Source::canned ? "Thank you!" : "seven.";
  EXPECT_EQ(seen.find(full), std::string::npos) << "the answer ran to its end: " << seen;
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u) << cw.Body();
  EXPECT_EQ(stored[0].message, seen);
  EXPECT_GT(stored[0].completion, 0);
  EXPECT_TRUE(sleeps.RetryWaits().empty() || GetParam().source == Source::canned)
      << "a cancelled answer is not retried";
}

INSTANTIATE_TEST_SUITE_P(Sources, CancelTest,
                         ::testing::Values(CancelCase{"Canned", Source::canned}, CancelCase{"Direct", Source::direct},
                                           CancelCase{"ToolAnswer", Source::toolAnswer},
                                           CancelCase{"AutomaticFinal", Source::automaticFinal}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace handlers

// Pure builders of answer generation: conversation conversion, tool inputs,
// the selection prompt and its reply clean-up, estimates, recorded text.
#include <gtest/gtest.h>

#include <ostream>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "handlers/ai.hpp"
#include "handlers/ai_build.hpp"

namespace handlers {
namespace {

// Content that is empty or only spaces drops the whole message, so six inputs give four outputs.
// What remains keeps its exact text, as the two leading spaces of "  hi" show. The role system
// turns into user and assistant into model, while tool passes through as it stands.
TEST(BuildGeminiMessagesTest, MapsRolesDropsBlankKeepsSpaces) {
  std::vector<AIMessage> in = {
      {"system", "sys"}, {"assistant", "  hi"}, {"user", "   "}, {"user", ""}, {"tool", "x"}, {"user", "q"}};
  auto out = BuildGeminiMessages(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Role, "user");
  EXPECT_EQ(out[0].Parts.at(0).TextOrEmpty(), "sys");
  EXPECT_EQ(out[1].Role, "model");
  EXPECT_EQ(out[1].Parts.at(0).TextOrEmpty(), "  hi");
  EXPECT_EQ(out[2].Role, "tool");
  EXPECT_EQ(out[3].Role, "user");
  // Both sides are compared as parsed JSON, so key order plays no part here.
  EXPECT_EQ(geminiutil::ContentsToJSON({out[0], out[1]}),
            nlohmann::json::parse(
                R"([{"role":"user","parts":[{"text":"sys"}]},{"role":"model","parts":[{"text":"  hi"}]}])"));
}

// The estimate is the byte count divided by four, rounded up: five bytes give 2, none give 0. For
// a prompt the contents are added up before rounding, so 5 + 5 bytes give 3, where rounding each
// message alone would give 2 + 2 = 4. Role names add nothing to the sum.
TEST(EstimateTest, RoundsUpToQuarterOfBytes) {
  EXPECT_EQ(estimateCompletionTokens("abcde"), 2);
  EXPECT_EQ(estimateCompletionTokens(""), 0);
  EXPECT_EQ(estimatePromptTokens({{"system", "12345"}, {"user", "67890"}}), 3);
}

TEST(ToolQueryTest, LastTenUserAndAssistantEntriesOldestFirst) {
  std::vector<AIMessage> in = {{"system", "sys"}};
  // Odd numbers are the visitor's turns and even ones the assistant's, m1 to m12.
  for (int i = 1; i <= 12; ++i) in.push_back({i % 2 ? "user" : "assistant", "m" + std::to_string(i)});
  // Index 11 lies between m10 and m11, inside the range of the last ten entries. The system
  // message must neither appear in the query nor use up one of the ten places.
  in.insert(in.begin() + 11, {"system", "ignored"});
  std::string want;
  // Twelve eligible entries less the ten kept leaves m3 as the oldest. The newline goes between
  // entries, so the query has none at its end.
  for (int i = 3; i <= 12; ++i) {
    if (i > 3) want += "\n";
    want += (i % 2 ? "User: m" : "Assistant: m") + std::to_string(i);
  }
  EXPECT_EQ(buildToolQuery(in), want);
}

// The system prompt stays out of the history. Unlike the tool query, the history has no speaker
// labels, and a newline follows each content, the last one included.
TEST(EmailArgsTest, HistoryOfUserAndAssistantContentsWithChatID) {
  auto args = nlohmann::json::parse(
      buildEmailToolArgs({{"system", "sys"}, {"user", "hi"}, {"assistant", "hello"}, {"user", "mail me"}}, "c-1"));
  EXPECT_EQ(args["chat_history"], "hi\nhello\nmail me\n");
  EXPECT_EQ(args["chat_id"], "c-1");
}

TEST(SelectionPromptTest, ListsToolsAndQuotesQuery) {
  const std::string p = buildToolSelectionPrompt("Book a room", {"check_availability", "send_email"});
  EXPECT_TRUE(p.starts_with(
      "You are an assistant that helps decide which special tools to use for a user query.\n"
      "Here are the available tools:\n- check_availability\n- send_email\n\nGiven the user query below"));
  // The doubled backslashes mean that the prompt holds a backslash and the letter n here, not a
  // real line break, so this example stays on one line of its list.
  EXPECT_NE(p.find("- 'Contact Form Submission\\nName: John\\nEmail: "), std::string::npos);
  EXPECT_NE(p.find("- 'Please send my details to the team'\n- 'I want to contact you'\n"), std::string::npos);
  EXPECT_TRUE(p.ends_with("\nUser query: \"Book a room\"\n"));
}

// The two empty outcomes differ: nullopt means the reply could not be read as a list of names,
// while an empty vector is a valid choice of no tool.
struct ReplyCase {
  const char* name;
  std::string reply;
  std::optional<std::vector<std::string>> want;
};
// GoogleTest finds this overload through the argument's namespace and prints the case name in its
// messages.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }


class SelectionReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(SelectionReplyTest, CleansAndParses) {
  EXPECT_EQ(parseToolSelectionReply(GetParam().reply), GetParam().want);
}

// A reply that lacks just the closing bracket is completed, so ["a", "b" gives both names. One
// that breaks off inside a string, such as ["a", "che, is rejected as a whole instead of yielding
// its first name. Repeated names are kept, and a list of anything but strings is refused.
const ReplyCase kReplyCases[] = {
    {"Plain", R"(["send_email"])", std::vector<std::string>{"send_email"}},
    {"Empty", "[]", std::vector<std::string>{}},
    {"FenceWithLanguage", "```json\n[\"check_availability\"]\n```", std::vector<std::string>{"check_availability"}},
    {"FenceWithoutNewline", "```[\"a\"]```", std::vector<std::string>{"a"}},
    {"CutAfterSecondName", R"(["a", "b")", std::vector<std::string>{"a", "b"}},
    {"CutInsideSecondName", R"(["a", "che)", std::nullopt},
    {"Word", "none", std::nullopt},
    {"Duplicates", R"(["a","a"])", std::vector<std::string>{"a", "a"}},
    {"NotTexts", "[1]", std::nullopt},
    {"Surrounded", "  \n[\"x\"]\n ", std::vector<std::string>{"x"}},
};

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Replies, SelectionReplyTest, testing::ValuesIn(kReplyCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The reasoning goes in unchanged, with its own trailing blank line, ahead of the closing tag.
// Empty reasoning adds neither tags nor line breaks.
TEST(RecordedTextTest, AppendsReasoningBlockOnlyWhenPresent) {
  EXPECT_EQ(recordedText("X", "a\n\nb\n\n"), "X\n\n<thinking>\na\n\nb\n\n</thinking>");
  EXPECT_EQ(recordedText("X", ""), "X");
}

struct StripCase {
  const char* name;
  std::string in, want;
};
void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }

class StripThinkingTest : public testing::TestWithParam<StripCase> {};
TEST_P(StripThinkingTest, RemovesBlock) { EXPECT_EQ(stripThinkingTags(GetParam().in), GetParam().want); }
// Without a complete pair of tags the text comes back untouched, outer spaces included. Once a
// block is removed, the blank line left at the end goes too, but inner spaces stay: "a " and " b"
// join to "a  b". The last case ties this function to recordedText, whose block it must be able to
// undo.
const StripCase kStripCases[] = {
    {"Recorded", "Hi\n\n<thinking>\nx</thinking>", "Hi"},
    {"NoClose", "Hi <thinking> x", "Hi <thinking> x"},
    {"NoTags", "  plain  ", "  plain  "},
    {"Middle", "a <thinking>x</thinking> b", "a  b"},
    {"RoundTrip", recordedText("Answer", "why\n\n"), "Answer"},
};
INSTANTIATE_TEST_SUITE_P(Texts, StripThinkingTest, testing::ValuesIn(kStripCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The instruction is appended to the system message, and the results go directly before the last
// turn, so the model still reads the visitor's question last. Four messages and one result make
// five.
TEST(ToolResultConversationTest, ExtendsSystemAndPutsResultsBeforeLastTurn) {
  std::vector<AIMessage> in = {{"system", "S"}, {"user", "u1"}, {"assistant", "a1"}, {"user", "q"}};
  auto out = buildToolResultConversation(in, {{"assistant", "Tool result for t:\nR"}});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].Content, "S" + std::string(kToolResultInstruction));
  EXPECT_EQ(out[1].Content, "u1");
  EXPECT_EQ(out[2].Content, "a1");
  EXPECT_EQ(out[3].Content, "Tool result for t:\nR");
  EXPECT_EQ(out[4].Content, "q");

  // With no earlier turns, the result still lands between the system message and the question.
  auto small = buildToolResultConversation({{"system", "S"}, {"user", "q"}}, {{"assistant", "r"}});
  ASSERT_EQ(small.size(), 3u);
  EXPECT_EQ(small[2].Content, "q");
}

// The no-data phrase rules a result out even when more text follows it.
TEST(UsableToolResultTest, RejectsBlankAndNoData) {
  EXPECT_TRUE(isUsableToolResult("Found 3 rooms"));
  EXPECT_FALSE(isUsableToolResult("   "));
  EXPECT_FALSE(isUsableToolResult("No relevant data found. But maybe"));
}

}  // namespace
}  // namespace handlers

// The pure pieces of the chat endpoint: request decoding, bot ids, tool
// names, the contact-intent text, the system text additions and the history
// window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "handlers/chat.hpp"
#include "handlers/contact_intent.hpp"
#include "handlers/system_message.hpp"

namespace {

using handlers::AIMessage;
using handlers::RequestMessage;

// ---------------------------------------------------------------------------
// Decoding

struct DecodeCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  // A C string ends at its first NUL, so a body that contains one can't be a row here and has its
  // own test below.
  const char* body;
  bool ok;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name on failure; without
// it the struct would show up as raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// The rows fix how strict decoding is. Missing keys and nulls are accepted, even a null body,
// because only types are checked at this stage. An unread key at the top level may hold anything,
// but inside a messages element even an unread key must be a string or null: "id":"m1" passes,
// "n":1 does not.
const std::vector<DecodeCase> kDecodeCases = {
    {"Minimal", R"({"botId":"7","chatId":"c1","messages":[{"role":"user","content":"hi"}]})", true},
    {"UnknownKeysIgnored", R"({"botId":"7","extra":5,"nested":{"a":[1]},"messages":[]})", true},
    {"NullsReadAsAbsent", R"({"botId":null,"chatId":null,"messages":null,"referral":null,"sourceInfo":null})", true},
    {"NullBody", "null", true},
    {"ExtraStringKeyInElementIgnored", R"({"messages":[{"role":"user","content":"hi","id":"m1"}]})", true},
    {"NullElementValue", R"({"messages":[{"role":null,"content":"hi"}]})", true},
    {"SourceInfoAnyValues", R"({"sourceInfo":{"source":"g","medium":5,"x":null,"y":[1],"z":{}}})", true},
    {"BotIdNumber", R"({"botId":7,"chatId":"c1","messages":[{"role":"user","content":"hi"}]})", false},
    {"ChatIdNumber", R"({"botId":"7","chatId":1})", false},
    {"ReferralObject", R"({"referral":{}})", false},
    {"MessagesObject", R"({"messages":{"role":"user"}})", false},
    {"ElementNotObject", R"({"messages":["hi"]})", false},
    {"ContentNumber", R"({"messages":[{"role":"user","content":5}]})", false},
    {"UnreadKeyOfElementNumber", R"({"messages":[{"role":"user","content":"hi","n":1}]})", false},
    {"SourceInfoString", R"({"sourceInfo":"google"})", false},
    {"SourceInfoArray", R"({"sourceInfo":[]})", false},
    {"ArrayBody", "[]", false},
    {"EmptyBody", "", false},
    {"Truncated", R"({"botId":"7")", false},
    {"TrailingGarbage", R"({"botId":"7"} x)", false},
};

// Has the same name as the function under test, so the calls inside the tests need the handlers::
// qualifier; the bare name would mean this class.
class DecodeMessageRequest : public testing::TestWithParam<DecodeCase> {};

// The JSON reader would stop at the NUL and take the object before it.
TEST(DecodeMessageRequestBytes, GarbageAfterANulByteIsRefused) {
  // Built by appending the NUL to a std::string, which keeps its length; written inside one plain
  // literal, the body would be cut there and pass as valid.
  const std::string body = std::string(R"({"botId":"7"})") + '\0' + "x";
  EXPECT_FALSE(handlers::DecodeMessageRequest(body));
}

// A refusal must also carry invalid_argument, whether the cause is broken JSON or a value of the
// wrong type.
TEST_P(DecodeMessageRequest, AcceptsOnlyFittingTypes) {
  const auto got = handlers::DecodeMessageRequest(GetParam().body);
  // error() may be read only when there is no value, hence the conditional in the failure text.
  EXPECT_EQ(got.has_value(), GetParam().ok) << (got ? "" : got.error().message);
  if (!got) {
    EXPECT_EQ(got.error().code, common::Code::invalid_argument);
  }
}

// Names the tests after their rows, as in
// Bodies/DecodeMessageRequest.AcceptsOnlyFittingTypes/Minimal, in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Bodies, DecodeMessageRequest, testing::ValuesIn(kDecodeCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Checks what is stored, where the table above checks only acceptance. The bot id stays text with
// its zeros, the order of keys in an element doesn't matter, and {} still counts as a message,
// with empty fields.
TEST(DecodeMessageRequestValues, KeepsFieldsAndSourceInfo) {
  const auto got = handlers::DecodeMessageRequest(
      R"({"botId":"007","chatId":"c9","referral":"r","messages":[{"role":"user","content":"a"},)"
      R"({"content":"b","role":"assistant","ts":"1"},{}],"sourceInfo":{}})");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->botId, "007");
  EXPECT_EQ(got->chatId, "c9");
  ASSERT_EQ(got->messages.size(), 3u);
  EXPECT_EQ(got->messages[1].role, "assistant");
  EXPECT_EQ(got->messages[1].content, "b");
  EXPECT_EQ(got->messages[2].role, "");
  ASSERT_TRUE(got->sourceInfo.has_value());  // an empty object counts
  EXPECT_TRUE(got->sourceInfo->is_object());

  // The counterpart to the empty object above: null leaves the optional unset, so callers can tell
  // the two apart.
  const auto absent = handlers::DecodeMessageRequest(R"({"sourceInfo":null})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->sourceInfo.has_value());
}

// Duplicate keys: the last one counts, as when the body is read as a document.
TEST(DecodeMessageRequestValues, LastOfDuplicateKeysCounts) {
  // Later values replace earlier ones and are never merged. The null after "c" resets chatId to
  // empty, the second messages array starts both the list and the count afresh (1, not 2), and the
  // second sourceInfo drops the source key of the first.
  const auto got = handlers::DecodeMessageRequest(
      R"({"botId":"1","botId":"2","chatId":"c","chatId":null,)"
      R"("messages":[{"content":"a"}],"messages":[{"content":"b","content":"c"}],)"
      R"("sourceInfo":{"source":"x"},"sourceInfo":{"medium":"m"}})");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->botId, "2");
  EXPECT_EQ(got->chatId, "");
  ASSERT_EQ(got->messages.size(), 1u);
  EXPECT_EQ(got->messageCount, 1u);
  EXPECT_EQ(got->messages[0].content, "c");
  EXPECT_EQ(*got->sourceInfo, nlohmann::json({{"medium", "m"}}));
}

// sourceInfo keeps what the source row stores: the four keys, strings as
// sent and anything else as null (which reads as "direct" all the same).
TEST(DecodeMessageRequestValues, SourceInfoKeepsOnlyTheStoredKeys) {
  // medium is a number and campaign an object, so both become null, while junk and other disappear
  // altogether.
  const auto got = handlers::DecodeMessageRequest(
      R"({"sourceInfo":{"source":"g","medium":5,"campaign":{"deep":[1,2]},"referer":"r",)"
      R"("junk":[[[]]],"other":"x"}})");
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->sourceInfo);
  // Compares the whole object, so a leftover key fails the test just as a missing one does.
  EXPECT_EQ(*got->sourceInfo,
            nlohmann::json({{"source", "g"}, {"medium", nullptr}, {"campaign", nullptr}, {"referer", "r"}}));
}

// A megabyte of empty elements is counted, not kept: what the request holds
// is bounded by the cap, not by the number of elements sent.
TEST(DecodeMessageRequestValues, KeepsOnlyTheFirstMessagesButCountsAll) {
  std::string body = R"({"botId":"1","chatId":"c","messages":[)";
  // The first element takes 2 bytes and the others 3 with their comma: 2 + 339999 * 3 = 1019999,
  // plus 40 bytes around them. That is about as many elements as fit in a megabyte.
  const std::size_t n = 340000;
  for (std::size_t i = 0; i < n; ++i) body += i ? ",{}" : "{}";
  body += "]}";
  // Makes sure the body is within the size limit, so that the result depends on the element cap
  // alone.
  ASSERT_LT(body.size(), handlers::kMaxMessageBodyBytes);
  const auto got = handlers::DecodeMessageRequest(body, 50);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->messageCount, n);
  EXPECT_EQ(got->messages.size(), 50u);
  // Bounds the memory too, not just the size: a vector that doubles as it grows reaches 64 for 50
  // elements, while reserving room for all 340000 would fail here.
  EXPECT_LE(got->messages.capacity(), 64u);

  // Past the cap every element is still checked.
  const auto bad = handlers::DecodeMessageRequest(
      R"({"messages":[{"content":"a"},{"content":"b"},{"content":7}]})", 1);
  // With a cap of 1 the number sits in the third element, two past the last one kept, and still
  // has to fail the whole request.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "cannot decode messages element member content: expected a string, got number");
}

TEST(DecodeMessageRequestValues, ErrorsNameTheMemberWithoutRawControls) {
  // The doubled backslash puts a JSON \n escape into the key, which decoding turns into a real
  // line feed. The message must show it as backslash and n again, or text from the request could
  // start a new line wherever the error is written.
  const auto got = handlers::DecodeMessageRequest("{\"messages\":[{\"a\\nERROR: x\":1}]}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "cannot decode messages element member a\\nERROR: x: expected a string, got number");
}

// ---------------------------------------------------------------------------
// Request shape

struct CutCase {
  const char* name;
  std::string text;
  // Counted in bytes of UTF-8, not characters, and it includes the ellipsis.
  std::size_t max;
  std::string want;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

// The ellipsis takes 3 bytes, so a max of 8 leaves 5 for "hello". In the boundary row 5 - 3 = 2
// bytes would end inside the first two-byte letter, so only "a" stays. In the emoji row the 3
// bytes left can't hold a four-byte character, and the ellipsis stands alone.
const std::vector<CutCase> kCutCases = {
    {"Fits", "hello", 5, "hello"},
    {"Cut", "hello world", 8, "hello\u2026"},
    {"OnACharacterBoundary", "a\u00e9\u00e9x", 5, "a\u2026"},
    {"EmojiNotSplit", "\U0001F600\U0001F600", 6, "\u2026"},
    {"Empty", "", 0, ""},
};

class CutText : public testing::TestWithParam<CutCase> {};

TEST_P(CutText, Table) {
  const CutCase& c = GetParam();
  const std::string got = handlers::CutText(c.text, c.max);
  EXPECT_EQ(got, c.want);
  // The bound is never under 3, the size of a lone ellipsis. The template argument is needed
  // because c.max and the literal 3 have different types.
  EXPECT_LE(got.size(), std::max<std::size_t>(c.max, 3));
}

INSTANTIATE_TEST_SUITE_P(Texts, CutText, testing::ValuesIn(kCutCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct FitCase {
  const char* name;
  std::vector<RequestMessage> messages;
  bool fits;
};
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

// Exactly at the limit of 10 that the test passes, and one byte over it. Both are defined before
// kFitCases, which copies them during start-up, when the objects of a file are initialised from
// top to bottom.
const std::string k10(10, 'x');
const std::string k11(11, 'x');

// The last message is measured whatever its role, the earlier ones only when the visitor wrote
// them. A long assistant answer is therefore accepted in the middle of the history but not at its
// end.
const std::vector<FitCase> kFitCases = {
    {"AllShort", {{"user", k10}, {"assistant", k10}, {"user", k10}}, true},
    {"LastTooLong", {{"user", "hi"}, {"user", k11}}, false},
    {"LastTooLongWhateverItsRole", {{"user", "hi"}, {"assistant", k11}}, false},
    {"EarlierVisitorTooLong", {{"user", k11}, {"assistant", "a"}, {"user", "hi"}}, false},
    {"LongBotAnswerEchoedIsFine", {{"user", "hi"}, {"assistant", k11}, {"user", "ok"}}, true},
};

class VisitorMessagesFit : public testing::TestWithParam<FitCase> {};

TEST_P(VisitorMessagesFit, Table) {
  EXPECT_EQ(handlers::VisitorMessagesFit(GetParam().messages, 10), GetParam().fits);
}

INSTANTIATE_TEST_SUITE_P(Requests, VisitorMessagesFit, testing::ValuesIn(kFitCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Bot ids

struct BotIDCase {
  const char* name;
  const char* text;
  // Empty when the text must be refused, which keeps a refusal distinct from an id of 0.
  std::optional<std::int64_t> want;
};
void PrintTo(const BotIDCase& c, std::ostream* os) { *os << c.name; }

// One optional sign and then decimal digits up to the end of the text; blanks, letters and a
// second sign are refused. Min matters separately from Max: its magnitude is one more than
// INT64_MAX, so reading the digits first and negating afterwards would overflow.
const std::vector<BotIDCase> kBotIDCases = {
    {"Plain", "7", 7},
    {"LeadingZeros", "007", 7},
    {"PlusSign", "+7", 7},
    {"Negative", "-7", -7},
    {"Max", "9223372036854775807", INT64_MAX},
    {"Min", "-9223372036854775808", INT64_MIN},
    {"Overflow", "9223372036854775808", std::nullopt},
    {"TrailingLetters", "12abc", std::nullopt},
    {"Empty", "", std::nullopt},
    {"SignOnly", "+", std::nullopt},
    {"TwoSigns", "+-7", std::nullopt},
    {"LeadingBlank", " 7", std::nullopt},
    {"Hex", "0x7", std::nullopt},
};

class ParseBotID : public testing::TestWithParam<BotIDCase> {};

TEST_P(ParseBotID, ReadsDecimal64) {
  EXPECT_EQ(handlers::ParseBotID(GetParam().text), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Ids, ParseBotID, testing::ValuesIn(kBotIDCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Tool names

TEST(CoreToolNames, FollowTheFixedOrder) {
  // Sets all four flags in an order unlike the expected list, to show that the order of the names
  // comes from the function.
  db::BotToolAvailability all;
  all.HasProductFeed = all.HasTexts = all.HasWebsites = all.HasFiles = true;
  EXPECT_EQ(handlers::CoreToolNames(all),
            (std::vector<std::string>{"qdrant_products", "qdrant_website", "qdrant_text",
                                      "qdrant_files"}));
  // Unset flags leave no gap, and the remaining names keep their relative order.
  db::BotToolAvailability some;
  some.HasTexts = some.HasFiles = true;
  EXPECT_EQ(handlers::CoreToolNames(some),
            (std::vector<std::string>{"qdrant_text", "qdrant_files"}));
  EXPECT_TRUE(handlers::CoreToolNames(db::BotToolAvailability{}).empty());
}

// ---------------------------------------------------------------------------
// Contact intent

TEST(ContactIntentConversation, LastTenWithTitledRoles) {
  std::vector<RequestMessage> msgs;
  // Odd numbers are the visitor's. With the two messages added below there are 14, so the last ten
  // begin at m5.
  for (int i = 1; i <= 12; ++i) {
    msgs.push_back({i % 2 ? "user" : "assistant", "m" + std::to_string(i)});
  }
  // An empty role still gets its colon, which makes the line start with ": ".
  msgs.push_back({"", "no role"});
  // Each word of a role is capitalised, and empty content leaves "Tool Call: " with its trailing
  // blank.
  msgs.push_back({"tool call", ""});
  const std::string text = handlers::ContactIntentConversation(msgs);
  EXPECT_EQ(text,
            "User: m5\nAssistant: m6\nUser: m7\nAssistant: m8\nUser: m9\nAssistant: m10\n"
            "User: m11\nAssistant: m12\n: no role\nTool Call: ");
  // Lines are joined by line feeds, with none after the last.
  EXPECT_EQ(handlers::ContactIntentConversation({{"user", "only"}}), "User: only");
}

TEST(ContactIntentConversation, LongEchoedAnswersAreCut) {
  // With a limit of 10 bytes the long answer keeps 7 letters and the three-byte ellipsis; the role
  // label in front is not counted.
  const std::string text = handlers::ContactIntentConversation(
      {{"user", "hi"}, {"assistant", std::string(100, 'a')}, {"user", "mail me"}}, 10);
  EXPECT_EQ(text, "User: hi\nAssistant: aaaaaaa\u2026\nUser: mail me");
}

TEST(ContactIntentPrompt, InstructionThenConversation) {
  const std::string p = handlers::ContactIntentPrompt("User: hi");
  // rfind with position 0 can match only at the very start, so it serves as a prefix test here and
  // in the system text tests.
  EXPECT_EQ(p.rfind("You are an assistant that determines if a user wants to send a contact form "
                    "or message to the company team.\nGiven the following conversation, respond "
                    "with only \"true\" or \"false\" (no explanation).\n\n- ",
                    0),
            0u);
  const std::string tail = "\n\nConversation:\nUser: hi";
  // Guards the subtraction below, which would wrap round to a huge unsigned value if the prompt
  // were shorter than the tail.
  ASSERT_GT(p.size(), tail.size());
  EXPECT_EQ(p.substr(p.size() - tail.size()), tail);
  size_t rules = 0;
  // Counts the list items by their line starts, including the one that ends the prefix above. The
  // sample conversation has no such line, so it adds nothing to the count.
  for (size_t pos = p.find("\n- "); pos != std::string::npos; pos = p.find("\n- ", pos + 1)) ++rules;
  EXPECT_EQ(rules, 4u);
}

struct ReplyCase {
  const char* name;
  const char* reply;
  bool want;
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Blanks around the word and its case are ignored, but the rest must be exactly "true"; a full
// stop or a repeated word already counts as no.
const std::vector<ReplyCase> kReplyCases = {
    {"Exact", "true", true},
    {"UpperWithBlanks", "  TRUE \n", true},
    {"Mixed", "\tTrue", true},
    {"FullStop", "true.", false},
    {"Yes", "yes", false},
    {"False", "false", false},
    {"Empty", "", false},
    {"Longer", "true true", false},
};

class IsTrueReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(IsTrueReply, OnlyTrueCounts) {
  EXPECT_EQ(handlers::IsTrueReply(GetParam().reply), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Replies, IsTrueReply, testing::ValuesIn(kReplyCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// System text additions

const auto kNow = std::chrono::system_clock::from_time_t(1746187200);

TEST(ChatSystemText, AddsSentenceAndToolBlocks) {
  db::Bot bot;
  bot.LinkedNightsbridgeBBID = "123";
  // Made from the same bot and the same instant as the texts below, so that they can differ from
  // it only by what is appended.
  const std::string base = handlers::GenerateSystemMessage(bot, kNow);
  const std::string sentence =
      "\nNever tell the user that an email or message was sent unless you have received a tool "
      "result confirming it.";

  // With no tools the sentence is still added, and nothing after it.
  const std::string plain = handlers::ChatSystemText(bot, {}, {}, kNow);
  EXPECT_EQ(plain, base + sentence);

  // The website tool is listed before the products tool, yet the product block comes straight
  // after the sentence.
  const std::string both =
      handlers::ChatSystemText(bot, {"qdrant_website", "qdrant_products"}, {"check_availability"}, kNow);
  ASSERT_EQ(both.rfind(base + sentence + "\nWhen you present product information, use the "
                                          "following format:\n",
                       0),
            0u);
  const size_t product = both.find("When you present product information");
  const size_t avail = both.find("\n**WHEN TO USE THIS TOOL:**\n");
  // Must hold before the comparison: npos is the largest value, so a missing availability block
  // would pass as coming later. A missing product block fails the comparison by itself.
  ASSERT_NE(avail, std::string::npos);
  EXPECT_LT(product, avail);
  // Pins the seam between the two blocks: one blank line, neither more nor less.
  EXPECT_NE(both.find("Always use markdown for links and lists. Do not invent links\u2014only use "
                      "those provided.\n\n**WHEN"),
            std::string::npos);
  // The bot's id has to reach all three places that use it, the line of its own, the link pattern
  // and the example link, with no placeholder left over.
  EXPECT_NE(both.find("\nBBID: 123\n"), std::string::npos);
  EXPECT_NE(both.find("&bbid=123 (including check-in"), std::string::npos);
  EXPECT_NE(both.find("\nExample:\n[Book Now](/?book=1&checkin=2025-05-01&checkout=2025-05-02&bbid=123)\n"),
            std::string::npos);
  EXPECT_EQ(both.find("{bbid}"), std::string::npos);
  EXPECT_EQ(both.back(), '\n');

  const std::string availOnly = handlers::ChatSystemText(bot, {}, {"check_availability"}, kNow);
  // Without core tools the availability block moves up to follow the sentence directly.
  EXPECT_EQ(availOnly.find("When you present product information"), std::string::npos);
  EXPECT_EQ(availOnly.rfind(base + sentence + "\n**WHEN TO USE THIS TOOL:**\n", 0), 0u);
}

// ---------------------------------------------------------------------------
// History window

std::vector<db::ChatMessage> History(int n) {
  // Turns are numbered from 1 and odd ones are the visitor's, so h[0] is the user's t1 and h[1]
  // the assistant's t2.
  std::vector<db::ChatMessage> h;
  for (int i = 1; i <= n; ++i) {
    db::ChatMessage m;
    m.Role = i % 2 ? "user" : "assistant";
    m.Message = "t" + std::to_string(i);
    h.push_back(m);
  }
  return h;
}

// Flattens the messages to "role:content", so one comparison covers roles, texts and order, and a
// failure prints readably.
std::vector<std::string> Contents(const std::vector<AIMessage>& conv) {
  std::vector<std::string> out;
  for (const auto& m : conv) out.push_back(m.Role + ":" + m.Content);
  return out;
}

TEST(BuildConversation, FirstTurnIsSystemAndVisitor) {
  // The newest stored turn is left out and the text passed in takes its place, so one stored turn
  // gives the same result as an empty history.
  EXPECT_EQ(Contents(handlers::BuildConversation("S", History(1), "new")),
            (std::vector<std::string>{"system:S", "user:new"}));
  EXPECT_EQ(Contents(handlers::BuildConversation("S", {}, "new")),
            (std::vector<std::string>{"system:S", "user:new"}));
}

TEST(BuildConversation, TwelveStoredTurnsGiveTurnsThreeToEleven) {
  // The window is the last ten stored turns, 3 to 12; without the newest, nine remain between the
  // system text and the new message.
  const auto conv = Contents(handlers::BuildConversation("S", History(12), "new"));
  std::vector<std::string> want{"system:S"};
  for (int i = 3; i <= 11; ++i) want.push_back((i % 2 ? "user:t" : "assistant:t") + std::to_string(i));
  want.push_back("user:new");
  EXPECT_EQ(conv, want);
}

// Turns stored long ago (before the visitor limit) or long answers are
// re-sent with every later turn: cut, each costs what a new message may.
TEST(BuildConversation, LongStoredTurnsAreCut) {
  auto h = History(3);
  h[0].Message = std::string(1 << 20, 'v');
  h[1].Message = std::string(40, 'b') + "\n\n<thinking>\n" + std::string(1000, 't') + "</thinking>";
  const auto conv = handlers::BuildConversation("S", h, "new", 16);
  // System text, two stored turns and the new message; the third stored turn is the newest and
  // drops out. The indexing below relies on this size.
  ASSERT_EQ(conv.size(), 4u);
  // The limit of 16 bytes leaves 13 for the text once the ellipsis has its 3.
  EXPECT_EQ(conv[1].Content, std::string(13, 'v') + "\u2026");
  EXPECT_EQ(conv[2].Content, std::string(13, 'b') + "\u2026");  // the reasoning goes first
  EXPECT_EQ(conv[3].Content, "new");
}

TEST(BuildConversation, SkipsSystemTurnsAndStripsReasoning) {
  auto h = History(4);
  // A stored system turn is skipped, so the system text passed in stays the only one.
  h[0].Role = "system";
  // The blank line before the reasoning goes with it, leaving just "Hi".
  h[1].Message = "Hi\n\n<thinking>\nplan</thinking>";
  EXPECT_EQ(Contents(handlers::BuildConversation("S", h, "t4")),
            (std::vector<std::string>{"system:S", "assistant:Hi", "user:t3", "user:t4"}));
}

}  // namespace

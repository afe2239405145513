#include "logger/format.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "logger/logger.hpp"

namespace {

struct QuoteCase {
  const char* name;
  std::string in;
  std::string want;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, QuotesLikeAGoLiteral) { EXPECT_EQ(logger::Quote(GetParam().in), GetParam().want); }

const QuoteCase kQuoteCases[] = {
    {"Empty", "", R"("")"},
    {"Plain", "hello world", R"("hello world")"},
    {"QuoteAndBackslash", "say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
    {"Whitespace", "a\nb\rc\td", R"("a\nb\rc\td")"},
    {"OtherEscapes", "\a\b\f\v", R"("\a\b\f\v")"},
    {"ControlBytes", std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
    {"Nul", std::string("a\0b", 3), R"("a\x00b")"},
    {"AccentsAndEmoji", "café 😀 Ünïcode", "\"café 😀 Ünïcode\""},
    {"InvalidUTF8", "a\xff\xfe" "b", R"("a\xff\xfeb")"},
    {"TruncatedSequence", "\xe2\x82", R"("\xe2\x82")"},
    {"Surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
    {"NoBreakSpace", "a\xc2\xa0" "b", R"("a\u00a0b")"},
    {"LineSeparator", "\xe2\x80\xa8", R"("\u2028")"},
    {"ZeroWidthSpace", "\xe2\x80\x8b", R"("\u200b")"},
    {"ByteOrderMark", "\xef\xbb\xbf", R"("\ufeff")"},
    {"PrivateUseAbovePlaneZero", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
    {"Unicode15Emoji", "\xf0\x9f\xa9\xb7 \xf0\x9f\xab\xa8", "\"\xf0\x9f\xa9\xb7 \xf0\x9f\xab\xa8\""},  // pink heart, shaking face
    {"FormatCharacter", "\xd8\x80", R"("\u0600")"},
    {"FormatCharacterAbovePlaneZero", "\xf0\x9d\x85\xb3", R"("\U0001d173")"},
    {"Unassigned", "\xf0\xaf\xbf\xbd", R"("\U0002fffd")"},
};

INSTANTIATE_TEST_SUITE_P(Cases, QuoteTest, testing::ValuesIn(kQuoteCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(QuoteTest, JsonReadsBackPrintableText) {
  const std::string text = "He said \"no\"\\ then\nleft\r\t😀";
  EXPECT_EQ(nlohmann::json::parse(logger::Quote(text)).get<std::string>(), text);
}

struct Named {
  int id;
};
std::string FormatValue(const Named& n, bool with_names) {
  return with_names ? "{ID:" + std::to_string(n.id) + "}" : "{" + std::to_string(n.id) + "}";
}

TEST(SprintfTest, Verbs) {
  using logger::Sprintf;
  EXPECT_EQ(Sprintf("%s and %d", std::string("x"), 42), "x and 42");
  EXPECT_EQ(Sprintf("%v %v", true, false), "true false");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b c"}), "[a b c]");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{}), "[]");
  EXPECT_EQ(Sprintf("%q", "a\"b"), R"("a\"b")");
  EXPECT_EQ(Sprintf("%f|%.0f|%.2f|%.3f", 1.5, 2.5, 3.14159, 0.1), "1.500000|2|3.14|0.100");
  EXPECT_EQ(Sprintf("%v", common::Error{common::Code::internal, "boom"}), "boom");
  EXPECT_EQ(Sprintf("%v %+v", Named{7}, Named{7}), "{7} {ID:7}");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%d", -5), "-5");
  EXPECT_EQ(Sprintf("%5d|%-3s|", 42, "a"), "   42|a  |");
  EXPECT_EQ(Sprintf("%x", 255), "ff");
}

TEST(SprintfTest, MismatchedArgumentsAreVisible) {
  EXPECT_EQ(logger::Sprintf("a %s b %d", "x"), "a x b %!d(MISSING)");
  EXPECT_EQ(logger::Sprintf("a", 1), "a%!(EXTRA 1)");
}

TEST(LogCaptureTest, RecordsMessagesByLevel) {
  logger::LogCapture cap;
  logger::Info("Bot ID: %d", 7);
  logger::Error("Error fetching bot with ID %s: %v", "7", common::Error{common::Code::internal, "x"});
  logger::Debug("dbg %s", "y");
  EXPECT_TRUE(cap.Has(logger::Level::info, "Bot ID: 7"));
  EXPECT_TRUE(cap.Has(logger::Level::error, "Error fetching bot with ID 7: x"));
  EXPECT_TRUE(cap.Has(logger::Level::debug, "dbg y"));
  EXPECT_FALSE(cap.Has(logger::Level::info, "dbg y"));
}

}  // namespace

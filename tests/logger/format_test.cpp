#include "logger/format.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <ostream>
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

// Inputs that hold a NUL need an explicit length, since a std::string built from a bare literal
// stops at the first NUL. Literals such as "\xfe" "b" are split because a hex escape takes in as
// many hex digits as follow, and b is one. Bytes that do not form valid UTF-8 are escaped one by
// one: ed a0 80 would decode to the surrogate U+D800, so it comes out as three \x escapes, while
// valid but unprintable f0 9d 85 b3 becomes the single \U0001d173.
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

// The lambda turns the name field into the test name, so names must be unique within the table and
// hold only letters, digits and underscores, or googletest refuses them.
INSTANTIATE_TEST_SUITE_P(Cases, QuoteTest, testing::ValuesIn(kQuoteCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Holds only for text whose escapes Go and JSON share, here the quote, backslash, \n, \r and \t.
// Adding a bell or another control byte would make Quote write \a or \x.., and the parse would
// throw.
TEST(QuoteTest, JsonReadsBackPrintableText) {
  const std::string text = "He said \"no\"\\ then\nleft\r\t😀";
  EXPECT_EQ(nlohmann::json::parse(logger::Quote(text)).get<std::string>(), text);
}

// The JSON form: Quote's output where that is a JSON string, a JSON escape
// or the character itself where Quote writes a form JSON refuses.
struct JSONQuoteCase {
  const char* name;
  std::string in;
  std::string want;     // the exact output
  std::string decoded;  // what a JSON parser reads back
};
// Gives googletest a readable name for a failing case. Without it the fallback is a dump of the
// struct's raw bytes.
void PrintTo(const JSONQuoteCase& c, std::ostream* os) { *os << c.name; }

class JSONQuoteTest : public testing::TestWithParam<JSONQuoteCase> {};

TEST_P(JSONQuoteTest, WritesAStringAJSONParserReadsBack) {
  const auto& c = GetParam();
  const std::string got = logger::QuoteJSON(c.in);
  EXPECT_EQ(got, c.want);
  // The last argument turns parser exceptions off, so bad output yields a discarded value. The
  // ASSERT then stops the test with the text shown, before get<std::string>() could throw on a
  // value that is no string.
  const auto parsed = nlohmann::json::parse(got, nullptr, false);
  ASSERT_TRUE(parsed.is_string()) << got;
  EXPECT_EQ(parsed.get<std::string>(), c.decoded);
}

// Must stay above the table below. Both are initialised at run time in the order they are written,
// and the table joins this string into its entries.
const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD

// Characters above U+FFFF that need an escape are written as a UTF-16 surrogate pair, as JSON has
// no longer form. For U+1FAE9, subtracting 0x10000 leaves 0xFAE9; its upper ten bits, 0x3E, give
// d83e and its lower ten, 0x2E9, give dee9.
const JSONQuoteCase kJSONQuoteCases[] = {
    // Where Quote's output is JSON, the two agree byte for byte.
    {"Plain", "hello world", R"("hello world")", "hello world"},
    {"QuoteBackslashWhitespace", "a\"b\\c\nd\re\tf\bg\fh", R"("a\"b\\c\nd\re\tf\bg\fh")",
     "a\"b\\c\nd\re\tf\bg\fh"},
    {"AccentsAndEmoji", "café 😀", "\"café 😀\"", "café 😀"},
    {"NoBreakSpace", "a\xc2\xa0" "b", R"("a\u00a0b")", "a\xc2\xa0" "b"},
    {"LineSeparator", "\xe2\x80\xa8", R"("\u2028")", "\xe2\x80\xa8"},
    {"C1Control", "\xc2\x85", R"("\u0085")", "\xc2\x85"},
    {"PrivateUseInPlaneZero", "\xee\x80\x80", R"("\ue000")", "\xee\x80\x80"},
    // Where Quote writes \a, \v, \xHH or \UHHHHHHHH.
    {"BellAndVerticalTab", "\a\v", R"("\u0007\u000b")", "\a\v"},
    {"ControlBytes", std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")",
     std::string("\x00\x01\x1f\x7f", 4)},
    {"NewerEmoji", "\xf0\x9f\xab\xa9", R"("\ud83e\udee9")", "\xf0\x9f\xab\xa9"},  // U+1FAE9
    {"FlagOfEngland",  // black flag, tags g b e n g, cancel tag
     "\xf0\x9f\x8f\xb4\xf3\xa0\x81\xa7\xf3\xa0\x81\xa2\xf3\xa0\x81\xa5\xf3\xa0\x81\xae\xf3\xa0\x81\xa7"
     "\xf3\xa0\x81\xbf",
     "\"\xf0\x9f\x8f\xb4" R"(\udb40\udc67\udb40\udc62\udb40\udc65\udb40\udc6e\udb40\udc67\udb40\udc7f")",
     "\xf0\x9f\x8f\xb4\xf3\xa0\x81\xa7\xf3\xa0\x81\xa2\xf3\xa0\x81\xa5\xf3\xa0\x81\xae\xf3\xa0\x81\xa7"
     "\xf3\xa0\x81\xbf"},
    {"PrivateUseAbovePlaneZero", "\xf3\xb0\x80\x80", R"("\udb80\udc00")", "\xf3\xb0\x80\x80"},
    {"LastCodePoint", "\xf4\x8f\xbf\xbf", R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
    // Bytes that are not UTF-8: each one becomes U+FFFD, as Quote gives each
    // its own \xHH.
    {"InvalidBytes", "a\xff\xfe" "b", "\"a" + kReplacement + kReplacement + "b\"",
     "a" + kReplacement + kReplacement + "b"},
    {"TruncatedSequence", "\xe2\x82", "\"" + kReplacement + kReplacement + "\"", kReplacement + kReplacement},
    {"EncodedSurrogate", "\xed\xa0\x80", "\"" + kReplacement + kReplacement + kReplacement + "\"",
     kReplacement + kReplacement + kReplacement},
    {"Overlong", "\xc0\xaf", "\"" + kReplacement + kReplacement + "\"", kReplacement + kReplacement},
};

INSTANTIATE_TEST_SUITE_P(Cases, JSONQuoteTest, testing::ValuesIn(kJSONQuoteCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct Named {
  int id;
};
// Lives in the same namespace as Named so that argument-dependent lookup finds it from the
// formatter, whose header comes earlier. The flag is false for %v and true for %+v.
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
  // 2.5 is exact in binary and lies halfway between 2 and 3, so %.0f rounds to the even digit and
  // gives 2. A plain %f writes six decimals.
  EXPECT_EQ(Sprintf("%f|%.0f|%.2f|%.3f", 1.5, 2.5, 3.14159, 0.1), "1.500000|2|3.14|0.100");
  // An Error prints as its message alone; the code does not appear.
  EXPECT_EQ(Sprintf("%v", common::Error{common::Code::internal, "boom"}), "boom");
  EXPECT_EQ(Sprintf("%v %+v", Named{7}, Named{7}), "{7} {ID:7}");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%d", -5), "-5");
  EXPECT_EQ(Sprintf("%5d|%-3s|", 42, "a"), "   42|a  |");
  EXPECT_EQ(Sprintf("%x", 255), "ff");
}

// Width and precision count characters, and zero padding follows the sign,
// as in Go's fmt.
TEST(SprintfTest, WidthPrecisionAndPadding) {
  using logger::Sprintf;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Sprintf("%.5s|", "h\xc3\xa9llo w\xc3\xb6rld"), "h\xc3\xa9llo|");
  EXPECT_EQ(Sprintf("%.2s|", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80\xf0\x9f\x98\x80|");
  EXPECT_EQ(Sprintf("%.2s|", "a\xff" "bc"), "a\xff|");  // an invalid byte counts as one
  EXPECT_EQ(Sprintf("%.9s|", "short"), "short|");
  EXPECT_EQ(Sprintf("%6s|%-4s|", "\xc3\xa9", "\xc3\xbc"), "     \xc3\xa9|\xc3\xbc   |");
  EXPECT_EQ(Sprintf("%5v|", "\xc3\xa9t\xc3\xa9"), "  \xc3\xa9t\xc3\xa9|");
  EXPECT_EQ(Sprintf("%5q|%.3q", "\xc3\xa9", "h\xc3\xa9llo"), "  \"\xc3\xa9\"|\"h\xc3\xa9l\"");
  EXPECT_EQ(Sprintf("%07.2f|%+07.2f|%-7.2f|", -1.0, 1.0, -1.0), "-001.00|+001.00|-1.00  |");
  EXPECT_EQ(Sprintf("%05d|%+05d|%-05d|%05d", -42, 42, -42, 42u), "-0042|+0042|-42  |00042");
  EXPECT_EQ(Sprintf("% d|% 05d|% d", 5, 5, -5), " 5| 0005|-5");
  EXPECT_EQ(Sprintf("%05x|%04x", -255, 255), "-00ff|00ff");
  EXPECT_EQ(Sprintf("%08.3f|%07f|%06f|%-6f|", inf, -inf, nan, inf), "    +Inf|   -Inf|   NaN|+Inf  |");
  EXPECT_EQ(Sprintf("%+f|%+8.2f", inf, 1.5), "+Inf|   +1.50");
}

// Go's fmt on numbers: integer precision, hex of a text, floats in their
// shortest form, infinities and NaN, and widths too large to be meant.
struct NumberCase {
  const char* name;
  std::string got;
  const char* want;
};

class SprintfNumberTest : public testing::TestWithParam<NumberCase> {};
TEST_P(SprintfNumberTest, FormatsAsGo) { EXPECT_EQ(GetParam().got, GetParam().want); }

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

const NumberCase kNumberCases[] = {
    {"IntPrecision", logger::Sprintf("%.3d|%.3d|%.1d", 7, -7, 12345), "007|-007|12345"},
    {"IntPrecisionZero", logger::Sprintf("[%.0d][%3.0d][%.0d]", 0, 0, 5), "[][   ][5]"},
    {"IntPrecisionBeatsZeroFlag", logger::Sprintf("%08.3d|%-6.2d|%+.2d", -7, 3, 4), "    -007|03    |+04"},
    {"HexPrecision", logger::Sprintf("%.4x|%6.3x", 255, 10), "00ff|   00a"},
    {"HexOfTextPrecision", logger::Sprintf("%.2x|%.0x|%x|%.9X", "hello", "hi", "hi", "hi"), "6865||6869|6869"},
    {"FloatShortest", logger::Sprintf("%v|%v|%v|%v|%v", 1.0, 0.1, 123456.0, 1e6, 1234567.0),
     "1|0.1|123456|1e+06|1.234567e+06"},
    {"FloatShortestSmall", logger::Sprintf("%v|%v|%v", 0.0001, 0.00001, 1.5e-300), "0.0001|1e-05|1.5e-300"},
    {"FloatShortestLarge", logger::Sprintf("%v|%g|%v", 1e21, 3e100, -2.5e6), "1e+21|3e+100|-2.5e+06"},
    {"FloatVerbG", logger::Sprintf("%g|%g|%.3g|%+g", 100000.0, 0.000012345, 1234.5678, 2.0),
     "100000|1.2345e-05|1.23e+03|+2"},
    {"FloatNegativeZero", logger::Sprintf("%v|%g", -0.0, 0.0), "-0|0"},
    {"Infinities", logger::Sprintf("%v|%v|%g|%e|%.2f", kInf, -kInf, kInf, -kInf, kInf), "+Inf|-Inf|+Inf|-Inf|+Inf"},
    {"InfinitySignFlags", logger::Sprintf("% f|%+v|%5v|%-5v|", kInf, kInf, -kInf, kInf), " Inf|+Inf| -Inf|+Inf |"},
    {"NaN", logger::Sprintf("%v|%f|%+f|% f|%05f", kNaN, kNaN, kNaN, kNaN, kNaN), "NaN|NaN|+NaN| NaN|  NaN"},
    {"FloatAsInteger", logger::Sprintf("%d", 1.5), "%!d(float64=1.5)"},
    {"WidthOverAMillion", logger::Sprintf("a%100000000d b", 1), "a%!(NOVERB)%!(EXTRA 1)"},
    {"WidthNearIntMax", logger::Sprintf("a%2147483647d", 1), "a%!(NOVERB)%!(EXTRA 1)"},
    {"WidthOverflowingInt", logger::Sprintf("a%99999999999999999999d", 1), "a%!(NOVERB)%!(EXTRA 1)"},
    {"PrecisionOverAMillion", logger::Sprintf("a%.100000000s", "x"), "a%!(NOVERB)%!(EXTRA x)"},
    {"WidthAtTheLimitStands", std::to_string(logger::Sprintf("%1000000d", 1).size()), "1000000"},
};
INSTANTIATE_TEST_SUITE_P(Go, SprintfNumberTest, testing::ValuesIn(kNumberCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A wrong argument count leaves a marker in the text and keeps the rest of the message. A missing
// value is marked where its verb stands, a surplus one at the end.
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
  // The same text was logged at debug, so this shows that the level is part of the match.
  EXPECT_FALSE(cap.Has(logger::Level::info, "dbg y"));
}

}  // namespace

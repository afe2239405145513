/*
 * Pins down the byte-level text helpers: white space tests and trimming, ASCII case folding, hex,
 * percent and HTML escaping, HTTP dates and UTF-8 decoding. Near twins are tested side by side, so
 * that merging two of them or changing one shows up at once. The decoder cases are a table that
 * runs through both the strict and the lenient decoder.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_view_literals;

// The sets differ on purpose: each call site keeps the rule it always had.
TEST(TextTest, WhiteSpaceSetsDifferOnlyWhereIntended) {
  struct Case {
    char c;
    bool ascii, html, json;
  };
  const Case cases[] = {
      {' ', true, true, true},   {'\t', true, true, true}, {'\n', true, true, true},
      {'\r', true, true, true},  {'\f', true, true, false}, {'\v', true, false, false},
      {'\0', false, false, false}, {'x', false, false, false}, {'\xA0', false, false, false},
  };
  for (const Case& c : cases) {
    // Traced as a number because several of these characters don't print.
    SCOPED_TRACE(static_cast<int>(c.c));
    EXPECT_EQ(common::IsASCIISpace(c.c), c.ascii);
    EXPECT_EQ(common::IsHTMLSpace(c.c), c.html);
    EXPECT_EQ(common::IsJSONSpace(c.c), c.json);
  }
}

TEST(TextTest, Trims) {
  EXPECT_EQ(common::TrimASCIISpace(" \t\v\fa b\r\n"), "a b");
  EXPECT_EQ(common::TrimASCIISpace(" \t\n"), "");
  EXPECT_EQ(common::TrimASCIISpace(""), "");
  // The HTTP trim takes off spaces and tabs only, so it stops at the newline and leaves it in
  // place.
  EXPECT_EQ(common::TrimHTTPSpace(" \t1-2\n "), "1-2\n");
  EXPECT_TRUE(common::IsASCIIBlank("\v \n"));
  EXPECT_FALSE(common::IsASCIIBlank(" .\n"));
}

TEST(TextTest, CaseFoldIsASCIIOnly) {
  EXPECT_TRUE(common::EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(common::EqualFoldASCII("abc", "abcd"));
  EXPECT_FALSE(common::EqualFoldASCII("\xC3\x84", "\xC3\xA4"));  // Ä and ä stay apart
  EXPECT_TRUE(common::StartsWithFoldASCII("STARTTLS ok", "starttls"));
  EXPECT_FALSE(common::StartsWithFoldASCII("ST", "starttls"));
  EXPECT_EQ(common::ToLowerASCII("HeLLo \xC3\x84"), "hello \xC3\x84");
}

TEST(TextTest, HexAndPercentEncoding) {
  EXPECT_EQ(common::HexDigitValue('0'), 0);
  EXPECT_EQ(common::HexDigitValue('f'), 15);
  EXPECT_EQ(common::HexDigitValue('F'), 15);
  EXPECT_EQ(common::HexDigitValue('g'), -1);
  // The caller's predicate names the bytes to keep. The others are encoded byte by byte, so the
  // two-byte é becomes two escapes.
  EXPECT_EQ(common::PercentEncode("a b/\xC3\xA9", [](unsigned char c) { return common::IsASCIIAlnum(c) || c == '/'; }),
            "a%20b/%C3%A9");
}

TEST(TextTest, HTMLEscapersDifferOnlyInTheDoubleQuote) {
  EXPECT_EQ(common::EscapeHTML("<a href=\"x\">'&'</a>"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(common::EscapeHTMLNamedQuotes("<\"'&>"), "&lt;&quot;&#39;&amp;&gt;");
}

TEST(TextTest, HTTPDate) { EXPECT_EQ(common::HTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT"); }

// A failed decode is expected as rune -1 with length 1.
struct RuneCase {
  const char* name;
  std::string_view text;
  int strictRune, strictLength, lenientRune, lenientLength;
};

class DecodeUTF8Test : public testing::TestWithParam<RuneCase> {};

TEST_P(DecodeUTF8Test, StrictAndLenient) {
  const RuneCase& c = GetParam();
  const auto strict = common::DecodeUTF8(c.text, 0);
  EXPECT_EQ(strict.rune, c.strictRune);
  EXPECT_EQ(strict.length, c.strictLength);
  const auto lenient = common::DecodeUTF8Lenient(c.text, 0);
  EXPECT_EQ(lenient.rune, c.lenientRune);
  EXPECT_EQ(lenient.length, c.lenientLength);
}

// The lenient decoder checks the shape of a sequence but not its value: C0 AF gives 0x2F although
// one byte would do, ED A0 80 gives the surrogate 0xD800, and F5 80 80 80 gives 5 << 18, or
// 0x140000, past the Unicode limit. Strict refuses all three. Both refuse a sequence cut short, a
// wrong second byte and a continuation byte standing alone.
const RuneCase kRuneCases[] = {
    {"ascii", "A", 'A', 1, 'A', 1},
    {"twoBytes", "\xC3\xA9", 0xE9, 2, 0xE9, 2},
    {"threeBytes", "\xE2\x82\xAC", 0x20AC, 3, 0x20AC, 3},
    {"fourBytes", "\xF0\x9F\x98\x80", 0x1F600, 4, 0x1F600, 4},
    {"overlong", "\xC0\xAF", -1, 1, 0x2F, 2},
    {"surrogate", "\xED\xA0\x80", -1, 1, 0xD800, 3},
    {"pastMax", "\xF5\x80\x80\x80", -1, 1, 0x140000, 4},
    {"cutShort", "\xE2\x82", -1, 1, -1, 1},
    {"badContinuation", "\xC3(", -1, 1, -1, 1},
    {"loneContinuation", "\x80", -1, 1, -1, 1},
};
INSTANTIATE_TEST_SUITE_P(Runes, DecodeUTF8Test, testing::ValuesIn(kRuneCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace

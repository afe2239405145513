// Request values in log lines: what the call-site escaping and the line
// writer's own escaping turn each kind of hostile byte into, and that plain
// text passes both untouched.
#include "logger/sanitize.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "logger/logger.hpp"

namespace {

// One input with its two expected forms, so that each row shows where the stricter escaping for
// values and the milder one for lines differ.
struct EscapeCase {
  const char* name;
  std::string in;
  std::string value;  // Sanitize
  std::string line;   // EscapeLineControls
};
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

// Values have tabs, line feeds, backslashes, line separators and the bidi override escaped, while
// whole lines keep these. Doubling the backslash keeps typed text apart from an escape: a typed
// backslash and n become two backslashes and n, whereas a real line feed becomes one backslash and
// n. A carriage return is \r in a value but \x0d in a line. Invalid UTF-8 is escaped byte by byte
// in both.
const std::vector<EscapeCase> kEscapeCases = {
    {"PlainText", "chat-42 shop.example/page?x=1", "chat-42 shop.example/page?x=1",
     "chat-42 shop.example/page?x=1"},
    {"EmojiAndAccents", "Caf\u00e9 \U0001F600 \u4e2d", "Caf\u00e9 \U0001F600 \u4e2d",
     "Caf\u00e9 \U0001F600 \u4e2d"},
    {"Empty", "", "", ""},
    {"ForgedLine", "x\r\nERROR: 2025/01/01 00:00:00 forged", "x\\r\\nERROR: 2025/01/01 00:00:00 forged",
     "x\\x0d\nERROR: 2025/01/01 00:00:00 forged"},
    {"Tab", "a\tb", "a\\tb", "a\tb"},
    {"Backslash", "C:\\n", "C:\\\\n", "C:\\n"},
    {"NulAndBell", std::string("a\0b\x07", 4), "a\\x00b\\x07", "a\\x00b\\x07"},
    {"TerminalEscape", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07",
     "\\x1b[2J\\x1b]0;owned\\x07"},
    {"Delete", "a\x7f", "a\\x7f", "a\\x7f"},
    {"InvalidByte", "a\xff" "b", "a\\xffb", "a\\xffb"},
    {"LoneContinuation", "\x80", "\\x80", "\\x80"},
    {"TruncatedSequence", "\xe2\x82", "\\xe2\\x82", "\\xe2\\x82"},
    {"Overlong", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
    {"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
    {"AboveUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
    {"C1Control", "a\u0085b\u009b", "a\\u0085b\\u009b", "a\\u0085b\\u009b"},
    {"LineSeparator", "a\u2028b\u2029", "a\\u2028b\\u2029", "a\u2028b\u2029"},
    {"BidiOverride", "\u202egnp.exe", "\\u202egnp.exe", "\u202egnp.exe"},
};

class EscapeTable : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTable, SanitizeForValuesAndEscapeForLines) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(logger::Sanitize(c.in), c.value);
  EXPECT_EQ(logger::EscapeLineControls(c.in), c.line);
  // HasLineControls must be true exactly when EscapeLineControls would change the text. A row with
  // just a tab must therefore give false, and one with a C1 control true.
  EXPECT_EQ(logger::HasLineControls(c.in), c.line != c.in);
}

INSTANTIATE_TEST_SUITE_P(Bytes, EscapeTable, testing::ValuesIn(kEscapeCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A value exactly at the limit stays whole; one byte more brings the cut and a note of how many
// bytes were dropped. In the é case the text has five bytes and limit 4 falls inside the last
// character, so three are kept and two counted as dropped.
TEST(Sanitize, CutsLongValuesOnACharacterBoundary) {
  EXPECT_EQ(logger::Sanitize(std::string(10, 'a'), 10), std::string(10, 'a'));
  EXPECT_EQ(logger::Sanitize(std::string(11, 'a'), 10), std::string(10, 'a') + "...(+1 bytes)");
  // "é" is two bytes: a cut inside it keeps it out whole.
  EXPECT_EQ(logger::Sanitize("abc\u00e9", 4), "abc...(+2 bytes)");
  // 1 << 20 is 1,048,576 bytes. Keeping 4,096 of them leaves the 1,044,480 named in the marker;
  // the check compares total length only.
  const std::string mega(1 << 20, '0');
  const std::string got = logger::Sanitize(mega);
  EXPECT_EQ(got.size(), logger::kMaxLoggedValueBytes + std::string("...(+1044480 bytes)").size());
}

// The limit holds for the escaped text: bytes that each become a four-byte
// escape cannot make the value four times longer in the log, and no escape
// or character is cut in two.
TEST(Sanitize, LimitBoundsTheEscapedText) {
  struct Row {
    const char* name;
    std::string in;
    std::size_t max;
    std::string want;
  };
  const Row rows[] = {
      {"InvalidBytes", std::string(10, '\xFF'), 9, "\\xff\\xff...(+8 bytes)"},
      {"ExactFit", std::string(2, '\xFF'), 8, "\\xff\\xff"},
      {"LineFeeds", "a\n\n\n", 4, "a\\n...(+2 bytes)"},
      {"RuneEscape", "ab\u2028", 7, "ab...(+3 bytes)"},
      {"WholeCharacter", "ab\u00e9", 3, "ab...(+2 bytes)"},
  };
  for (const Row& row : rows) EXPECT_EQ(logger::Sanitize(row.in, row.max), row.want) << row.name;
  const std::string hostile(48 * 1024, '\xFF');
  const std::string got = logger::Sanitize(hostile);
  EXPECT_LE(got.size(), logger::kMaxLoggedValueBytes + std::string("...(+48000 bytes)").size());
  EXPECT_EQ(got.substr(0, 8), "\\xff\\xff");
}

TEST(LineWriter, EscapesControlsInEveryLineButKeepsLineFeeds) {
  logger::LogCapture capture;
  // The argument is passed without Sanitize, so the escapes seen below come from the line writer
  // itself.
  logger::Info("value %s", "a\rb\x1b[31m\xff");
  logger::Error("two\nlines\tkept");
  logger::Info("plain %s", "caf\u00e9");
  EXPECT_TRUE(capture.Has(logger::Level::info, "value a\\x0db\\x1b[31m\\xff")) << capture.Dump();
  EXPECT_TRUE(capture.Has(logger::Level::error, "two\nlines\tkept")) << capture.Dump();
  EXPECT_TRUE(capture.Has(logger::Level::info, "plain caf\u00e9")) << capture.Dump();
}

}  // namespace

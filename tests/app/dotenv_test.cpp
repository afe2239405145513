/*
 * Checks how dotenv text is parsed and how its variables reach the process environment. Two tables
 * drive the parser, one with accepted texts and the variables they give, one with rejected texts
 * and the exact error message. The loading tests work on a path in a temporary directory and read
 * the result back with getenv. They share two variable names, which are cleared before and after
 * each test because the environment belongs to the whole process.
 */
#include "app/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// One accepted text; name becomes the test's suffix, so it must be unique in the table and hold
// only letters, digits or underscores.
struct ParseCase {
  const char* name;
  std::string text;
  app::DotenvVars want;
};

class ParseDotenvTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseDotenvTest, Parses) {
  auto got = app::ParseDotenv(GetParam().text);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, GetParam().want);
}

// Quoting decides what is taken literally: single quotes keep \n as two characters, double quotes
// turn it into a line break, and an unknown escape such as \q keeps its backslash. A # starts a
// comment after a blank but not inside a word, so a#b stays whole.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseDotenvTest,
    testing::Values(
        ParseCase{"Plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
        ParseCase{"NoFinalNewline", "A=1", {{"A", "1"}}},
        ParseCase{"Empty", "", {}},
        ParseCase{"CommentsAndBlankLines", "# top\n\n  # indented\nA=1\n\n", {{"A", "1"}}},
        ParseCase{"ExportPrefix", "export A=1\nexport  B=2\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"NamedExport", "exported=1\n", {{"exported", "1"}}},
        ParseCase{"BlanksAroundEquals", "  A =  x  \n", {{"A", "x"}}},
        ParseCase{"EmptyValue", "A=\nB=''\nC=\"\"\n", {{"A", ""}, {"B", ""}, {"C", ""}}},
        ParseCase{"InlineComment", "A=value # note\n", {{"A", "value"}}},
        ParseCase{"HashInsideWordKept", "A=a#b\n", {{"A", "a#b"}}},
        ParseCase{"EqualsInValue", "DSN=user:pw@tcp(h:3306)/db?x=1\n",
                  {{"DSN", "user:pw@tcp(h:3306)/db?x=1"}}},
        ParseCase{"SingleQuotesLiteral", "A='x \\n # $B'\n", {{"A", "x \\n # $B"}}},
        ParseCase{"DoubleQuoteEscapes", "A=\"l1\\nl2\\t\\\"q\\\" \\\\ \\$\"\n",
                  {{"A", "l1\nl2\t\"q\" \\ $"}}},
        ParseCase{"UnknownEscapeKept", "A=\"a\\qb\"\n", {{"A", "a\\qb"}}},
        ParseCase{"QuotedThenComment", "A=\"x\" # c\nB=2\n", {{"A", "x"}, {"B", "2"}}},
        ParseCase{"MultiLineQuoted", "KEY=\"-----BEGIN\nabc\n-----END\"\nB=1\n",
                  {{"KEY", "-----BEGIN\nabc\n-----END"}, {"B", "1"}}},
        ParseCase{"CRLFLines", "A=1\r\nB='2'\r\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"LaterValueWins", "A=1\nB=x\nA=2\n", {{"A", "2"}, {"B", "x"}}},
        ParseCase{"NoExpansion", "A=${HOME}\n", {{"A", "${HOME}"}}},
        ParseCase{"DottedName", "a.b_C9=1\n", {{"a.b_C9", "1"}}}),
    [](const testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

struct MalformedCase {
  const char* name;
  std::string text;
  std::string error;
};

class MalformedDotenvTest : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedDotenvTest, IsRejected) {
  auto got = app::ParseDotenv(GetParam().text);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Rejected, MalformedDotenvTest,
    testing::Values(
        MalformedCase{"NoEquals", "A=1\nJUSTANAME\n", "line 2: expected '=' after JUSTANAME"},
        MalformedCase{"NameStartsWithDigit", "1A=x\n", "line 1: expected a variable name"},
        MalformedCase{"BlankInName", "MY VAR=x\n", "line 1: expected '=' after MY"},
        MalformedCase{"UnterminatedQuote", "A=1\nB=\"open\nC=3\n",
                      "line 2: unterminated quoted value of B"},
        MalformedCase{"TextAfterQuote", "A='x' y\n", "line 1: unexpected text after the value of A"},
        MalformedCase{"YamlStyle", "A: 1\n", "line 1: expected '=' after A"}),
    [](const testing::TestParamInfo<MalformedCase>& i) { return std::string(i.param.name); });

class LoadDotenvTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a literal.
    char tmpl[] = "/tmp/dotenv_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* v : {"VELTO_DOTENV_A", "VELTO_DOTENV_B"}) unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : {"VELTO_DOTENV_A", "VELTO_DOTENV_B"}) unsetenv(v);
    std::filesystem::remove_all(dir_);
  }
  std::string File(const std::string& content) {
    const auto p = dir_ / ".env";
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the caller passes the path on.
    std::ofstream(p) << content;
    return p.string();
  }
  static std::string Env(const char* name) {
    const char* v = std::getenv(name);
    // Keeps an unset variable apart from one set to an empty text.
    return v ? v : "<unset>";
  }
  std::filesystem::path dir_;
};

TEST_F(LoadDotenvTest, SetsOnlyVariablesNotAlreadyPresent) {
  setenv("VELTO_DOTENV_A", "from-os", 1);
  ASSERT_TRUE(app::LoadDotenv(File("VELTO_DOTENV_A=from-file\nVELTO_DOTENV_B=b\n")));
  EXPECT_EQ(Env("VELTO_DOTENV_A"), "from-os");
  EXPECT_EQ(Env("VELTO_DOTENV_B"), "b");
}

// Presence counts, not content: a variable that is set but empty is not filled from the file.
TEST_F(LoadDotenvTest, EmptyValueInEnvironmentStillWins) {
  setenv("VELTO_DOTENV_A", "", 1);
  ASSERT_TRUE(app::LoadDotenv(File("VELTO_DOTENV_A=x\n")));
  EXPECT_EQ(Env("VELTO_DOTENV_A"), "");
}

// The first line is valid, yet A stays unset, so the whole file must parse before any variable is
// set.
TEST_F(LoadDotenvTest, MalformedFileSetsNothing) {
  EXPECT_FALSE(app::LoadDotenv(File("VELTO_DOTENV_A=1\nnot a line\nVELTO_DOTENV_B=2\n")));
  EXPECT_EQ(Env("VELTO_DOTENV_A"), "<unset>");
  EXPECT_EQ(Env("VELTO_DOTENV_B"), "<unset>");
}

TEST_F(LoadDotenvTest, MissingOrUnreadableFileIsAnError) {
  EXPECT_FALSE(app::LoadDotenv((dir_ / "nope").string()));
  EXPECT_FALSE(app::LoadDotenv(dir_.string() + "/"));  // a directory
  EXPECT_EQ(Env("VELTO_DOTENV_A"), "<unset>");
}

}  // namespace

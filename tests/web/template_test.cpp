// The action language: parsing, execution, trimming, includes and errors.
#include "web/template.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace web {
namespace {

// Root value for the execution tests, so many expected strings depend on it. Missing is a field
// that exists and holds null, unlike a name that was never set, which is an evaluation error. Bot
// must keep its four fields in this order: RangeOverRecord prints "Name ID Icon On " and Len
// expects 4 for it.
Value Data() {
  Record bot;
  bot.Set("Name", "Ada").Set("ID", 7).Set("Icon", Value()).Set("On", true);
  Record m1;
  m1.Set("Role", "user").Set("Message", "hi");
  Record m2;
  m2.Set("Role", "assistant").Set("Message", "hello");
  Record d;
  d.Set("Bot", std::move(bot))
      .Set("Items", std::vector<Value>{Value(std::move(m1)), Value(std::move(m2))})
      .Set("Empty", std::vector<Value>{})
      .Set("Missing", Value())
      .Set("N", 3)
      .Set("S", "text")
      .Set("Words", std::vector<Value>{"a", "b", "c"});
  return d;
}

// Functions handed to Parse rather than to Execute, because an unknown function name is already a
// parse error.
FuncMap TestFuncs() {
  FuncMap f;
  f["upper"] = [](Args a) -> FuncResult {
    // Passing the error on unchanged is what gives WrongArgCount its text: two arguments yield
    // "want 1 got 2".
    if (auto st = CheckArgCount("upper", a, 1); !st) return std::unexpected(st.error());
    std::string s = a[0].String();
    // toupper is undefined for negative values other than EOF, so a byte above 127 has to go
    // through unsigned char first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value(s);
  };
  f["join"] = [](Args a) -> FuncResult {
    std::string out;
    // The separator follows each argument, the last one included, so a null argument still leaves
    // a trace: "TEXT", 3, true and nil give "TEXT;3;true;;".
    for (const Value& v : a) out += v.String() + ";";
    return Value(out);
  };
  // Serves two purposes: FailingFunction checks how the error is reported, and OrShortCircuits
  // would fail if or evaluated its second argument.
  f["fail"] = [](Args) -> FuncResult { return common::Fail("boom"); };
  return f;
}

struct ExecCase {
  const char* name;
  const char* src;
  const char* want;
};

class ExecTest : public testing::TestWithParam<ExecCase> {};

// The ASSERT on the parse result leaves the test on failure, so set is not dereferenced when it
// holds an error.
TEST_P(ExecTest, Renders) {
  const ExecCase& c = GetParam();
  auto set = TemplateSet::Parse({{"t.html", c.src}}, TestFuncs());
  ASSERT_TRUE(set) << set.error().message;
  std::string out;
  auto st = set->Execute("t.html", Data(), out);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(out, c.want);
}

// Some cases check more than their output shows. In AndOr, .Bot.Undefined would be an error if
// evaluated, so the empty third result also proves that and stops at the null .Missing.
// PipelineLastArg shows the piped value arriving after the written arguments: "x" into join "a"
// "b" gives "a;b;x;". In VariableAssign, = inside the if changes the outer $x, so 2 is printed
// after the end.
const ExecCase kExecCases[] = {
    {"PlainText", "hello", "hello"},
    {"Field", "{{.Bot.Name}}", "Ada"},
    {"Int", "{{.Bot.ID}}", "7"},
    {"NullPrintsNothing", "[{{.Missing}}]", "[]"},
    {"FieldOfNullIsNull", "[{{.Missing.Name}}]", "[]"},
    {"Comment", "a{{/* note {{ }} */}}b", "ab"},
    {"TrimBoth", "a  \n {{- .S -}} \n  b", "atextb"},
    {"TrimComment", "a {{- /* x */ -}} b", "ab"},
    {"DashWithoutSpaceIsNumber", "{{-3}}", "-3"},
    {"IfTrue", "{{if .Bot.On}}yes{{end}}", "yes"},
    {"IfElse", "{{if .Missing}}yes{{else}}no{{end}}", "no"},
    {"ElseIfChain", "{{if eq .N 1}}one{{else if eq .N 3}}three{{else}}other{{end}}", "three"},
    {"ElseIfFallsThrough", "{{if eq .N 1}}one{{else if eq .N 2}}two{{else}}other{{end}}", "other"},
    {"RangeDot", "{{range .Items}}({{.Role}}){{end}}", "(user)(assistant)"},
    {"RangeVars", "{{range $i, $m := .Items}}{{$i}}={{$m.Message}} {{end}}", "0=hi 1=hello "},
    {"RangeElseEmpty", "{{range .Empty}}x{{else}}none{{end}}", "none"},
    {"RangeElseNull", "{{range .Missing}}x{{else}}none{{end}}", "none"},
    {"RangeKeepsRootVar", "{{range .Items}}{{$.S}}{{end}}", "texttext"},
    {"With", "{{with .Bot}}{{.Name}}{{end}}", "Ada"},
    {"WithElse", "{{with .Missing}}x{{else}}empty{{end}}", "empty"},
    {"Variable", "{{$x := .Bot.Name}}{{$x}}", "Ada"},
    {"VariableAssign", "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2"},
    {"VariableFieldPath", "{{$b := .Bot}}{{$b.Name}}", "Ada"},
    {"Pipeline", "{{.Bot.Name | upper}}", "ADA"},
    {"PipelineLastArg", "{{\"x\" | join \"a\" \"b\"}}", "a;b;x;"},
    {"ParenArgs", "{{join (upper .S) 3 true nil}}", "TEXT;3;true;;"},
    {"RawString", "{{join `a\\n`}}", "a\\n;"},
    {"StringEscapes", "{{join \"a\\tb\\u00e9\"}}", "a\tb\xC3\xA9;"},
    {"Comparisons", "{{lt 1 2}}{{le 2 2}}{{gt 1 2}}{{ge \"b\" \"a\"}}{{ne 1 2}}", "truetruefalsetruetrue"},
    {"EqAny", "{{eq .N 1 2 3}}", "true"},
    {"EqKinds", "{{eq .N \"3\"}}", "false"},
    {"AndOr", "{{and 1 .S}} {{or .Missing 0 \"z\"}} {{and .Missing .Bot.Undefined}}", "text z "},
    {"OrShortCircuits", "{{or .S (fail)}}", "text"},
    {"Not", "{{not .Empty}}{{not .S}}", "truefalse"},
    {"Len", "{{len .Words}}{{len .S}}{{len .Bot}}", "344"},
    {"DefineAndCall", "{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" .S}}", "[text]"},
    {"CallWithoutData", "{{define \"y\"}}[{{.}}]{{end}}{{template \"y\"}}", "[]"},
    {"CallHasOwnVariables", "{{define \"z\"}}{{$}}{{end}}{{$v := 1}}{{template \"z\" 5}}", "5"},
    {"RangeOverRecord", "{{range $k, $v := .Bot}}{{$k}} {{end}}", "Name ID Icon On "},
};

// The generator turns the name member into the test's suffix, so names must be unique within a
// table and use only characters googletest accepts.
INSTANTIATE_TEST_SUITE_P(Actions, ExecTest, testing::ValuesIn(kExecCases),
                         [](const auto& i) { return std::string(i.param.name); });

// What a page author reaches for beyond the basics: print, fields of a
// parenthesised result, number literals and floats, block, break and
// continue, slice.
const ExecCase kLanguageCases[] = {
    {"Print", "{{print 1 2 \"a\" 3 \"b\" \"c\" true}}", "1 2a3bctrue"},
    {"PrintNothing", "[{{print}}]", "[]"},
    {"Println", "{{println \"a\" 1 .Bot.On}}", "a 1 true\n"},
    {"FieldOfParenthesised", "{{(and .N .Bot).Name}}", "Ada"},
    {"FieldPathOfParenthesised", "[{{(or .Missing .Bot).Icon.X}}{{(and 1 .Missing).Name}}]{{(or .Missing .Bot).ID}}", "[]7"},
    {"ParenthesisedThenArgument", "{{join (upper .S) .S}}", "TEXT;text;"},
    {"FloatLiterals", "{{1.5}} {{-2.5e-5}} {{1e6}} {{123456.0}} {{.5}} {{1.}}", "1.5 -2.5e-05 1e+06 123456 0.5 1"},
    {"HexOctalBinary", "{{0x1F}} {{0X1f}} {{0o17}} {{017}} {{0b101}} {{1_000}} {{-0x10}}", "31 31 15 15 5 1000 -16"},
    {"HexFloat", "{{0x1p-2}} {{0x1.8p1}}", "0.25 3"},
    {"CharConstants", "{{'a'}} {{'\\n'}} {{'\\''}} {{'\\x41'}} {{'\\u00e9'}} {{'\xc3\xa9'}} {{'}'}}", "97 10 39 65 233 233 125"},
    {"FloatCompare", "{{lt 1.5 2.5}} {{eq 0.5 .5}} {{ge 2.0 3.0}} {{if 0.0}}t{{else}}f{{end}}", "true true false f"},
    {"FloatInScript", "<script>x = {{1.5}}; y = {{1e21}};</script>", "<script>x = 1.5 ; y = 1e+21 ;</script>"},
    {"Block", "<p>{{block \"b\" .S}}[{{.}}]{{end}}</p>", "<p>[text]</p>"},
    {"BlockInsideRange", "{{range .Words}}{{block \"w\" .}}({{.}}){{end}}{{end}}", "(a)(b)(c)"},
    {"Continue", "{{range .Words}}{{if eq . \"b\"}}{{continue}}{{end}}{{.}}{{end}}", "ac"},
    {"Break", "{{range $i, $w := .Words}}{{if eq $i 1}}{{break}}{{end}}{{$w}}{{end}}|", "a|"},
    {"BreakInnerRangeOnly", "{{range .Words}}{{range $.Words}}{{break}}{{end}}{{.}}{{end}}", "abc"},
    {"BreakInWith", "{{range .Words}}{{with .}}{{if eq . \"c\"}}{{break}}{{end}}{{end}}{{.}}{{end}}", "ab"},
    {"SliceText", "{{slice .S 1 3}}|{{slice .S 2}}|{{slice .S}}|{{slice .S 4}}", "ex|xt|text|"},
    {"SliceList", "{{range slice .Words 1}}{{.}}{{end}}|{{len (slice .Words 0 2 3)}}", "bc|2"},
};

INSTANTIATE_TEST_SUITE_P(Language, ExecTest, testing::ValuesIn(kLanguageCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A {{define}} of a block's name replaces its body, in whichever file.
TEST(TemplateSetTest, DefineReplacesBlock) {
  const std::string layout = "<main>{{block \"content\" .}}default {{.S}}{{end}}</main>";
  for (bool define_first : {false, true}) {
    std::vector<Source> files = {{"layout.html", layout}, {"page.html", "{{define \"content\"}}page {{.N}}{{end}}"}};
    if (define_first) std::swap(files[0], files[1]);
    auto set = TemplateSet::Parse(files, {});
    ASSERT_TRUE(set) << set.error().message;
    std::string out;
    ASSERT_TRUE(set->Execute("layout.html", Data(), out));
    EXPECT_EQ(out, "<main>page 3</main>");
  }
  auto alone = TemplateSet::Parse({{"layout.html", layout}}, {});
  ASSERT_TRUE(alone);
  std::string out;
  ASSERT_TRUE(alone->Execute("layout.html", Data(), out));
  EXPECT_EQ(out, "<main>default text</main>");
}

// File names and define names live in one set: page.html calls a template that parts.html defines,
// and Has finds both kinds.
TEST(TemplateSetTest, FilesShareDefines) {
  auto set = TemplateSet::Parse(
      {{"parts.html", "{{define \"greet\"}}Hi {{.}}{{end}}"}, {"page.html", "<p>{{template \"greet\" .S}}</p>"}},
      {});
  ASSERT_TRUE(set) << set.error().message;
  std::string out;
  ASSERT_TRUE(set->Execute("page.html", Data(), out));
  EXPECT_EQ(out, "<p>Hi text</p>");
  EXPECT_TRUE(set->Has("greet"));
  EXPECT_TRUE(set->Has("parts.html"));
}

struct ErrorCase {
  const char* name;
  const char* src;
  const char* want;  // substring of the error
};

class ParseErrorTest : public testing::TestWithParam<ErrorCase> {};

// Only parses, so each of these mistakes must be caught before any data is seen. The check is a
// substring match, which lets a case leave out the file and line.
TEST_P(ParseErrorTest, NamesFileAndLine) {
  const ErrorCase& c = GetParam();
  auto set = TemplateSet::Parse({{"bad.html", c.src}}, TestFuncs());
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().message.find(c.want), std::string::npos) << set.error().message;
}

const ErrorCase kParseErrors[] = {
    {"UnclosedAction", "a\n{{.X", "bad.html:2: unclosed action"},
    {"UnclosedIf", "{{if .X}}\nyes", "bad.html:1: unclosed if"},
    {"StrayEnd", "a\n\n{{end}}", "bad.html:3: unexpected {{end}}"},
    {"StrayElse", "{{else}}", "bad.html:1: unexpected {{else}}"},
    {"UnknownFunction", "\n{{nosuch .X}}", "bad.html:2: function \"nosuch\" not defined"},
    {"UndefinedVariable", "{{$y}}", "undefined variable \"$y\""},
    {"ArgsToNonFunction", "{{.X 1}}", "can't give arguments to a non-function"},
    {"UnclosedComment", "{{/* x }}", "unclosed comment"},
    {"UnterminatedString", "{{join \"abc}}", "unterminated quoted string"},
    {"TwoElses", "{{if 1}}a{{else}}b{{else}}c{{end}}", "more than one else"},
    {"NestedDefine", "{{if 1}}{{define \"a\"}}{{end}}{{end}}", "define is only allowed at the top level"},
    {"EmptyAction", "{{ }}", "missing value"},
    {"BadCharacter", "{{ .X # }}", "unexpected character"},
    {"UnclosedParen", "{{join (upper .X}}", "unclosed left paren"},
    {"BreakOutsideRange", "{{if 1}}{{break}}{{end}}", "bad.html:1: {{break}} outside {{range}}"},
    {"ContinueInRangeElse", "{{range .X}}{{else}}{{continue}}{{end}}", "{{continue}} outside {{range}}"},
    {"BreakInBlockInRange", "{{range .X}}{{block \"b\" .}}{{break}}{{end}}{{end}}", "{{break}} outside {{range}}"},
    {"BreakWithArgument", "{{range .X}}{{break 1}}{{end}}", "unexpected tokens after break"},
    {"BlockWithoutPipeline", "{{block \"b\"}}x{{end}}", "block wants a quoted name and a pipeline"},
    {"UnclosedBlock", "{{block \"b\" .}}x", "unclosed block \"b\""},
    {"BadHex", "{{0xZ}}", "bad number syntax: 0xZ"},
    {"BadDigits", "{{12ab}}", "bad number syntax: 12ab"},
    {"DoubleUnderscore", "{{1__0}}", "bad number syntax"},
    {"BadOctal", "{{09}}", "bad number syntax: 09"},
    {"IntOutOfRange", "{{9223372036854775808}}", "number out of range"},
    {"FloatOutOfRange", "{{1e999}}", "number out of range"},
    {"EmptyCharConstant", "{{''}}", "empty character constant"},
    {"UnterminatedCharConstant", "{{'ab'}}", "unterminated character constant"},
};

INSTANTIATE_TEST_SUITE_P(Errors, ParseErrorTest, testing::ValuesIn(kParseErrors),
                         [](const auto& i) { return std::string(i.param.name); });

// The clash is between two files, so a later define does not silently replace an earlier one.
TEST(TemplateSetTest, DuplicateDefineIsAnError) {
  auto set = TemplateSet::Parse({{"a.html", "{{define \"x\"}}1{{end}}"}, {"b.html", "{{define \"x\"}}2{{end}}"}}, {});
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().message.find("defined twice"), std::string::npos);
}

struct RuntimeErrorCase {
  const char* name;
  const char* src;
  const char* kept;  // output written before the error
  const char* want;
};

class RuntimeErrorTest : public testing::TestWithParam<RuntimeErrorCase> {};

// Output is not rolled back on failure: out keeps what was rendered before the failing action, and
// nothing after it is added.
TEST_P(RuntimeErrorTest, StopsWhereItStands) {
  const RuntimeErrorCase& c = GetParam();
  auto set = TemplateSet::Parse({{"t.html", c.src}}, TestFuncs());
  ASSERT_TRUE(set) << set.error().message;
  std::string out;
  auto st = set->Execute("t.html", Data(), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(out, c.kept);
  EXPECT_NE(st.error().message.find(c.want), std::string::npos) << st.error().message;
}

const RuntimeErrorCase kRuntimeErrors[] = {
    {"FailingFunction", "<p>before</p>\n{{fail}}after", "<p>before</p>\n", "t.html:2: executing \"t.html\": error calling fail: boom"},
    {"MissingField", "ok {{.Bot.Nope}} x", "ok ", "can't evaluate field Nope"},
    {"FieldOfText", "{{.S.Len}}", "", "can't evaluate field Len in type string"},
    {"MissingTemplate", "a{{template \"nope\"}}b", "a", "no such template \"nope\""},
    {"RangeOverInt", "{{range .N}}x{{end}}", "", "range can't iterate over int"},
    {"CompareKinds", "{{lt 1 \"a\"}}", "", "incompatible types for comparison"},
    {"WrongArgCount", "{{upper 1 2}}", "", "wrong number of args for upper: want 1 got 2"},
    {"InfiniteRecursion", "{{define \"r\"}}{{template \"r\"}}{{end}}{{template \"r\"}}", "", "nested too deep"},
    {"ActionInTagName", "<a{{.S}}>", "<a", "tag name"},
    {"SliceOutOfRange", "{{slice .S 1 9}}", "", "error calling slice: index out of range: 9"},
    {"SliceReversed", "{{slice .Words 2 1}}", "", "invalid slice index: 2 > 1"},
    {"SliceTextThreeIndices", "{{slice .S 1 2 3}}", "", "cannot 3-index slice a string"},
    {"SliceNotSliceable", "{{slice .N 1}}", "", "can't slice item of type int"},
    {"FieldOfParenthesisedText", "{{(print 1).X}}", "", "can't evaluate field X in type string"},
    {"ActionInEndTagName", "</{{.S}}>", "</", "tag name"},
};

INSTANTIATE_TEST_SUITE_P(Errors, RuntimeErrorTest, testing::ValuesIn(kRuntimeErrors),
                         [](const auto& i) { return std::string(i.param.name); });

// Checks the error code rather than the message, so callers can tell an unknown template from a
// rendering failure.
TEST(TemplateSetTest, ExecuteUnknownName) {
  auto set = TemplateSet::Parse({{"a.html", "x"}}, {});
  ASSERT_TRUE(set);
  std::string out;
  auto st = set->Execute("b.html", Value(), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, common::Code::not_found);
}

// Gives each test its own directory on disk, created before the body and deleted after it, even
// when an ASSERT ends the body early.
class ParseDirTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes running at the same time, and the test name
    // separates tests within one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("web-parse-dir-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before ParseDir reads it.
    std::ofstream(dir_ / name) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(ParseDirTest, ParsesMatchingFilesOnly) {
  Write("a.html", "A{{template \"part\"}}");
  Write("b.html", "{{define \"part\"}}B{{end}}");
  // This text would not parse, so success shows that the pattern kept the file from being parsed
  // at all.
  Write("notes.txt", "{{ broken");
  auto set = TemplateSet::ParseDir(dir_.string(), "*.html", {});
  ASSERT_TRUE(set) << set.error().message;
  std::string out;
  ASSERT_TRUE(set->Execute("a.html", Value(), out));
  EXPECT_EQ(out, "AB");
  EXPECT_FALSE(set->Has("notes.txt"));
}

// The directory exists and is not empty, so the error comes from the pattern matching nothing, not
// from a missing path.
TEST_F(ParseDirTest, NoMatchingFileIsAnError) {
  Write("notes.txt", "x");
  auto set = TemplateSet::ParseDir(dir_.string(), "*.html", {});
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().message.find("matches no files"), std::string::npos);
}

// One valid file beside the broken one shows that a single bad file fails the whole set and that
// the message picks out the right one.
TEST_F(ParseDirTest, ErrorNamesTheFile) {
  Write("good.html", "ok");
  Write("broken.html", "line1\n{{if .X}}");
  auto set = TemplateSet::ParseDir(dir_.string(), "*.html", {});
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().message.find("broken.html:2: unclosed if"), std::string::npos) << set.error().message;
}

}  // namespace
}  // namespace web

namespace web {
namespace {

// Every cut of a template that uses most of the language either parses and
// renders or fails with an error; nothing crashes or reads past the text.
TEST(TemplateSetTest, TruncatedTemplatesFailCleanly) {
  // Places actions in text, attributes, a URL, script, style and HTML comments, so the cuts land
  // in many different parser and escaping states.
  const std::string full =
      "<!DOCTYPE html>{{/* c */}}<a href=\"/x?{{.S}}\" title='{{.Bot.Name}}' {{if .Bot.On}}data-on{{end}}>"
      "{{- range $i, $m := .Items -}}<p class=\"{{$m.Role}}\">{{$i}} {{$m.Message | upper}}</p>{{else}}none{{end}}"
      "{{define \"d\"}}<b>{{.}}</b>{{end}}{{template \"d\" (join .S `r` \"q\\\"\" -3)}}"
      "<script>var x = {{.Words}}; var s = '{{.S}}'; /* {{.N}} */</script><style>p{color:{{.S}}}</style>"
      "{{with .Bot}}{{.Name}}{{else if eq $.N 3}}three{{else}}no{{end}}<!-- {{.S}} -->";
  // The bound is inclusive: n = 0 tries the empty template and n = full.size() the uncut one.
  for (std::size_t n = 0; n <= full.size(); ++n) {
    auto set = TemplateSet::Parse({{"t.html", full.substr(0, n)}}, TestFuncs());
    if (!set) {
      // rfind with position 0 can only match at the start, so this is a prefix test: even a cut
      // template's error must begin with its file name.
      EXPECT_EQ(set.error().message.rfind("t.html:", 0), 0u) << set.error().message;
      continue;
    }
    std::string out;
    auto st = set->Execute("t.html", Data(), out);
    // A shorter cut that parses may still fail while executing, so its result is ignored. Only the
    // whole text has to render.
    if (n == full.size()) {
      EXPECT_TRUE(st) << st.error().message;
      // join yields text;r;q";-3; from its four arguments, and the quote comes out as &#34;
      // because the value is escaped for HTML when d prints it.
      EXPECT_NE(out.find("<b>text;r;q&#34;;-3;</b>"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace web

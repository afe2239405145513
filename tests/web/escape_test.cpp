// Contextual escaping: each place in the HTML, with values that try to break out.
#include "web/escape.hpp"

#include <gtest/gtest.h>

#include "web/template.hpp"

namespace web {
namespace {

struct EscapeCase {
  const char* name;
  const char* src;    // template; {{.}} is the value
  const char* value;
  const char* want;
};

class EscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, WritesValueSafely) {
  const EscapeCase& c = GetParam();
  auto set = TemplateSet::Parse({{"t.html", c.src}}, {});
  ASSERT_TRUE(set) << set.error().message;
  std::string out;
  auto st = set->Execute("t.html", Value(c.value), out);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(out, c.want);
}

const EscapeCase kEscapeCases[] = {
    // Text and elements whose content is text.
    {"Text", "<p>{{.}}</p>", "<script>alert('x')&</script>",
     "<p>&lt;script&gt;alert(&#39;x&#39;)&amp;&lt;/script&gt;</p>"},
    {"TextAfterTag", "<b>x</b> {{.}}", "\"q\"", "<b>x</b> &#34;q&#34;"},
    {"Title", "<title>{{.}}</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
    {"Textarea", "<textarea>{{.}}</textarea>", "</textarea>x", "<textarea>&lt;/textarea&gt;x</textarea>"},
    // Attributes.
    {"AttrDouble", "<div title=\"{{.}}\">", "\" onmouseover=\"x", "<div title=\"&#34; onmouseover=&#34;x\">"},
    {"AttrSingle", "<div title='{{.}}'>", "' x='", "<div title='&#39; x=&#39;'>"},
    {"AttrUnquoted", "<div title={{.}}>", "a b=c>", "<div title=a&#32;b&#61;c&gt;>"},
    {"AttrAfterEquals", "<div class=x title= {{.}}>", "a b", "<div class=x title= a&#32;b>"},
    {"AttrSecondAfterQuoted", "<div a=\"1\" b=\"{{.}}\">", "<>", "<div a=\"1\" b=\"&lt;&gt;\">"},
    {"AttrNameSafe", "<input {{.}}>", "disabled", "<input disabled>"},
    {"AttrNameEventHandler", "<input {{.}}=\"x\">", "onclick", "<input ZgotmplZ=\"x\">"},
    {"AttrNameBreakout", "<input {{.}}>", "a onload=alert(1)", "<input ZgotmplZ>"},
    {"AttrNameCompletion", "<div data-{{.}}=\"1\">", "x", "<div data-x=\"1\">"},
    {"AttrNameStyle", "<div {{.}}=\"x\">", "style", "<div ZgotmplZ=\"x\">"},
    // URL attributes.
    {"HrefJavascript", "<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
    {"HrefJavascriptMixedCase", "<a href=\"{{.}}\">", "JaVaScRiPt:alert(1)", "<a href=\"#ZgotmplZ\">"},
    {"HrefData", "<a href='{{.}}'>", "data:text/html,<script>", "<a href='#ZgotmplZ'>"},
    {"HrefVbscript", "<a href={{.}}>", "vbscript:x", "<a href=#ZgotmplZ>"},
    {"HrefHttps", "<a href=\"{{.}}\">", "https://ex.test/a b?q=1&r=\"2\"",
     "<a href=\"https://ex.test/a%20b?q=1&amp;r=%222%22\">"},
    {"HrefRelativeWithColonLater", "<a href=\"{{.}}\">", "/p?x=a:b", "<a href=\"/p?x=a:b\">"},
    {"HrefMailtoTel", "<a href=\"{{.}}\">", "tel:+27 21", "<a href=\"tel:+27%2021\">"},
    {"SrcPath", "<img src=\"/static/{{.}}\">", "a\"b/c.svg", "<img src=\"/static/a%22b/c.svg\">"},
    {"SrcPathNoSchemeCheck", "<img src=\"/x/{{.}}\">", "javascript:1", "<img src=\"/x/javascript:1\">"},
    {"HrefQuery", "<a href=\"/iframe?botId={{.}}\">", "7&chat-id=x y", "<a href=\"/iframe?botId=7%26chat-id%3Dx%20y\">"},
    {"HrefFragment", "<a href=\"#{{.}}\">", "a b", "<a href=\"#a%20b\">"},
    {"DataURLAttr", "<div data-src=\"{{.}}\">", "javascript:x", "<div data-src=\"#ZgotmplZ\">"},
    {"ActionAttr", "<form action=\"{{.}}\">", " javascript:x", "<form action=\"#ZgotmplZ\">"},
    // Scripts.
    {"ScriptString", "<script>var a = {{.}};</script>", "</script><img src=x onerror=alert(1)>",
     "<script>var a = \"\\u003c/script\\u003e\\u003cimg src=x onerror=alert(1)\\u003e\";</script>"},
    {"ScriptLineSeparators", "<script>x={{.}}</script>", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c&",
     "<script>x=\"a\\u2028b\\u2029c\\u0026\"</script>"},
    {"ScriptQuoteAndNewline", "<script>x={{.}}</script>", "a\"b\n", "<script>x=\"a\\\"b\\n\"</script>"},
    {"ScriptInsideDoubleString", "<script>x=\"{{.}}\"</script>", "\";alert(1)//",
     "<script>x=\"\\u0022;alert(1)\\u002f\\u002f\"</script>"},
    {"ScriptInsideSingleString", "<script>x='{{.}}'</script>", "'</script>",
     "<script>x='\\u0027\\u003c\\u002fscript\\u003e'</script>"},
    {"ScriptTemplateLiteral", "<script>x=`{{.}}`</script>", "${alert(1)}`", "<script>x=`\\u0024{alert(1)}\\u0060`</script>"},
    {"ScriptAfterStringWithQuote", "<script>var s = \"it's\"; x={{.}}</script>", "v", "<script>var s = \"it's\"; x=\"v\"</script>"},
    {"ScriptLineComment", "<script>// {{.}}\nx=1</script>", "\nalert(1)", "<script>// \nx=1</script>"},
    {"ScriptBlockComment", "<script>/* {{.}} */</script>", "*/alert(1)", "<script>/*  */</script>"},
    {"ScriptJSONType", "<script type=\"application/json\">{\"a\":{{.}}}</script>", "<b>", "<script type=\"application/json\">{\"a\":\"\\u003cb\\u003e\"}</script>"},
    {"AfterScriptIsText", "<script>1</script>{{.}}", "<b>", "<script>1</script>&lt;b&gt;"},
    {"ScriptEndCaseInsensitive", "<script>1</SCRIPT >{{.}}", "<i>", "<script>1</SCRIPT >&lt;i&gt;"},
    {"EventHandler", "<button onclick=\"go({{.}})\">", "\");alert(1);(\"",
     "<button onclick=\"go(&#34;\\&#34;);alert(1);(\\&#34;&#34;)\">"},
    // Styles.
    {"StyleValue", "<style>p { color: {{.}}; }</style>", "red", "<style>p { color: red; }</style>"},
    {"StyleBreakout", "<style>p { color: {{.}}; }</style>", "red;}</style><script>alert(1)</script>",
     "<style>p { color: ZgotmplZ; }</style>"},
    {"StyleExpression", "<style>p { width: {{.}}; }</style>", "expression(alert(1))", "<style>p { width: ZgotmplZ; }</style>"},
    {"StyleString", "<style>p::before { content: \"{{.}}\"; }</style>", "\"</style>",
     "<style>p::before { content: \"\\22 \\3c \\2f style\\3e \"; }</style>"},
    {"StyleAttribute", "<p style=\"color: {{.}}\">", "#fff", "<p style=\"color: #fff\">"},
    {"StyleAttributeBreakout", "<p style=\"color: {{.}}\">", "red\" onclick=\"x", "<p style=\"color: ZgotmplZ\">"},
    {"StyleAttributeUrl", "<p style=\"background: {{.}}\">", "url(javascript:x)", "<p style=\"background: ZgotmplZ\">"},
    // Comments and declarations.
    {"HTMLComment", "<!-- {{.}} -->x", "--><script>", "<!--  -->x"},
    {"AfterComment", "<!-- a -->{{.}}", "<b>", "<!-- a -->&lt;b&gt;"},
    {"AfterDoctype", "<!DOCTYPE html>{{.}}", "<b>", "<!DOCTYPE html>&lt;b&gt;"},
};

INSTANTIATE_TEST_SUITE_P(Contexts, EscapeTest, testing::ValuesIn(kEscapeCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(EscapeTest, BranchesAndIncludesAreEscapedWhereTheyLand) {
  auto set = TemplateSet::Parse(
      {{"parts.html", "{{define \"link\"}}<a href=\"{{.}}\">{{.}}</a>{{end}}"},
       {"page.html",
        "<div {{if .}}title=\"{{.}}\"{{end}}>{{template \"link\" .}}</div><script>var v = {{.}};</script>"}},
      {});
  ASSERT_TRUE(set) << set.error().message;
  std::string out;
  ASSERT_TRUE(set->Execute("page.html", Value("javascript:x<"), out));
  EXPECT_EQ(out,
            "<div title=\"javascript:x&lt;\"><a href=\"#ZgotmplZ\">javascript:x&lt;</a></div>"
            "<script>var v = \"javascript:x\\u003c\";</script>");
}

TEST(EscapeTest, ScriptValuesAreJSON) {
  Record r;
  r.Set("ChatID", "c1", "chatId").Set("N", 2).Set("Ok", true).Set("None", Value());
  r.Set("List", std::vector<Value>{"a</script>", 1});
  auto set = TemplateSet::Parse({{"t.html", "<script>const d = {{.}};</script>"}}, {});
  ASSERT_TRUE(set);
  std::string out;
  ASSERT_TRUE(set->Execute("t.html", Value(std::move(r)), out));
  EXPECT_EQ(out,
            "<script>const d = {\"chatId\":\"c1\",\"N\":2,\"Ok\":true,\"None\":null,"
            "\"List\":[\"a\\u003c/script\\u003e\",1]};</script>");
}

TEST(HtmlContextTest, TracksPositions) {
  struct Step {
    const char* text;
    const char* want;
  };
  const Step steps[] = {
      {"<a href=\"", "attr-value(url,double,start)"},
      {"/x?", "attr-value(url,double,query)"},
      {"\" onclick='f(\"", "attr-value(js,single,dq-string)"},
      {"\")' style=", "before-value"},
      {"\"a:'", "attr-value(css,double,sq-string)"},
      {"'\">", "text"},
      {"<script>if (a < b) { s = '", "script(sq-string)"},
      {"' } /", "script(expr)"},
      {"* c */", "script(expr)"},
      {"</script><textarea>", "rcdata(textarea)"},
      {"</textarea><!--", "comment"},
      {"-->", "text"},
  };
  HtmlContext ctx;
  for (const Step& s : steps) {
    ctx.Feed(s.text);
    EXPECT_EQ(ctx.Describe(), s.want) << "after " << s.text;
  }
}

}  // namespace
}  // namespace web

// Contextual escaping: each place in the HTML, with values that try to break out.
#include "web/escape.hpp"

#include <gtest/gtest.h>

#include "web/template.hpp"

namespace web {
namespace {

// Renders small templates with awkward values and compares the output with the exact text
// expected, then checks the position tracking separately. Table rows go through TemplateSet::Parse
// and Execute, so the markup before each action decides how its value is written. The HtmlContext
// tests skip templates: they feed raw markup and read the reached position from Describe as a
// string. Positions build on all earlier text, so a misread quote, slash or end tag changes how
// every later value is escaped, which is why many rows place the value well after the construct
// they are about.
struct EscapeCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits or underscores.
  const char* name;
  const char* src;    // template; {{.}} is the value
  const char* value;
  const char* want;
};

// The instantiation prefix puts these cases in the suite Contexts/EscapeTest, apart from the plain
// TEST cases below that reuse the name EscapeTest.
class EscapeTest : public testing::TestWithParam<EscapeCase> {};

// Where languages nest, the value is encoded for the inner one first and for HTML last, since the
// browser decodes in the opposite order. In the EventHandler row each quote in the value becomes
// \" for the script and then \&#34; for the attribute, while the quotes added around the string
// become plain &#34;.
TEST_P(EscapeTest, WritesValueSafely) {
  const EscapeCase& c = GetParam();
  // The same value is treated differently by position within a URL. At the start it may be a whole
  // URL, so HrefHttps keeps '?' and '=' and writes '&' as &amp;. After "botId=" it is one query
  // value, so "7&chat-id=x y" becomes 7%26chat-id%3Dx%20y and cannot add a second parameter.
  auto set = TemplateSet::Parse({{"t.html", c.src}}, {});
  // The result must be checked before it is dereferenced, and the parse error's message is the
  // only clue to a malformed row.
  ASSERT_TRUE(set) << set.error().message;
  std::string out;
  // The value is passed as a string, so where a script expects an expression it is written with
  // its own quotes: x={{.}} gives x="v". Inside quotes the template already wrote, only the
  // characters are escaped and no quotes are added.
  auto st = set->Execute("t.html", Value(c.value), out);
  ASSERT_TRUE(st) << st.error().message;
  // The comparison is byte for byte, so an equivalent spelling fails too: &quot; in place of &#34;
  // means the same to a browser but does not match.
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
     "<script>var a = \"\\u003c\\/script\\u003e\\u003cimg src=x onerror=alert(1)\\u003e\";</script>"},
    {"ScriptLineSeparators", "<script>x={{.}}</script>", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c&",
     "<script>x=\"a\\u2028b\\u2029c\\u0026\"</script>"},
    {"ScriptQuoteAndNewline", "<script>x={{.}}</script>", "a\"b\n", "<script>x=\"a\\\"b\\n\"</script>"},
    {"ScriptInsideDoubleString", "<script>x=\"{{.}}\"</script>", "\";alert(1)//",
     "<script>x=\"\\u0022;alert(1)\\u002f\\u002f\"</script>"},
    {"ScriptInsideSingleString", "<script>x='{{.}}'</script>", "'</script>",
     "<script>x='\\u0027\\u003c\\u002fscript\\u003e'</script>"},
    {"ScriptTemplateLiteral", "<script>x=`{{.}}`</script>", "${alert(1)}`", "<script>x=`\\u0024\\u007balert(1)\\u007d\\u0060`</script>"},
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
    // A URL's start is judged where the browser finds it: after leading blanks
    // (spaces, newlines, tabs, also written as references), and over the
    // scheme letters the template or an earlier value has begun.
    {"HrefAfterBlanks", "<a href='  {{.}}'>", "javascript:alert(1)", "<a href='  #ZgotmplZ'>"},
    {"HrefAfterNewline", "<a href=\"\n{{.}}\">", "javascript:alert(1)", "<a href=\"\n#ZgotmplZ\">"},
    {"HrefAfterTabReference", "<a href=\"&#9;{{.}}\">", "javascript:alert(1)", "<a href=\"&#9;#ZgotmplZ\">"},
    {"HrefAfterNamedNewline", "<a href=\"&NewLine;{{.}}\">", "javascript:x", "<a href=\"&NewLine;#ZgotmplZ\">"},
    {"HrefUnquotedAfterBlank", "<a href= \t{{.}}>", "javascript:x", "<a href= \t#ZgotmplZ>"},
    {"HrefSchemeBegunByTemplate", "<a href=\"java{{.}}\">", "script:alert(1)", "<a href=\"java#ZgotmplZ\">"},
    {"HrefSchemeBegunAcrossNewline", "<a href=\"jav\na{{.}}\">", "script:x", "<a href=\"jav\na#ZgotmplZ\">"},
    {"HrefSchemeBegunSafe", "<a href=\"ht{{.}}\">", "tps://ex.test/", "<a href=\"https://ex.test/\">"},
    {"HrefSchemeFromTwoValues", "<a href=\"{{.}}{{\":alert(1)\"}}\">", "javascript",
     "<a href=\"%6Aavascript:alert%281%29\">"},
    {"HrefValueWithLeadingBlanks", "<a href=\"{{.}}\">", "\n\tjava\nscript:x", "<a href=\"#ZgotmplZ\">"},
    {"HrefAfterEncodedQuestionMark", "<a href=\"/p&quest;q={{.}}\">", "a&b", "<a href=\"/p&quest;q=a%26b\">"},
    // Character references are decoded before the attribute's script, style
    // or URL is read.
    {"HandlerQuotRefs", "<button onclick='alert(&quot;{{.}}&quot;)'>", "+pwn()+",
     "<button onclick='alert(&quot;\\u002bpwn()\\u002b&quot;)'>"},
    {"HandlerNumericRefs", "<button onclick=\"f(&#39;{{.}}&#x27;)\">", "'+pwn()+'",
     "<button onclick=\"f(&#39;\\u0027\\u002bpwn()\\u002b\\u0027&#x27;)\">"},
    {"HandlerLegacyRefBeforeValue", "<button onclick=\"f(&quot{{.}})\">", ")+pwn()+(",
     "<button onclick=\"f(&quot&#41;\\u002bpwn()\\u002b()\">"},
    {"HandlerRefNotEndedStaysText", "<button onclick=\"f(&quotx;{{.}})\">", "a", "<button onclick=\"f(&quotx;&#34;a&#34;)\">"},
    {"HandlerAposRefs", "<button onclick='f(&apos;{{.}}&apos;)'>", "'", "<button onclick='f(&apos;\\u0027&apos;)'>"},
    {"StyleQuotRefs", "<p style=\"font-family: &quot;{{.}}&quot;\">", "a\"b", "<p style=\"font-family: &quot;a\\22 b&quot;\">"},
    {"ValueAfterBareAmpersand", "<a href=\"/x?a=1&{{.}}\">", "amp;b", "<a href=\"/x?a=1&&#97;mp%3Bb\">"},
    // Template literals: ${...} holds an expression, a literal inside it a string.
    {"TemplateSubstitution", "<script>x=`${ {{.}} }`</script>", "pwn()", "<script>x=`${ \"pwn()\" }`</script>"},
    {"TemplateNestedLiteral", "<script>x=`${ `{{.}}` }`</script>", "${pwn()}",
     "<script>x=`${ `\\u0024\\u007bpwn()\\u007d` }`</script>"},
    {"TemplateAfterSubstitution", "<script>x=`${ {a: 1}.a }{{.}}`</script>", "`", "<script>x=`${ {a: 1}.a }\\u0060`</script>"},
    {"TemplateValueAfterDollar", "<script>x=`${{.}}`</script>", "{pwn()}", "<script>x=`$\\u007bpwn()\\u007d`</script>"},
    {"ScriptStringAfterBackslash", "<script>s = '\\{{.}}'; t = '{{.}}'</script>", "\\",
     "<script>s = '\\\\\\\\'; t = '\\\\'</script>"},
    {"RegexpAfterBackslash", "<script>r = /\\{{.}}/</script>", "/", "<script>r = /\\\\\\u002f/</script>"},
    // Regular-expression literals, told from division by what precedes them.
    {"Regexp", "<script>x=/{{.}}/</script>", "a/;pwn();//",
     "<script>x=/a\\u002f\\u003bpwn\\u0028\\u0029\\u003b\\u002f\\u002f/</script>"},
    {"RegexpEmpty", "<script>x=/{{.}}/.test(s)</script>", "", "<script>x=/(?:)/.test(s)</script>"},
    {"RegexpInHandler", "<p onclick=\"return /{{.}}/.test(s)\">", "\"", "<p onclick=\"return /\\u0022/.test(s)\">"},
    {"RegexpClassHoldsSlash", "<script>x=/[/]{{.}}/</script>", "a.b", "<script>x=/[/]a\\u002eb/</script>"},
    {"QuoteInsideEarlierRegexp", "<script>r = /'/; s = '{{.}}';</script>", "';pwn();'",
     "<script>r = /'/; s = '\\u0027;pwn();\\u0027';</script>"},
    {"DivisionIsNotRegexp", "<script>x = (a) / 2 / {{.}}</script>", "b", "<script>x = (a) / 2 / \"b\"</script>"},
    {"ValueIsDividedNotRegexp", "<script>x = {{.}} / '{{.}}'</script>", "a", "<script>x = \"a\" / 'a'</script>"},
    {"RegexpAfterCondition", "<script>if (a) /x{{.}}/.test(s)</script>", "a/;pwn()//",
     "<script>if (a) /xa\\u002f\\u003bpwn\\u0028\\u0029\\u002f\\u002f/.test(s)</script>"},
    // Were the '/' a regular expression after all, JSON's '/' could not end it.
    {"ScriptValueSlashEscaped", "<script>x = y /{{.}}/</script>", "a/;pwn()//",
     "<script>x = y /\"a\\/;pwn()\\/\\/\"/</script>"},
    {"ScriptValueQuotesEscaped", "<script>x = {{.}}</script>", "'`${", "<script>x = \"\\u0027\\u0060\\u0024{\"</script>"},
    // HTML-like comments in scripts: "<!--" anywhere, "-->" first on a line.
    {"ScriptHTMLOpenComment", "<script>a = 1; <!-- \"x\\\nb = {{.}};</script>", "pwn()",
     "<script>a = 1; <!-- \"x\\\nb = \"pwn()\";</script>"},
    {"ScriptHTMLCloseComment", "<script>a = 1;\n --> 'x\\\nb = {{.}};</script>", "pwn()",
     "<script>a = 1;\n --> 'x\\\nb = \"pwn()\";</script>"},
    {"ScriptValueDoesNotOpenComment", "<script>x = a <!-{{-1}}; y = '{{.}}'</script>", "'",
     "<script>x = a <!- -1 ; y = '\\u0027'</script>"},
    {"ScriptDecrementIsNoComment", "<script>a = b-->c; s = '{{.}}'</script>", "'", "<script>a = b-->c; s = '\\u0027'</script>"},
    // "<!--<script>" in a script keeps it open past the next "</script>".
    {"ScriptDoubleEscaped", "<script>w(\"<!--<script>\")</script><p>{{.}}</p>", "/;pwn();//",
     "<script>w(\"<!--<script>\")</script><p>\\u002f\\u003bpwn\\u0028\\u0029\\u003b\\u002f\\u002f</p>"},
    {"ScriptEscapedEnds", "<script>w(\"<!--\")</script><p>{{.}}</p>", "<b>", "<script>w(\"<!--\")</script><p>&lt;b&gt;</p>"},
    {"ScriptDoubleEscapedClosed", "<script>w(\"<!--<script></script>-->\")</script><p>{{.}}</p>", "<b>",
     "<script>w(\"<!--<script></script>-->\")</script><p>&lt;b&gt;</p>"},
    // RCDATA and raw text: a value cannot finish the end tag the template began.
    {"TextareaEndTagFinished", "<textarea></{{.}}x>", "textarea ", "<textarea></&#116;extarea x>"},
    {"TextareaEndTagAfterLt", "<textarea><{{.}}x>", "/textarea ", "<textarea><&#47;textarea x>"},
    {"TextareaEndTagNamed", "<textarea></textarea{{.}}>", " x", "<textarea></textarea&#32;x>"},
    {"TitleEndTagFinished", "<title></{{.}}", "title x>", "<title></&#116;itle x&gt;"},
    {"TitleEndTagNotFinished", "<title></{{.}}", "title>", "<title></title&gt;"},
    {"ScriptEndTagFinished", "<script>s = '</scr{{.}}'</script>", "ipt ", "<script>s = '</scr\\u0069pt '</script>"},
    {"StyleEndTagFinished", "<style>p { content: \"</sty{{.}}\" }</style>", "le ",
     "<style>p { content: \"</sty\\6c e \" }</style>"},
    {"TextareaLtNotEndTag", "<textarea>a <{{.}}</textarea>", "b", "<textarea>a <b</textarea>"},
    {"ScriptValueCannotEndTag", "<script>x = '</scrip'; y = </scrip{{true}}</script>", "", "<script>x = '</scrip'; y = </scriptrue</script>"},
    // CSS: URLs in url() and strings, escapes, and the words that bind script.
    {"CSSURLQuoted", "<p style=\"background: url('{{.}}')\">", "javascript:alert(1)", "<p style=\"background: url('#ZgotmplZ')\">"},
    {"CSSURLQuotedByRefs", "<p style=\"background: url(&quot;{{.}}&quot;)\">", "javascript:alert(1)",
     "<p style=\"background: url(&quot;#ZgotmplZ&quot;)\">"},
    {"CSSURLUnquoted", "<style>p { background: URL( {{.}}) }</style>", "javascript:x", "<style>p { background: URL( #ZgotmplZ) }</style>"},
    {"CSSURLInStyleElement", "<style>p { background: url(\"{{.}}\") }</style>", "JavaScript:x",
     "<style>p { background: url(\"#ZgotmplZ\") }</style>"},
    {"CSSURLSafe", "<style>p { background: url('{{.}}') }</style>", "/i/a b'(1).png",
     "<style>p { background: url('/i/a%20b%27%281%29.png') }</style>"},
    {"CSSURLQuery", "<style>p { background: url('/i?n={{.}}') }</style>", "a'b", "<style>p { background: url('/i?n=a%27b') }</style>"},
    {"CSSURLAfterEscapedBlank", "<style>p { background: url('\\20 {{.}}') }</style>", "javascript:x",
     "<style>p { background: url('\\20 #ZgotmplZ') }</style>"},
    {"CSSURLSchemeBegunByEscape", "<style>p { background: url('\\6a {{.}}') }</style>", "avascript:x",
     "<style>p { background: url('\\6a #ZgotmplZ') }</style>"},
    {"CSSStringAsURL", "<style>@import '{{.}}';</style>", "javascript:x", "<style>@import '\\23 ZgotmplZ';</style>"},
    {"CSSStringAfterPath", "<style>@import '/css/{{.}}';</style>", "a:b", "<style>@import '/css/a\\3a b';</style>"},
    {"CSSStringAfterBackslash", "<style>p { content: '\\{{.}}' }</style>", "6a", "<style>p { content: '\\ 6a' }</style>"},
    {"CSSMozBinding", "<p style=\"{{.}}: url(x.xml#b)\">", "-moz-binding", "<p style=\"ZgotmplZ: url(x.xml#b)\">"},
    {"CSSExpressionBegunByTemplate", "<p style=\"width: expr{{.}}(1)\">", "ession", "<p style=\"width: exprZgotmplZ(1)\">"},
    {"CSSWordAfterOtherWord", "<p style=\"width: calc{{.}}\">", "ulate", "<p style=\"width: calculate\">"},
    // Empty values where the HTML around them would read otherwise.
    {"EmptyUnquotedValue", "<input name={{.}}>", "", "<input name=ZgotmplZ>"},
    {"EmptyUnquotedValueBeforeAttr", "<a class={{.}} title=x>", "", "<a class=ZgotmplZ title=x>"},
    {"EmptyQuotedValue", "<input name=\"{{.}}\">", "", "<input name=\"\">"},
    {"EmptyAttrName", "<input {{.}}=x>", "", "<input ZgotmplZ=x>"},
    {"EmptyAttrNameCompletion", "<div data-{{.}}=\"1\">", "", "<div data-=\"1\">"},
    // Comments and declarations.
    {"HTMLComment", "<!-- {{.}} -->x", "--><script>", "<!--  -->x"},
    {"AfterComment", "<!-- a -->{{.}}", "<b>", "<!-- a -->&lt;b&gt;"},
    {"AfterDoctype", "<!DOCTYPE html>{{.}}", "<b>", "<!DOCTYPE html>&lt;b&gt;"},
};

// The generator names each test after its row, so one row can be picked with a filter, and adding
// a row to the table needs no other change.
INSTANTIATE_TEST_SUITE_P(Contexts, EscapeTest, testing::ValuesIn(kEscapeCases),
                         [](const auto& i) { return std::string(i.param.name); });

// One value lands in an attribute, a URL, element text and a script, partly through an if block
// and partly through a template defined in another file. Each landing place must get its own
// treatment.
TEST(EscapeTest, BranchesAndIncludesAreEscapedWhereTheyLand) {
  // Both files are parsed into one set, which is how page.html can call "link" although parts.html
  // defines it.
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

// A record written where a script expects an expression becomes an object literal, with its fields
// in the order they were set.
TEST(EscapeTest, ScriptValuesAreJSON) {
  Record r;
  // The optional third argument is the key used in JSON, so ChatID appears as chatId, while fields
  // set without it keep their own names. A default-constructed Value is written as null.
  r.Set("ChatID", "c1", "chatId").Set("N", 2).Set("Ok", true).Set("None", Value());
  r.Set("List", std::vector<Value>{"a</script>", 1});
  auto set = TemplateSet::Parse({{"t.html", "<script>const d = {{.}};</script>"}}, {});
  ASSERT_TRUE(set);
  std::string out;
  // The record is moved into the value, so r must not be read after this call.
  ASSERT_TRUE(set->Execute("t.html", Value(std::move(r)), out));
  EXPECT_EQ(out,
            "<script>const d = {\"chatId\":\"c1\",\"N\":2,\"Ok\":true,\"None\":null,"
            "\"List\":[\"a\\u003c\\/script\\u003e\",1]};</script>");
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
      {"' } /", "script(either)"},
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

struct PositionCase {
  const char* name;
  // The text stops in the middle of a construct, and the state at that point is what is checked.
  // Many rows end in a quote used as a probe: it opens a string if the preceding slash was a
  // division, and is swallowed if the slash began a regular expression.
  const char* text;
  const char* want;
};

// Unlike the stepwise test above, each row starts from a fresh context, so rows do not depend on
// each other and may be reordered.
class PositionTest : public testing::TestWithParam<PositionCase> {};

// These rows pin the position alone, so when an escaping row fails, they help tell a wrong
// position from a wrong encoding.
TEST_P(PositionTest, TracksTheBrowsersReading) {
  HtmlContext ctx;
  // The whole text goes in with a single call, so pieces split across calls are not covered here.
  ctx.Feed(GetParam().text);
  EXPECT_EQ(ctx.Describe(), GetParam().want);
}

const PositionCase kPositionCases[] = {
    // Regular expressions against division, from the token before the '/'.
    {"RegexpAfterOperator", "<script>x = /a", "script(regex)"},
    {"RegexpAfterKeyword", "<script>return /'", "script(regex)"},
    {"RegexpOrDivisionAfterBrace", "<script>if (a) {} /'", "script(either)"},
    {"RegexpAfterOddPlus", "<script>x = a + /'", "script(regex)"},
    {"DivisionAfterIncrement", "<script>x = a++ /'", "script(sq-string)"},
    {"DivisionAfterParen", "<script>x = (1) / 2 / '", "script(sq-string)"},
    {"DivisionAfterNumberDot", "<script>x = 42./'", "script(sq-string)"},
    {"DivisionAfterIdentifier", "<script>x = returned /'", "script(sq-string)"},
    {"RegexpFlagsThenDivision", "<script>x = /a/g/'", "script(sq-string)"},
    {"RegexpEscapedSlash", "<script>x = /a\\/'", "script(regex)"},
    {"RegexpClassSlash", "<script>x = /[/'", "script(regex)"},
    {"RegexpEnded", "<script>x = /a/;'", "script(sq-string)"},
    {"RegexpAfterCondition", "<script>if (a) /'", "script(regex)"},
    {"RegexpAfterNestedCondition", "<script>while (f(a)) /'", "script(regex)"},
    {"DivisionAfterCall", "<script>x = f(a) /'", "script(sq-string)"},
    {"DivisionAfterCallInCondition", "<script>if (f(a) /'", "script(sq-string)"},
    {"DivisionAfterPropertyCall", "<script>x = a.if(b) /'", "script(sq-string)"},
    {"DivisionAfterPropertyKeyword", "<script>x = a.return /'", "script(sq-string)"},
    {"HTMLOpenComment", "<script>x = 1 <!-- '", "script(line-comment)"},
    {"HTMLCloseCommentFirstOnLine", "<script>x = 1\n  --> '", "script(line-comment)"},
    {"HTMLCloseCommentLaterOnLine", "<script>x = a --> '", "script(sq-string)"},
    {"ScriptStillOpenWhenDoubleEscaped", "<script>\"<!--<script></script>", "script(dq-string)"},
    {"ScriptEndsWhenEscaped", "<script>\"<!--</script>", "text"},
    {"CommentNotRegexp", "<script>x = 1 // '", "script(line-comment)"},
    // Template literals and their substitutions.
    {"Substitution", "<script>`a${ ", "script(expr)"},
    {"SubstitutionBraces", "<script>`a${ {b: {}} ", "script(expr)"},
    {"SubstitutionEnded", "<script>`a${ {b: {}} }", "script(template-string)"},
    {"NestedLiteral", "<script>`${ `", "script(template-string)"},
    {"NestedSubstitutionEnded", "<script>`${ `${ 1 }` }", "script(template-string)"},
    {"EscapedDollar", "<script>`\\${ ", "script(template-string)"},
    {"LiteralEnded", "<script>`${ 1 }` + '", "script(sq-string)"},
    // Character references in attributes, decoded first.
    {"RefQuot", "<p onclick=\"a(&quot;", "attr-value(js,double,dq-string)"},
    {"RefHex", "<p onclick=\"a(&#x22;", "attr-value(js,double,dq-string)"},
    {"RefDecimalNoSemicolon", "<p onclick=\"a(&#39 ", "attr-value(js,double,sq-string)"},
    {"RefLegacyNoSemicolon", "<p onclick=\"a(&quot ", "attr-value(js,double,dq-string)"},
    {"RefLegacyBeforeLetter", "<p onclick=\"a(&quotx", "attr-value(js,double,expr)"},
    {"RefLegacyBeforeEquals", "<p onclick=\"a(&quot=", "attr-value(js,double,expr)"},
    {"RefUnknown", "<p onclick=\"a(&quox;", "attr-value(js,double,expr)"},
    {"RefInStyle", "<p style=\"a: &#39;", "attr-value(css,double,sq-string)"},
    {"RefNotInPlainAttr", "<p title=\"&quot;", "attr-value(double)"},
    {"RefBlanksKeepURLStart", "<a href=\"&#32;&#x0A;&Tab;", "attr-value(url,double,start)"},
    {"RefQuestionMark", "<a href=\"/x&quest;", "attr-value(url,double,query)"},
    // URL parts.
    {"URLBlanks", "<a href=\" \t\n", "attr-value(url,double,start)"},
    {"URLSchemeLetters", "<a href=\"java", "attr-value(url,double,scheme)"},
    {"URLSchemeBroken", "<a href=\"java script", "attr-value(url,double,path)"},
    {"URLSchemeEnded", "<a href=\"https:", "attr-value(url,double,path)"},
    {"URLLeadingDigit", "<a href=\"1a", "attr-value(url,double,path)"},
    // CSS URLs and strings.
    {"CSSURLOpen", "<p style=\"background: url(", "attr-value(css,double,url)"},
    {"CSSURLSingle", "<style>a { b: url( '", "style(sq-url)"},
    {"CSSURLUpperDouble", "<style>a { b: URL(\"", "style(dq-url)"},
    {"CSSURLEnded", "<style>a { b: url(x) '", "style(sq-string)"},
    {"CSSNotURLFunction", "<style>a { b: myurl(", "style(normal)"},
    {"CSSEscapedQuote", "<style>a { b: \\'", "style(normal)"},
    {"CSSStringEscapedQuote", "<style>a { b: '\\'", "style(sq-string)"},
};

// The prefix Positions keeps these tests apart from the Contexts ones, so position tracking can be
// run on its own with a filter.
INSTANTIATE_TEST_SUITE_P(Positions, PositionTest, testing::ValuesIn(kPositionCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace web

// Shapes where a browser reads the page otherwise than a simple reading of
// the template suggests: each table holds the engine's output for a value
// that ran script under that simple reading.
#include "web/escape.hpp"

#include <gtest/gtest.h>

#include "web/template.hpp"

namespace web {
namespace {

struct ShapeCase {
  const char* name;
  const char* src;  // template; {{.}} is the value
  const char* value;
  const char* want;
};

std::string Render(const ShapeCase& c) {
  auto set = TemplateSet::Parse({{"t.html", c.src}}, {});
  EXPECT_TRUE(set) << set.error().message;
  if (!set) return {};
  std::string out;
  auto st = set->Execute("t.html", Value(c.value), out);
  EXPECT_TRUE(st) << st.error().message;
  return out;
}

auto CaseName = [](const auto& i) { return std::string(i.param.name); };

// ---- JavaScript: line terminators and blanks beyond ASCII, and a '/'
// whose meaning the tokens cannot show.

class JsTokenShape : public testing::TestWithParam<ShapeCase> {};
TEST_P(JsTokenShape, IsInert) { EXPECT_EQ(Render(GetParam()), GetParam().want); }

const ShapeCase kJsTokenShapes[] = {
    {"LineSeparatorEndsComment", "<script>// note\xE2\x80\xA8x = {{.}}</script>", "a",
     "<script>// note\xE2\x80\xA8x = \"a\"</script>"},
    {"ParagraphSeparatorEndsComment", "<script>// note\xE2\x80\xA9x = {{.}}</script>", "a",
     "<script>// note\xE2\x80\xA9x = \"a\"</script>"},
    {"LineSeparatorByReference", "<a onclick=\"// c&#x2028;f({{.}})\">", "a",
     "<a onclick=\"// c&#x2028;f(&#34;a&#34;)\">"},
    {"LineSeparatorInStringIsText", "<script>s = '\xE2\x80\xA8{{.}}'</script>", "'",
     "<script>s = '\xE2\x80\xA8\\u0027'</script>"},
    {"NoBreakSpaceBeforeRegexp", "<script>return\xC2\xA0/{{.}}/</script>", "a/b",
     "<script>return\xC2\xA0/a\\u002fb/</script>"},
    {"IdeographicSpaceBeforeRegexp", "<script>x =\xE3\x80\x80/{{.}}/</script>", "(",
     "<script>x =\xE3\x80\x80/\\u0028/</script>"},
    {"ByteOrderMarkBeforeRegexp", "<script>x =\xEF\xBB\xBF/{{.}}/</script>", "(",
     "<script>x =\xEF\xBB\xBF/\\u0028/</script>"},
    {"NonAsciiNameDivides", "<script>x = \xC3\xA9t\xC3\xA9 / {{.}}</script>", "a",
     "<script>x = \xC3\xA9t\xC3\xA9 / \"a\"</script>"},
    {"LineSeparatorEndsRegexp", "<script>x = /a\xE2\x80\xA8y = {{.}}</script>", "b",
     "<script>x = /a\xE2\x80\xA8y = \"b\"</script>"},
    // Either reading: a regular expression's literal match that no
    // expression compiles.
    {"SlashAfterYield", "<script>function* g() { yield /{{.}}/ }</script>", "/;alert(1)//",
     "<script>function* g() { yield /(?:\\u002f\\u003balert\\u00281\\u0029\\u002f\\u002f)/ }</script>"},
    {"SlashAfterAwait", "<script>await /{{.}}/</script>", "x", "<script>await /(?:x)/</script>"},
    {"SlashAfterObjectLiteral", "<script>x = {} /{{.}}</script>", "1;alert(1)",
     "<script>x = {} /(?:1\\u003balert\\u00281\\u0029)</script>"},
    {"SlashAfterBlockThenText", "<script>if (a) {} /x/.test(b); s = \"{{.}}\"</script>", "\";alert(1)//",
     "<script>if (a) {} /x/.test(b); s = \"(?:\\u0022\\u003balert\\u00281\\u0029\\u002f\\u002f)\"</script>"},
    {"SlashAfterPropertyYieldDivides", "<script>x = a.yield /{{.}}</script>", "2", "<script>x = a.yield /\"2\"</script>"},
    {"CommentAfterBraceIsComment", "<script>{} // {{.}}\nx = {{.}}</script>", "a", "<script>{} // \nx = \"a\"</script>"},
};
INSTANTIATE_TEST_SUITE_P(Js, JsTokenShape, testing::ValuesIn(kJsTokenShapes), CaseName);

// ---- JavaScript values: kept apart from the tokens around them.

class JsValueShape : public testing::TestWithParam<ShapeCase> {};
TEST_P(JsValueShape, KeepsTokensApart) {
  const ShapeCase& c = GetParam();
  auto set = TemplateSet::Parse({{"t.html", c.src}}, {});
  ASSERT_TRUE(set) << set.error().message;
  std::string out;
  ASSERT_TRUE(set->Execute("t.html", Value(-3), out));
  EXPECT_EQ(out, c.want);
}

const ShapeCase kJsValueShapes[] = {
    {"AfterMinus", "<script>x = 5 -{{.}}</script>", "", "<script>x = 5 - -3 </script>"},
    {"AfterPlus", "<script>x = 5+{{.}}</script>", "", "<script>x = 5+ -3 </script>"},
    {"AfterKeyword", "<script>x = typeof{{.}}</script>", "", "<script>x = typeof-3 </script>"},
    {"BeforeKeyword", "<script>x = {{.}}in y</script>", "", "<script>x = -3 in y</script>"},
    {"AfterBlank", "<script>x = {{.}};</script>", "", "<script>x = -3 ;</script>"},
};
INSTANTIATE_TEST_SUITE_P(Js, JsValueShape, testing::ValuesIn(kJsValueShapes), CaseName);

TEST(JsValueShape, NamesAndNumbersArePadded) {
  auto set = TemplateSet::Parse({{"t.html", "<script>x = typeof{{.A}}; y = void{{.B}}</script>"}}, {});
  ASSERT_TRUE(set);
  Record r;
  r.Set("A", true).Set("B", 7);
  std::string out;
  ASSERT_TRUE(set->Execute("t.html", Value(std::move(r)), out));
  EXPECT_EQ(out, "<script>x = typeof true ; y = void 7 </script>");
}

// ---- Elements whose content is text up to their own end tag: an end tag
// inside what looks like an attribute ends them there.

class RawTextShape : public testing::TestWithParam<ShapeCase> {};
TEST_P(RawTextShape, IsText) { EXPECT_EQ(Render(GetParam()), GetParam().want); }

const ShapeCase kRawTextShapes[] = {
    {"Xmp", "<xmp><a title=\"</xmp><img src=x onerror={{.}}>\">", "alert(1)",
     "<xmp><a title=\"</xmp><img src=x onerror=&#34;alert(1)&#34;>\">"},
    {"Iframe", "<iframe><a title=\"</iframe><img src=x onerror={{.}}>\"></iframe>", "alert(1)",
     "<iframe><a title=\"</iframe><img src=x onerror=&#34;alert(1)&#34;>\"></iframe>"},
    {"Noscript", "<noscript><p title=\"</noscript><img src=x onerror={{.}}>\"></noscript>", "alert(1)",
     "<noscript><p title=\"</noscript><img src=x onerror=&#34;alert(1)&#34;>\"></noscript>"},
    {"Noembed", "<noembed><p title=\"</noembed><a href='{{.}}'>x</a>\">", "javascript:alert(1)",
     "<noembed><p title=\"</noembed><a href='#ZgotmplZ'>x</a>\">"},
    {"Noframes", "<noframes><p title=\"</noframes><svg onload={{.}}>\">", "alert(1)",
     "<noframes><p title=\"</noframes><svg onload=&#34;alert(1)&#34;>\">"},
    {"XmpValueText", "<xmp>{{.}}</xmp>", "</xmp><script>alert(1)</script>",
     "<xmp>&lt;/xmp&gt;&lt;script&gt;alert(1)&lt;/script&gt;</xmp>"},
    {"XmpEndTagNotFinished", "<xmp></{{.}}", "xmp x>", "<xmp></&#120;mp x&gt;"},
    {"PlaintextNeverEnds", "<plaintext></plaintext><script>x = '{{.}}'</script>", "</script>",
     "<plaintext></plaintext><script>x = '&lt;/script&gt;'</script>"},
    {"NoscriptUpperCase", "<NOSCRIPT><p title=\"</NoScript><img src=x onerror={{.}}>\">", "alert(1)",
     "<NOSCRIPT><p title=\"</NoScript><img src=x onerror=&#34;alert(1)&#34;>\">"},
};
INSTANTIATE_TEST_SUITE_P(Elements, RawTextShape, testing::ValuesIn(kRawTextShapes), CaseName);

// ---- Foreign content: inside <svg> and <math> those elements hold markup,
// except inside the points where HTML comes back.

class ForeignShape : public testing::TestWithParam<ShapeCase> {};
TEST_P(ForeignShape, IsMarkup) { EXPECT_EQ(Render(GetParam()), GetParam().want); }

const ShapeCase kForeignShapes[] = {
    {"SvgTitle", "<svg><title><img src=x onerror={{.}}></title></svg>", "alert(1)",
     "<svg><title><img src=x onerror=&#34;alert(1)&#34;></title></svg>"},
    {"SvgXmp", "<svg><xmp><img src=x onerror={{.}}></xmp></svg>", "alert(1)",
     "<svg><xmp><img src=x onerror=&#34;alert(1)&#34;></xmp></svg>"},
    {"MathTextarea", "<math><textarea><a href=\"{{.}}\">x</a></textarea></math>", "javascript:alert(1)",
     "<math><textarea><a href=\"#ZgotmplZ\">x</a></textarea></math>"},
    {"MathIframe", "<math><iframe><img src=x onerror={{.}}></iframe></math>", "alert(1)",
     "<math><iframe><img src=x onerror=&#34;alert(1)&#34;></iframe></math>"},
    {"AfterSvgEnds", "<svg></svg><title>{{.}}</title>", "</title><b>", "<svg></svg><title>&lt;/title&gt;&lt;b&gt;</title>"},
    {"SelfClosingSvg", "<svg/><xmp><a title=\"</xmp><img src=x onerror={{.}}>\">", "alert(1)",
     "<svg/><xmp><a title=\"</xmp><img src=x onerror=&#34;alert(1)&#34;>\">"},
    {"NestedSvg", "<svg><svg></svg><title><img src=x onerror={{.}}></title></svg>", "alert(1)",
     "<svg><svg></svg><title><img src=x onerror=&#34;alert(1)&#34;></title></svg>"},
    {"IntegrationPointIsHtml", "<svg><foreignObject><textarea><a title=\"</textarea><img src=x onerror={{.}}>\">",
     "alert(1)", "<svg><foreignObject><textarea><a title=\"</textarea><img src=x onerror=&#34;alert(1)&#34;>\">"},
    {"SvgTitleHoldsHtml", "<svg><title><textarea><a title=\"</textarea><img src=x onerror={{.}}>\">", "alert(1)",
     "<svg><title><textarea><a title=\"</textarea><img src=x onerror=&#34;alert(1)&#34;>\">"},
    {"BreakoutTagEndsForeign", "<svg><p><title><a title=\"</title><img src=x onerror={{.}}>\">", "alert(1)",
     "<svg><p><title><a title=\"</title><img src=x onerror=&#34;alert(1)&#34;>\">"},
    {"SvgScriptIsScript", "<svg><script>var s = {{.}};</script></svg>", "</script><img src=x onerror=alert(1)>",
     "<svg><script>var s = \"\\u003c\\/script\\u003e\\u003cimg src=x onerror=alert(1)\\u003e\";</script></svg>"},
};
INSTANTIATE_TEST_SUITE_P(Elements, ForeignShape, testing::ValuesIn(kForeignShapes), CaseName);

// ---- URLs: lists of URLs, animations of href, a scheme the template's
// text finishes, a document in srcdoc.

class UrlShape : public testing::TestWithParam<ShapeCase> {};
TEST_P(UrlShape, IsJudgedAsTheBrowserReadsIt) { EXPECT_EQ(Render(GetParam()), GetParam().want); }

const ShapeCase kUrlShapes[] = {
    {"SrcsetSecondCandidate", "<img srcset=\"/a.png 1x, {{.}} 2x\">", "javascript:alert(1)",
     "<img srcset=\"/a.png 1x, #ZgotmplZ 2x\">"},
    {"SrcsetCandidateAfterTrailingComma", "<img srcset=\"/a.png, {{.}}\">", "javascript:alert(1)",
     "<img srcset=\"/a.png, #ZgotmplZ\">"},
    {"SrcsetValueOwnCandidates", "<img srcset=\"{{.}}\">", "/a.png 1x,javascript:alert(1) 2x",
     "<img srcset=\"/a.png%201x%2Cjavascript:alert%281%29%202x\">"},
    {"SrcsetValueStaysOneURL", "<img srcset=\"{{.}} 2x\">", "/a.png,/b.png 1x",
     "<img srcset=\"/a.png%2C/b.png%201x 2x\">"},
    {"SrcsetDescriptor", "<img srcset=\"/a.png {{.}}, /b.png\">", "2x, javascript:x",
     "<img srcset=\"/a.png 2x%2C%20javascript%3Ax, /b.png\">"},
    {"SrcsetDescriptorPlain", "<img srcset=\"/a.png {{.}}\">", "1.5x", "<img srcset=\"/a.png 1.5x\">"},
    {"AnimateHrefValues", "<svg><a><animate attributeName=\"href\" values=\"#a;{{.}}\"/></a></svg>",
     "javascript:alert(1)", "<svg><a><animate attributeName=\"href\" values=\"#a;#ZgotmplZ\"/></a></svg>"},
    {"AnimateHrefValueOwnItems", "<svg><a><animate attributeName=\"href\" values=\"{{.}}\"/></a></svg>",
     "#a;javascript:alert(1)", "<svg><a><animate attributeName=\"href\" values=\"#a%3Bjavascript:alert%281%29\"/></a></svg>"},
    {"SetXlinkHrefTo", "<svg><a><set attributeName=\"xlink:href\" to=\"{{.}}\"/></a></svg>", "javascript:alert(1)",
     "<svg><a><set attributeName=\"xlink:href\" to=\"#ZgotmplZ\"/></a></svg>"},
    {"AnimateFromBeforeItsTarget", "<svg><a><animate from=\"{{.}}\" attributeName=\"href\"/></a></svg>",
     "javascript:alert(1)", "<svg><a><animate from=\"#ZgotmplZ\" attributeName=\"href\"/></a></svg>"},
    {"AnimateMotionBy", "<svg><animateMotion by=\"{{.}}\"/></svg>", "javascript:alert(1)",
     "<svg><animateMotion by=\"#ZgotmplZ\"/></svg>"},
    {"AnimateOtherTargetIsPlain", "<svg><animate attributeName=\"opacity\" values=\"{{.}}\"/></svg>", "0;1",
     "<svg><animate attributeName=\"opacity\" values=\"0;1\"/></svg>"},
    {"SchemeFinishedByText", "<a href=\"{{.}}:alert(1)\">", "javascript", "<a href=\"%6Aavascript:alert(1)\">"},
    {"SchemeFinishedByTextAfterPrefix", "<a href=\"java{{.}}:alert(1)\">", "script",
     "<a href=\"java%73cript:alert(1)\">"},
    {"SafeSchemeBegunByValue", "<a href=\"{{.}}://example.test/\">", "https", "<a href=\"https://example.test/\">"},
    {"RelativeWordStays", "<a href=\"{{.}}.html\">", "about", "<a href=\"%61bout.html\">"},
    {"SchemeFinishedInCSSString", "<p style=\"background: url('{{.}}:alert(1)')\">", "javascript",
     "<p style=\"background: url('%6Aavascript:alert(1)')\">"},
    {"PercentNotAnEscape", "<a href=\"/p/{{.}}\">", "a%zz%4", "<a href=\"/p/a%25zz%254\">"},
    {"PercentEscapeKept", "<a href=\"/p/{{.}}\">", "a%20b", "<a href=\"/p/a%20b\">"},
    {"SrcdocMarkup", "<iframe srcdoc=\"{{.}}\"></iframe>", "<img src=x onerror=alert(1)>",
     "<iframe srcdoc=\"ZgotmplZ\"></iframe>"},
    {"SrcdocPlainWords", "<iframe srcdoc=\"{{.}}\"></iframe>", "Hello, world", "<iframe srcdoc=\"Hello, world\"></iframe>"},
};
INSTANTIATE_TEST_SUITE_P(Urls, UrlShape, testing::ValuesIn(kUrlShapes), CaseName);

// ---- Text: a "<" right before a value is text, not a tag.

TEST(TextShape, LessThanBeforeValueIsText) {
  auto set = TemplateSet::Parse({{"t.html", "<p>fewer than (<{{.}}) and <{{.}}b></p>"}}, {});
  ASSERT_TRUE(set);
  std::string out;
  ASSERT_TRUE(set->Execute("t.html", Value("3"), out));
  EXPECT_EQ(out, "<p>fewer than (&lt;3) and &lt;3b></p>");
}

}  // namespace
}  // namespace web

// Inputs the fuzzer found: each once broke the template engine.
#include <gtest/gtest.h>

#include "web/template.hpp"

namespace web {
namespace {

struct BadEscapeCase {
  const char* name;
  const char* src;
};

class TemplateBadEscape : public testing::TestWithParam<BadEscapeCase> {};

// A \x or \u escape without its hex digits is a parse error naming the
// line, never an exception out of Parse.
TEST_P(TemplateBadEscape, IsAParseError) {
  auto set = TemplateSet::Parse({{"t.html", GetParam().src}}, {});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "t.html:2: bad escape in string");
}

INSTANTIATE_TEST_SUITE_P(Escapes, TemplateBadEscape,
                         testing::ValuesIn(std::vector<BadEscapeCase>{
                             {"HexNoDigits", "x\n{{\"\\xzz\"}}"},
                             {"HexOneDigit", "x\n{{\"\\x4g\"}}"},
                             {"UnicodeNoDigits", "x\n{{\"\\uzzzz\"}}"},
                             {"UnicodeSignedDigits", "x\n{{\"\\u+123\"}}"},
                             {"UnicodeBlankDigits", "x\n{{\"\\u 123\"}}"},
                         }),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(TemplateEscapes, WellFormedHexStillReads) {
  auto set = TemplateSet::Parse({{"t.html", "{{\"\\x41\\u00e9\\u00E9\"}}"}}, {});
  ASSERT_TRUE(set) << set.error().message;
  std::string out;
  ASSERT_TRUE(set->Execute("t.html", Value(), out));
  EXPECT_EQ(out, "A\xC3\xA9\xC3\xA9");
}

}  // namespace
}  // namespace web

// Date handling of the availability tool: the regular-expression patterns
// with their fallback, the fence clean-up and the dated prompt.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "logger/logger.hpp"
#include "tools/availability_tool.hpp"

namespace {

using std::chrono::system_clock;

// A local time (the server's zone), as the tool reads "today".
system_clock::time_point Local(int y, int mon, int d, int h = 12) {
  // The tm fields count years from 1900 and months from 0, so Local(2026, 4, 20) stores 126 and 3
  // and leaves the day as it is.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  // A negative flag makes mktime work out for itself whether daylight saving applies on that day.
  // With the 0 left by the initialiser the hour would be read as standard time and could come out
  // one hour off in summer.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

// The day the parameterised cases run on. A prompt that no pattern can read must give this day and
// the next, 2026-04-20 and 2026-04-21.
const auto kNow = Local(2026, 4, 20);

// One prompt with the dates and the log line it must produce. The name becomes part of the test
// name, so it may hold only letters, digits and underscores.
struct DatesCase {
  const char* name;
  std::string prompt;
  std::string start, end;
  std::string log;  // the Debug line that names the pattern
};

class ParseDatesTest : public testing::TestWithParam<DatesCase> {};

// The dates alone cannot show which pattern produced them, so the case also demands the log line
// of that pattern. This also separates a real match from a fallback.
TEST_P(ParseDatesTest, PatternsInOrderThenFallback) {
  const auto& c = GetParam();
  logger::LogCapture log;
  auto [start, end] = tools::parseDateRangeFromPrompt(c.prompt, kNow);
  EXPECT_EQ(start, c.start);
  EXPECT_EQ(end, c.end);
  EXPECT_TRUE(log.Has(logger::Level::debug, c.log)) << log.Dump();
  // The prompt is logged on every path, the fallback included. For the empty prompt the expected
  // line simply ends after the colon and the blank.
  EXPECT_TRUE(log.Has(logger::Level::debug, "[CheckAvailabilityTool] Regex date extraction prompt: " + c.prompt));
}

// ISO dates are copied as written, so month 13 passes through. The worded patterns do check the
// calendar: 30 February 2027 does not exist, and the readable 2 March beside it is dropped as
// well, leaving today and tomorrow. Month-day dates take the year of kNow even when already past,
// so "jan 3" on 20 April gives 2026-01-03.
INSTANTIATE_TEST_SUITE_P(
    Patterns, ParseDatesTest,
    testing::ValuesIn(std::vector<DatesCase>{
        {"iso_with_to", "from 2026-03-01 to 2026-03-04", "2026-03-01", "2026-03-04",
         "[CheckAvailabilityTool] Regex matched YYYY-MM-DD: start=2026-03-01, end=2026-03-04"},
        {"iso_dash_no_blanks", "2026-03-01-2026-03-04", "2026-03-01", "2026-03-04",
         "[CheckAvailabilityTool] Regex matched YYYY-MM-DD: start=2026-03-01, end=2026-03-04"},
        {"iso_not_validated", "2026-13-45 TO 2026-00-00", "2026-13-45", "2026-00-00",
         "[CheckAvailabilityTool] Regex matched YYYY-MM-DD: start=2026-13-45, end=2026-00-00"},
        {"iso_first_match_wins", "2026-05-01 to 2026-05-02 or 2026-06-01 to 2026-06-02", "2026-05-01",
         "2026-05-02", "[CheckAvailabilityTool] Regex matched YYYY-MM-DD: start=2026-05-01, end=2026-05-02"},
        {"day_month_year_any_case", "5 march 2026 - 9 March 2026", "2026-03-05", "2026-03-09",
         "[CheckAvailabilityTool] Regex matched Day Month Year: start=2026-03-05, end=2026-03-09"},
        {"day_month_year_to", "stay 28 FEBRUARY 2028 to 1 march 2028", "2028-02-28", "2028-03-01",
         "[CheckAvailabilityTool] Regex matched Day Month Year: start=2028-02-28, end=2028-03-01"},
        {"day_month_year_leap_day", "29 February 2028 - 2 March 2028", "2028-02-29", "2028-03-02",
         "[CheckAvailabilityTool] Regex matched Day Month Year: start=2028-02-29, end=2028-03-02"},
        // Unreadable second pattern falls to the third, whose "Feb 2027"-style
        // groups do not read either.
        {"day_month_year_day_out_of_range", "30 February 2027 - 2 March 2027", "2026-04-20", "2026-04-21",
         "[CheckAvailabilityTool] Regex fallback: start=2026-04-20, end=2026-04-21"},
        {"day_month_year_abbreviation_not_read", "5 Mar 2026 - 9 Mar 2026", "2026-04-20", "2026-04-21",
         "[CheckAvailabilityTool] Regex fallback: start=2026-04-20, end=2026-04-21"},
        {"month_day_current_year_even_if_past", "Dec 5 to dec 8", "2026-12-05", "2026-12-08",
         "[CheckAvailabilityTool] Regex matched Month Day: start=2026-12-05, end=2026-12-08"},
        {"month_day_past_days", "jan 3 - JAN 6", "2026-01-03", "2026-01-06",
         "[CheckAvailabilityTool] Regex matched Month Day: start=2026-01-03, end=2026-01-06"},
        {"month_day_full_names_do_not_read", "December 5 to December 8", "2026-04-20", "2026-04-21",
         "[CheckAvailabilityTool] Regex fallback: start=2026-04-20, end=2026-04-21"},
        {"month_day_out_of_range", "Feb 30 to Mar 2", "2026-04-20", "2026-04-21",
         "[CheckAvailabilityTool] Regex fallback: start=2026-04-20, end=2026-04-21"},
        {"nothing", "do you have rooms next weekend?", "2026-04-20", "2026-04-21",
         "[CheckAvailabilityTool] Regex fallback: start=2026-04-20, end=2026-04-21"},
        {"empty", "", "2026-04-20", "2026-04-21",
         "[CheckAvailabilityTool] Regex fallback: start=2026-04-20, end=2026-04-21"},
    }),
    [](const auto& i) { return std::string(i.param.name); });

// Starting at 10:00 on 31 December 2026, 24 hours later is 10:00 on 1 January 2027, so day, month
// and year all have to roll over in the fallback.
TEST(ParseDatesFallbackTest, TomorrowIsTwentyFourHoursLaterAcrossMonthAndYear) {
  auto [start, end] = tools::parseDateRangeFromPrompt("any", Local(2026, 12, 31, 10));
  EXPECT_EQ(start, "2026-12-31");
  EXPECT_EQ(end, "2027-01-01");
}

struct CleanCase {
  const char* name;
  std::string in, want;
};

class CleanReplyTest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanReplyTest, StripsFences) { EXPECT_EQ(tools::CleanJSONReply(GetParam().in), GetParam().want); }

// The json tag is matched in lower case only: "```JSON" loses its backticks but keeps the word,
// which gives "JSON\n{}". A closing fence is removed even when no opening fence came before it.
INSTANTIATE_TEST_SUITE_P(
    Fences, CleanReplyTest,
    testing::ValuesIn(std::vector<CleanCase>{
        {"plain", R"({"a":1})", R"({"a":1})"},
        {"blanks", " \n{\"a\":1}\n ", R"({"a":1})"},
        {"json_fence", "```json\n{\"a\":1}\n```", R"({"a":1})"},
        {"bare_fence", "```\n{\"a\":1}\n```\n", R"({"a":1})"},
        {"fence_in_other_case_kept", "```JSON\n{}\n```", "JSON\n{}"},
        {"only_closing", "{}```", "{}"},
    }),
    [](const auto& i) { return std::string(i.param.name); });

// The years in the prompt follow from the time passed in. With 1 May 2026 the past example must
// name December 2025 and the future one December 2026.
TEST(DatePromptTest, DatedWithTodayAndTheMessage) {
  std::string p = tools::DateExtractionPrompt("two of us, 3 to 5 May", Local(2026, 5, 1));
  EXPECT_TRUE(p.starts_with("CURRENT DATE AND TIME: Today is 2026-05-01 (May 1, 2026).\n\n")) << p;
  EXPECT_NE(p.find("IMPORTANT: Today is in the year 2026."), std::string::npos);
  EXPECT_NE(p.find("'December 2025' is in the PAST"), std::string::npos);
  EXPECT_NE(p.find("'December 2026' is in the FUTURE"), std::string::npos);
  EXPECT_NE(p.find("Respond ONLY with a single line of valid JSON in this format: "
                   "{\"start\":\"YYYY-MM-DD\",\"end\":\"YYYY-MM-DD\",\"people\":N}."),
            std::string::npos);
  EXPECT_NE(p.find("If no dates are found, return: {\"start\":\"\",\"end\":\"\",\"people\":1}."),
            std::string::npos);
  // The message has to come last and in quotes, after all instructions. The checks in between look
  // only for fragments, so the wording around them may change.
  EXPECT_TRUE(p.ends_with("\n\nMessage: \"two of us, 3 to 5 May\"")) << p;
}

struct BBIDCase {
  const char* name;
  std::string in;
  std::optional<std::int64_t> want;
};

class BBIDTest : public testing::TestWithParam<BBIDCase> {};

TEST_P(BBIDTest, WholeDecimalNumbersOnly) { EXPECT_EQ(tools::ParseBBID(GetParam().in), GetParam().want); }

// A sign is accepted but blanks on either side are not, and the whole text must be consumed, so
// "12a" gives nothing rather than 12. The largest 64-bit value is still read; one more gives
// nullopt instead of wrapping or being clamped.
INSTANTIATE_TEST_SUITE_P(
    Ids, BBIDTest,
    testing::ValuesIn(std::vector<BBIDCase>{
        {"digits", "12345", 12345},
        {"plus_sign", "+42", 42},
        {"minus_sign", "-7", -7},
        {"leading_blank", " 42", std::nullopt},
        {"trailing_blank", "42 ", std::nullopt},
        {"letters", "12a", std::nullopt},
        {"sign_only", "+", std::nullopt},
        {"empty", "", std::nullopt},
        {"max", "9223372036854775807", INT64_MAX},
        {"overflow", "9223372036854775808", std::nullopt},
        {"hex", "0x10", std::nullopt},
    }),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace

/*
 * Turns a free-text booking request into check-in, check-out and a guest count, then puts the
 * query to the Nightsbridge proxy. Run drives the work: extractDateRangeWithLLM sends the text
 * built by DateExtractionPrompt to the model, and CleanJSONReply and DecodeDateReply turn the
 * answer into a DateRange. An empty start or end there is the signal to fall back to
 * parseDateRangeFromPrompt. ParseBBID must accept the bot's ID before the proxy is called. One
 * time point is handed down through these steps, and failures surface as reply text.
 */
#include "tools/availability_tool.hpp"

#include <re2/re2.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <ctime>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "geminiutil/gemini_client.hpp"
#include "logger/logger.hpp"

namespace tools {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Calendar order matters: ReadDate takes index + 1 as the month number and DateExtractionPrompt
// indexes with tm_mon (0 to 11). The entries must stay full names, as ReadDate cuts the
// three-letter form from them.
constexpr const char* kMonthNames[12] = {"January", "February", "March",     "April",
                                         "May",     "June",     "July",      "August",
                                         "September", "October", "November", "December"};

std::tm LocalTime(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::string FormatDate(int year, int month, int day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

std::string LocalDate(TimePoint t) {
  std::tm tm = LocalTime(t);
  return FormatDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// month must be 1 to 12, as it indexes the table without a check; ReadDate rules out 0 first. Leap
// years follow the Gregorian rule: February has 29 days in 2028 and 2000 but 28 in 2100.
int DaysIn(int month, int year) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

std::optional<int> Number(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end pointer is compared as well:
  // "12x" would otherwise read as 12. Overflow and empty text come back through ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A day of the month (one or two digits, within the month), a month name
// and a four-digit year; `abbreviated` wants the three-letter form ("Dec"),
// otherwise the full name ("December"). Letter case is ignored.
std::optional<std::string> ReadDate(std::string_view day, std::string_view month, std::string_view year,
                                    bool abbreviated) {
  // 0 stands for no month found, which is why matches are stored as 1 to 12. "Dec" in the short
  // form matches at i = 11 and gives 12; "December" there matches nothing.
  int m = 0;
  for (int i = 0; i < 12; ++i) {
    std::string_view name = kMonthNames[i];
    if (abbreviated) name = name.substr(0, 3);
    if (common::EqualFoldASCII(month, name)) m = i + 1;
  }
  if (m == 0 || day.empty() || day.size() > 2 || year.size() != 4) return std::nullopt;
  auto d = Number(day);
  auto y = Number(year);
  // The day is checked against its month once both numbers are known, so 29 February passes for
  // 2028 and fails for 2027.
  if (!d || !y || *d < 1 || *d > DaysIn(m, *y)) return std::nullopt;
  return FormatDate(*y, m, *d);
}

// "Day Month Year" as written by the second pattern (single blanks).
std::optional<std::string> ReadDayMonthYear(const std::string& g_day, const std::string& g_month,
                                            const std::string& g_year) {
  return ReadDate(g_day, g_month, g_year, false);
}

// "Mon D" (the third pattern's group) with the year appended.
std::optional<std::string> ReadMonthDay(const std::string& group, int year) {
  auto sp = group.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  return ReadDate(std::string_view(group).substr(sp + 1), std::string_view(group).substr(0, sp),
                  std::to_string(year), true);
}

// The patterns are compiled on the first call, under the language's guarantee for local statics,
// and shared from then on; matching on a const RE2 may run in several threads. 1 is the ISO form,
// 2 is day month year, any other value is month day.
const RE2& Pattern(int which) {
  static const RE2 iso(R"((?i)(\d{4}-\d{2}-\d{2})\s*(to|-)\s*(\d{4}-\d{2}-\d{2}))", RE2::Quiet);
  static const RE2 dmy(
      R"((?i)(\d{1,2})\s+([A-Za-z]+)\s+(\d{4})\s*(to|-)\s*(\d{1,2})\s+([A-Za-z]+)\s+(\d{4}))",
      RE2::Quiet);
  // Takes any word before the number, so "room 12 - room 14" matches too; ReadMonthDay then
  // refuses it because "room" is not a month.
  static const RE2 md(R"((?i)([A-Za-z]+ \d{1,2})\s*(to|-)\s*([A-Za-z]+ \d{1,2}))", RE2::Quiet);
  return which == 1 ? iso : which == 2 ? dmy : md;
}

// The model's date reply, read like a record with the fields start, end and
// people: keys in any letter case, wrong value types fail, null leaves a field.
std::optional<DateRange> DecodeDateReply(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  DateRange r;
  // Overrides the struct's default of 1, so a reply without people leaves 0, which
  // extractDateRangeWithLLM raises to 1.
  r.People = 0;
  if (j.is_null()) return r;
  if (!j.is_object()) return std::nullopt;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& v = it.value();
    if (common::EqualFoldASCII(it.key(), "start") || common::EqualFoldASCII(it.key(), "end")) {
      std::string& field = common::EqualFoldASCII(it.key(), "start") ? r.Start : r.End;
      if (v.is_string()) field = v.get<std::string>();
      else if (!v.is_null()) return std::nullopt;
    } else if (common::EqualFoldASCII(it.key(), "people")) {
      // Whole numbers only: 2 is accepted, while 2.5 or "2" makes the entire reply fail. The range
      // is tested in 64 bits before the cast to int.
      if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n > INT_MAX || n < INT_MIN) return std::nullopt;
        r.People = static_cast<int>(n);
      } else if (!v.is_null()) {
        return std::nullopt;
      }
    }
  }
  return r;
}

}  // namespace

// from_chars takes a minus sign but no plus, so the sign is removed, the rest checked to be
// digits, and only a minus put back: "+12" becomes 12, while "-" alone and "+-5" are refused.
// Joining the minus before the conversion lets the lowest 64-bit value fit.
std::optional<std::int64_t> ParseBBID(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::string text = (negative ? "-" : "") + std::string(digits);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// The fence with the json tag is tested first; the bare test would strip only the three backticks
// and leave the word json ahead of the object. Trimming after each cut brings the next fence or
// brace to the very edge.
std::string CleanJSONReply(std::string_view reply) {
  std::string_view s = common::TrimASCIISpace(reply);
  if (s.starts_with("```json")) s = common::TrimASCIISpace(s.substr(7));
  if (s.starts_with("```")) s = common::TrimASCIISpace(s.substr(3));
  if (s.ends_with("```")) s = common::TrimASCIISpace(s.substr(0, s.size() - 3));
  return std::string(s);
}

std::string DateExtractionPrompt(std::string_view message, TimePoint now) {
  std::tm tm = LocalTime(now);
  const int year = tm.tm_year + 1900;
  std::string p = logger::Sprintf("CURRENT DATE AND TIME: Today is %s (%s %d, %d).", LocalDate(now),
                                  kMonthNames[tm.tm_mon], tm.tm_mday, year);
  p += "\n\n";
  p += "Extract the check-in and check-out dates (in YYYY-MM-DD format) and the number of people "
       "from the following message.\n";
  p += logger::Sprintf(
      "IMPORTANT: Today is in the year %d. Dates must be understood relative to the current year: "
      "for example, 'December 2025' is in the PAST, while 'December 2026' is in the FUTURE. Pay "
      "careful attention to the year.",
      year);
  p += "\n\n";
  p += "Respond ONLY with a single line of valid JSON in this format: "
       "{\"start\":\"YYYY-MM-DD\",\"end\":\"YYYY-MM-DD\",\"people\":N}.\n";
  p += "If the number of people is not specified, use 1. Do not include any explanation, markdown, "
       "or extra text. If no dates are found, return: {\"start\":\"\",\"end\":\"\",\"people\":1}.";
  p += "\n\n";
  p += "Message: \"";
  p += message;
  p += "\"";
  return p;
}

DateRange extractDateRangeWithLLM(const ToolContext& ctx, const std::string& prompt, TimePoint now) {
  logger::Debug("[CheckAvailabilityTool] LLM date extraction prompt: %s", prompt);
  // Shared by the failure exits. Its empty dates send Run to parseDateRangeFromPrompt.
  const DateRange none{"", "", 1};

  auto client = ctx.client();
  if (!client) return none;

  geminiutil::GenerateContentConfig cfg;
  cfg.Temperature = 0;
  cfg.TopP = 1;
  cfg.TopK = 1;
  cfg.MaxOutputTokens = 128;
  cfg.ResponseMIMEType = "application/json";
  geminiutil::Schema schema;
  schema.Type = "OBJECT";
  schema.Properties["start"] = geminiutil::Schema{.Type = "STRING",
                                                  .Description = "Check-in date in YYYY-MM-DD format"};
  schema.Properties["end"] = geminiutil::Schema{.Type = "STRING",
                                                .Description = "Check-out date in YYYY-MM-DD format"};
  schema.Properties["people"] = geminiutil::Schema{.Type = "INTEGER",
                                                   .Description = "Number of people (default 1)"};
  schema.Required = {"start", "end", "people"};
  cfg.ResponseSchema = schema;

  auto reply = (*client)->GenerateContent(geminiutil::GetGeminiModel(),
                                          {geminiutil::UserText(DateExtractionPrompt(prompt, now))}, cfg);
  if (!reply) return none;
  const geminiutil::Content* content = reply->FirstContent();
  if (content == nullptr || content->Parts.empty()) return none;
  const std::string& raw = content->Parts.front().TextOrEmpty();
  logger::Debug("[CheckAvailabilityTool] LLM date extraction raw reply: %s", raw);
  const std::string cleaned = CleanJSONReply(raw);
  logger::Debug("[CheckAvailabilityTool] LLM cleaned JSON string: %s", cleaned);

  auto r = DecodeDateReply(cleaned);
  if (!r) return none;
  // Covers both a missing count, left at 0 by the decoder, and a zero or negative one from the
  // model.
  if (r->People <= 0) r->People = 1;
  logger::Debug("[CheckAvailabilityTool] LLM extracted: start=%s, end=%s, people=%d", r->Start, r->End,
                r->People);
  return *r;
}

std::pair<std::string, std::string> parseDateRangeFromPrompt(const std::string& prompt, TimePoint now) {
  logger::Debug("[CheckAvailabilityTool] Regex date extraction prompt: %s", prompt);

  std::string a, b, c, d, e, f, g;
  // b takes the separator group ("to" or "-"); PartialMatch fills its arguments in group order, so
  // b is needed to reach the end date in c.
  if (RE2::PartialMatch(prompt, Pattern(1), &a, &b, &c)) {
    logger::Debug("[CheckAvailabilityTool] Regex matched YYYY-MM-DD: start=%s, end=%s", a, c);
    return {a, c};
  }
  if (RE2::PartialMatch(prompt, Pattern(2), &a, &b, &c, &d, &e, &f, &g)) {
    auto start = ReadDayMonthYear(a, b, c);
    auto end = ReadDayMonthYear(e, f, g);
    // Both ends have to be real dates. If one is not, such as 31 February 2026, control goes on to
    // the next pattern instead of returning half a range.
    if (start && end) {
      logger::Debug("[CheckAvailabilityTool] Regex matched Day Month Year: start=%s, end=%s", *start, *end);
      return {*start, *end};
    }
  }
  if (RE2::PartialMatch(prompt, Pattern(3), &a, &b, &c)) {
    const int year = LocalTime(now).tm_year + 1900;
    auto start = ReadMonthDay(a, year);
    auto end = ReadMonthDay(c, year);
    if (start && end) {
      logger::Debug("[CheckAvailabilityTool] Regex matched Month Day: start=%s, end=%s", *start, *end);
      return {*start, *end};
    }
  }
  std::string today = LocalDate(now);
  std::string tomorrow = LocalDate(now + std::chrono::hours(24));
  logger::Debug("[CheckAvailabilityTool] Regex fallback: start=%s, end=%s", today, tomorrow);
  return {today, tomorrow};
}

std::string CheckAvailabilityTool::Description() const {
  return "Check if there are available slots for a service or time.";
}
std::string CheckAvailabilityTool::EngagementMessage(const std::string&) const {
  return "Let me check availability for you...";
}
std::string CheckAvailabilityTool::Name() const { return "check_availability"; }

// An empty Clock, as the default constructor leaves it, selects the system clock.
TimePoint CheckAvailabilityTool::Now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

ToolResult CheckAvailabilityTool::Run(const std::string& args, const ToolContext& ctx) const {
  const db::Bot& bot = ctx.bot;
  logger::Debug("[CheckAvailabilityTool] Called with botID=%d, LinkedNightsbridgeBBID=%s", bot.ID,
                bot.LinkedNightsbridgeBBID);
  // Read once, so the model's prompt and the fallback agree on today even when midnight passes
  // during the model call.
  const TimePoint now = Now();

  DateRange range = extractDateRangeWithLLM(ctx, args, now);
  // One missing date discards the whole model result, so that start and end come from one source:
  // 2026-03-01, "" and 4 people is replaced by the parsed pair and 1 person.
  if (range.Start.empty() || range.End.empty()) {
    auto [start, end] = parseDateRangeFromPrompt(args, now);
    range = DateRange{start, end, 1};
  }
  logger::Debug("[CheckAvailabilityTool] Parsed dates: start=%s, end=%s, people=%d", range.Start,
                range.End, range.People);
  logger::Debug("[CheckAvailabilityTool] FINAL dates to use: start=%s, end=%s, people=%d", range.Start,
                range.End, range.People);

  if (bot.LinkedNightsbridgeBBID.empty()) {
    logger::Error("[CheckAvailabilityTool] No LinkedNightsbridgeBBID set for bot");
    return {"No Nightsbridge ID configured for this bot.", std::nullopt};
  }
  auto bbid = ParseBBID(bot.LinkedNightsbridgeBBID);
  if (!bbid) {
    logger::Error("[CheckAvailabilityTool] Invalid LinkedNightsbridgeBBID: %s", bot.LinkedNightsbridgeBBID);
    return {"Invalid Nightsbridge ID configured for this bot.", std::nullopt};
  }

  logger::Debug("[CheckAvailabilityTool] Querying Nightsbridge API with bbid=%d, start=%s, end=%s, people=%d",
                *bbid, range.Start, range.End, range.People);
  auto reply = QueryNightsbridgeAvailability(*bbid, range.Start, range.End, range.People, proxy_);
  // Two kinds of failure are told apart: a failed call, answered with a general text, and a reply
  // with Success false, whose ErrorString is passed on below.
  if (!reply) {
    logger::Error("[CheckAvailabilityTool] Nightsbridge API error: %v", reply.error());
    return {"Error querying availability. Please try again later.", std::nullopt};
  }
  if (reply->Success) return {reply->Data.value_or(""), std::nullopt};
  logger::Error("[CheckAvailabilityTool] Nightsbridge API returned error: %s", reply->ErrorString);
  return {"Nightsbridge API error: " + reply->ErrorString, std::nullopt};
}

}  // namespace tools

// The availability tool's date handling on arbitrary visitor text and
// clocks: never crashes, and
//  - parseDateRangeFromPrompt always gives two dates shaped YYYY-MM-DD; when
//    the ISO pattern did not decide, both are real calendar dates;
//  - CleanJSONReply gives a part of its input without surrounding blanks;
//  - ParseBBID accepts exactly an optional sign and digits within range;
//  - Run (no model key, no proxy key, a bot without a usable id) always
//    answers one of its fixed texts and never sets an error.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "geminiutil/gemini_client.hpp"
#include "fuzz_support.hpp"
#include "db/bot.hpp"
#include "db/pool.hpp"
#include "tools/availability_tool.hpp"
#include "tools/nightsbridge.hpp"

namespace {

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

bool Shaped(const std::string& d) {
  return d.size() == 10 && Digits(d.substr(0, 4)) && d[4] == '-' && Digits(d.substr(5, 2)) && d[7] == '-' &&
         Digits(d.substr(8, 2));
}

bool RealDate(const std::string& d) {
  const int y = std::stoi(d.substr(0, 4)), m = std::stoi(d.substr(5, 2)), day = std::stoi(d.substr(8, 2));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || day < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return day <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

db::Pool& NoDatabase() {
  static std::unique_ptr<db::Pool> pool = [] {
    db::Settings s{"fuzz", "", "127.0.0.1", "1", "none", 1};
    auto p = db::Pool::Open(s);
    if (!p) std::abort();
    return std::move(*p);
  }();
  return *pool;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No model, no proxy: nothing here may leave the process.
  geminiutil::Configure(geminiutil::Settings{});  // no key
  tools::ConfigureNightsbridge({.proxyKey = "", .proxyURL = "http://127.0.0.1:1"});
  ::setenv("TZ", "Africa/Johannesburg", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // 1970 .. 2200: inside what the clock's nanosecond count can hold.
  const auto now = std::chrono::system_clock::time_point(
      std::chrono::seconds(in.ConsumeIntegralInRange<int64_t>(0, 7'258'118'400LL)));
  const std::string bbid = in.ConsumeRandomLengthString(24);
  const std::string text = in.ConsumeRemainingBytesAsString();

  const auto [start, end] = tools::parseDateRangeFromPrompt(text, now);
  if (!Shaped(start) || !Shaped(end)) FUZZ_FAIL();
  const bool iso = text.find(start) != std::string::npos && text.find(end) != std::string::npos;
  if (!iso && (!RealDate(start) || !RealDate(end))) FUZZ_FAIL();

  const std::string cleaned = tools::CleanJSONReply(text);
  if (text.find(cleaned) == std::string::npos) FUZZ_FAIL();
  if (!cleaned.empty() && (std::string_view(" \t\n\r\v\f").find(cleaned.front()) != std::string_view::npos ||
                           std::string_view(" \t\n\r\v\f").find(cleaned.back()) != std::string_view::npos)) {
    FUZZ_FAIL();
  }

  const auto id = tools::ParseBBID(bbid);
  std::string_view digits = bbid;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (id && !Digits(digits)) FUZZ_FAIL();
  if (!id && Digits(digits)) {
    const std::size_t sig = digits.size() - std::min(digits.find_first_not_of('0'), digits.size());
    if (sig < 19) FUZZ_FAIL();  // only out of range may fail
  }

  // The whole tool, kept off the network: a bot id that is empty or not a number.
  db::Bot bot;
  bot.ID = 3;
  bot.LinkedNightsbridgeBBID = id ? "" : bbid;
  const tools::CheckAvailabilityTool tool([now] { return now; }, tools::NightsbridgeOptions{"http://127.0.0.1:1"});
  const tools::ToolResult r = tool.Run(text, {bot, NoDatabase()});
  if (r.error) FUZZ_FAIL();
  if (r.text != "No Nightsbridge ID configured for this bot." &&
      r.text != "Invalid Nightsbridge ID configured for this bot.") {
    FUZZ_FAIL();
  }
  return 0;
}

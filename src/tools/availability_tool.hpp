// tools/availability_tool.hpp: the room-availability tool (check_availability).
//
// Run works out check-in, check-out and the number of guests from its input
// text (first with the model, then with regular expressions, then today and
// tomorrow), checks the bot's LinkedNightsbridgeBBID and asks the
// availability proxy (tools/nightsbridge.hpp). The result text is the
// proxy's data as received, or a fixed failure text; Run never sets an
// error. "Today" is the server's local date from the tool's clock, which
// tests replace. Stateless apart from its fixed options; thread-safe.
//
//   tools::CheckAvailabilityTool tool;
//   tools::ToolResult r = tool.Run("2 people from 2026-03-01 to 2026-03-04", {bot, db::DB()});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tools/nightsbridge.hpp"
#include "tools/tool.hpp"

namespace tools {

using Clock = std::function<std::chrono::system_clock::time_point()>;

class CheckAvailabilityTool final : public Tool {
 public:
  CheckAvailabilityTool() = default;
  // For tests: a fixed "now" and the proxy address and time limit.
  CheckAvailabilityTool(Clock now, NightsbridgeOptions proxy)
      : now_(std::move(now)), proxy_(std::move(proxy)) {}

  std::string Description() const override;
  std::string EngagementMessage(const std::string& args) const override;
  std::string Name() const override;
  ToolResult Run(const std::string& args, const ToolContext& ctx) const override;

 private:
  std::chrono::system_clock::time_point Now() const;
  Clock now_;
  NightsbridgeOptions proxy_;
};

struct DateRange {
  std::string Start;  // YYYY-MM-DD or "" from the model
  std::string End;
  int People = 1;
};

// One model call (JSON reply with a schema). Any failure gives empty dates
// and 1 person; a number of people below 1 becomes 1.
DateRange extractDateRangeWithLLM(const ToolContext& ctx, const std::string& prompt,
                                  std::chrono::system_clock::time_point now);

// The three patterns in order, else today and 24 hours later (local time).
std::pair<std::string, std::string> parseDateRangeFromPrompt(const std::string& prompt,
                                                             std::chrono::system_clock::time_point now);

// The prompt of the model call, dated `now` (local time).
std::string DateExtractionPrompt(std::string_view message, std::chrono::system_clock::time_point now);

// Strips white space and a ```json / ``` fence from a model reply.
std::string CleanJSONReply(std::string_view reply);

// An optional sign and decimal digits within the 64-bit range; nothing else.
std::optional<std::int64_t> ParseBBID(std::string_view s);

}  // namespace tools

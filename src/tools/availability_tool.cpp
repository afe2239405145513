#include "tools/availability_tool.hpp"

namespace tools {

std::string CheckAvailabilityTool::Description() const {
  return "Check if there are available slots for a service or time.";
}
std::string CheckAvailabilityTool::EngagementMessage(const std::string&) const {
  return "Let me check availability for you...";
}
std::string CheckAvailabilityTool::Name() const { return "check_availability"; }
ToolResult CheckAvailabilityTool::Run(const std::string&, const db::Bot&, db::Pool&) const {
  return ToolResult{"The availability check is not available yet.", std::nullopt};
}

}  // namespace tools

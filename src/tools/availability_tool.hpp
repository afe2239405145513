// tools/availability_tool.hpp: the room-availability tool (check_availability).
//
// Placeholder until the real tool lands: names and texts are final, Run
// answers that the tool is not available yet. Stateless; thread-safe.
#pragma once

#include <string>

#include "tools/tool.hpp"

namespace tools {

class CheckAvailabilityTool final : public Tool {
 public:
  std::string Description() const override {
    return "Check if there are available slots for a service or time.";
  }
  std::string EngagementMessage(const std::string&) const override {
    return "Let me check availability for you...";
  }
  std::string Name() const override { return "check_availability"; }
  ToolResult Run(const std::string&, const db::Bot&, db::Pool&) const override {
    return ToolResult{"The availability check is not available yet.", std::nullopt};
  }
};

}  // namespace tools

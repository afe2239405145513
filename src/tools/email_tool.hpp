// tools/email_tool.hpp: the contact e-mail tool (send_email).
//
// Placeholder until the real tool lands: names and texts are final, Run
// answers that the tool is not available yet. Stateless; thread-safe.
#pragma once

#include <string>

#include "tools/tool.hpp"

namespace tools {

class EmailTool final : public Tool {
 public:
  std::string Description() const override {
    return "Send the user's contact information (name, email address only) and message (including chat "
           "history) to the company team via email. Use this tool if the user provides their name, email "
           "address, and a message, or asks to contact, message, or send their details to the team.";
  }
  std::string EngagementMessage(const std::string&) const override {
    return "Let me send your message to our team...";
  }
  std::string Name() const override { return "send_email"; }
  ToolResult Run(const std::string&, const db::Bot&, db::Pool&) const override {
    return ToolResult{"The email tool is not available yet.", std::nullopt};
  }
};

}  // namespace tools

#include "tools/email_tool.hpp"

namespace tools {

std::string EmailTool::Description() const {
  return "Send the user's contact information (name, email address only) and message (including chat "
         "history) to the company team via email. Use this tool if the user provides their name, email "
         "address, and a message, or asks to contact, message, or send their details to the team.";
}
std::string EmailTool::EngagementMessage(const std::string&) const {
  return "Let me send your message to our team...";
}
std::string EmailTool::Name() const { return "send_email"; }
ToolResult EmailTool::Run(const std::string&, const db::Bot&, db::Pool&) const {
  return ToolResult{"The email tool is not available yet.", std::nullopt};
}

}  // namespace tools

// tools/default_tools.cpp: the six tools registered at start-up, in order.
#include <memory>

#include "tools/availability_tool.hpp"
#include "tools/email_tool.hpp"
#include "tools/knowledge_tools.hpp"
#include "tools/registry.hpp"

namespace tools {

// Takes the registry as a parameter, so a caller can fill one of its own. The tools are
// default-constructed, which means CheckAvailabilityTool runs here on the system clock and with
// default proxy options.
void RegisterDefaultTools(ToolRegistry& registry) {
  registry.Register(std::make_shared<const EmailTool>());
  registry.Register(std::make_shared<const CheckAvailabilityTool>());
  registry.Register(std::make_shared<const QdrantProductsTool>());
  registry.Register(std::make_shared<const QdrantWebsiteTool>());
  registry.Register(std::make_shared<const QdrantTextTool>());
  registry.Register(std::make_shared<const QdrantFilesTool>());
}

void RegisterDefaultTools() { RegisterDefaultTools(DefaultRegistry()); }

}  // namespace tools

// tools/registry.hpp: the name-keyed tool registry and the function
// declarations through which tools are offered to the model.
//
// A ToolRegistry maps a tool name (exact, case-sensitive) to its one shared
// instance. It is filled before use and only read afterwards: reads from many
// threads at once are safe, registration while others read is not.
// The process-wide registry (toolRegistry) is filled at start-up by
// RegisterDefaultTools(); generation code takes a `const ToolRegistry&` so
// tests can hand in their own tools.
//
//   tools::RegisterDefaultTools();                     // start-up, once
//   tools::ToolPtr t = tools::GetTool("qdrant_text");  // nullptr: not registered
//   std::vector<geminiutil::Tool> decl =
//       tools::GetGeminiToolDeclarations({"qdrant_text", "send_email"});
//   // decl is empty, or one Tool holding one declaration per known name
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "geminiutil/wire.hpp"
#include "tools/tool.hpp"

namespace tools {

class ToolRegistry {
 public:
  // Stores t under t->Name(); a later tool of the same name replaces it.
  void Register(ToolPtr t);
  // The tool of that name, or nullptr.
  ToolPtr Get(std::string_view name) const;
  std::size_t Size() const { return tools_.size(); }
  // Declarations for `toolNames` in their order; unknown names are skipped
  // silently, a repeated name is declared twice. Empty when nothing is known,
  // else exactly one Tool.
  std::vector<geminiutil::Tool> GeminiToolDeclarations(const std::vector<std::string>& toolNames) const;

 private:
  std::unordered_map<std::string, ToolPtr> tools_;
};

// The process-wide registry.
ToolRegistry& DefaultRegistry();

// Registers the six tools in the start-up order on DefaultRegistry():
// send_email, check_availability, qdrant_products, qdrant_website,
// qdrant_text, qdrant_files.
void RegisterDefaultTools();
// Registers the same six on `registry`.
void RegisterDefaultTools(ToolRegistry& registry);

// The process-wide registry's operations.
void RegisterTool(ToolPtr t);
ToolPtr GetTool(std::string_view name);
std::vector<geminiutil::Tool> GetGeminiToolDeclarations(const std::vector<std::string>& toolNames);

// name = t.Name(), description = t.Description(), parameters = OBJECT with
// one required STRING property "query" described as
// "The user's query or context for the tool to process".
geminiutil::FunctionDeclaration ToGeminiFunctionDeclaration(const Tool& t);

inline constexpr std::string_view kQueryParamDescription =
    "The user's query or context for the tool to process";

}  // namespace tools

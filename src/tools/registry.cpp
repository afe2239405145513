// tools/registry.cpp: the tool registry and the function declarations.
#include "tools/registry.hpp"

namespace tools {

void ToolRegistry::Register(ToolPtr t) {
  // A null pointer is dropped here because the next line calls Name() through it.
  if (!t) return;
  // The move empties t only inside the assignment, after t->Name() has given the key.
  tools_[t->Name()] = std::move(t);
}

ToolPtr ToolRegistry::Get(std::string_view name) const {
  // The map is keyed by std::string without heterogeneous lookup, so the view is copied for the
  // search.
  auto it = tools_.find(std::string(name));
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<geminiutil::Tool> ToolRegistry::GeminiToolDeclarations(
    const std::vector<std::string>& toolNames) const {
  geminiutil::Tool tool;
  for (const auto& name : toolNames) {
    if (ToolPtr t = Get(name)) tool.FunctionDeclarations.push_back(ToGeminiFunctionDeclaration(*t));
  }
  // Without this check, a list of only unknown names would yield one Tool with no declarations.
  if (tool.FunctionDeclarations.empty()) return {};
  return {std::move(tool)};
}

ToolRegistry& DefaultRegistry() {
  // Never deleted, so no destructor runs at exit while other static objects or threads may still
  // use it.
  static ToolRegistry* registry = new ToolRegistry;  // lives for the process
  return *registry;
}

void RegisterTool(ToolPtr t) { DefaultRegistry().Register(std::move(t)); }

ToolPtr GetTool(std::string_view name) { return DefaultRegistry().Get(name); }

std::vector<geminiutil::Tool> GetGeminiToolDeclarations(const std::vector<std::string>& toolNames) {
  return DefaultRegistry().GeminiToolDeclarations(toolNames);
}

geminiutil::FunctionDeclaration ToGeminiFunctionDeclaration(const Tool& t) {
  geminiutil::Schema query;
  query.Type = "STRING";
  query.Description = std::string(kQueryParamDescription);
  geminiutil::Schema params;
  params.Type = "OBJECT";
  params.Properties.emplace("query", std::move(query));
  // Must match the property key above.
  params.Required = {"query"};
  return geminiutil::FunctionDeclaration{t.Name(), t.Description(), std::move(params)};
}

}  // namespace tools

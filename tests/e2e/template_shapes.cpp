// Renders template shapes for the browser test (template_shapes.test.mjs).
// Reads a JSON list of {"template": ..., "data": {"X": ..., ...}} from standard
// input and writes a JSON list of {"html": ...} or {"error": ...}, one per
// shape, in order. Each template sees a record of the data's texts.
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "web/template.hpp"
#include "web/value.hpp"

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  nlohmann::json shapes = nlohmann::json::parse(input, nullptr, false);
  if (!shapes.is_array()) {
    std::cerr << "template-shapes: want a JSON list of {template, data} on standard input\n";
    return 2;
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& shape : shapes) {
    nlohmann::json r = nlohmann::json::object();
    auto set = web::TemplateSet::Parse({{"shape.html", shape.value("template", "")}}, {});
    if (!set) {
      r["error"] = set.error().message;
      out.push_back(r);
      continue;
    }
    web::Record data;
    if (auto it = shape.find("data"); it != shape.end() && it->is_object()) {
      for (const auto& [name, text] : it->items()) {
        data.Set(name, text.is_string() ? text.get<std::string>() : text.dump());
      }
    }
    std::string html;
    auto st = set->Execute("shape.html", web::Value(std::move(data)), html);
    if (st) r["html"] = html;
    else r["error"] = st.error().message;
    out.push_back(r);
  }
  std::cout << out.dump() << "\n";
  return 0;
}

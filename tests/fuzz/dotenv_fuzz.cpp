// The dotenv reader on arbitrary file text: never crashes, and
//  - a malformed file names a line within the file ("line N: ...");
//  - every name read is a valid variable name, and no name repeats;
//  - what it read, written back with quotes, reads back identically.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "app/dotenv.hpp"

namespace {

bool ValidName(const std::string& n) {
  if (n.empty()) return false;
  const auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!start(n[0])) return false;
  for (char c : n) {
    if (!start(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

// One variable as a line the reader must take back unchanged.
std::string Line(const std::string& name, const std::string& value, bool exported) {
  std::string out = exported ? "export " + name + "=" : name + "=";
  if (value.find('\'') == std::string::npos) return out + "'" + value + "'  # kept\n";
  out += '"';
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '$') out += '\\';
    out += c;
  }
  return out + "\"\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto vars = app::ParseDotenv(text);
  if (!vars) {
    const std::string& msg = vars.error().message;
    if (!msg.starts_with("line ")) FUZZ_FAIL();
    std::size_t n = 0;
    std::size_t i = 5;
    for (; i < msg.size() && msg[i] >= '0' && msg[i] <= '9'; ++i) n = n * 10 + (msg[i] - '0');
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    if (i == 5 || n < 1 || n > lines || msg.substr(i, 2) != ": ") FUZZ_FAIL();
    return 0;
  }

  std::set<std::string> seen;
  std::string written = "# written back\n\n";
  bool exported = false;
  for (const auto& [name, value] : *vars) {
    if (!ValidName(name) || !seen.insert(name).second) FUZZ_FAIL();
    written += Line(name, value, exported);
    exported = !exported;
  }
  auto again = app::ParseDotenv(written);
  if (!again || *again != *vars) FUZZ_FAIL();
  return 0;
}

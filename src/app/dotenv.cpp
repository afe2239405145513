/*
 * Turns the text of an environment file into name and value pairs in one forward pass, then copies
 * the pairs into the process environment. ParseDotenv moves a single index through the text and
 * keeps a line counter in step with it, so an error can name the line. LoadDotenv reads and parses
 * the whole file before its first setenv, which is why a malformed file leaves the environment
 * untouched.
 */
#include "app/dotenv.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace app {
namespace {

// '\r' counts as a blank so that files with CRLF line ends parse the same; '\n' does not, because
// it ends an entry.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool IsNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.'; }

// Reads the text after the closing quote of a value: only blanks and a
// comment may follow on that line.
bool RestOfLineIsEmpty(std::string_view text, std::size_t& i) {
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i < text.size() && text[i] == '#') {
    while (i < text.size() && text[i] != '\n') ++i;
  }
  if (i < text.size() && text[i] != '\n') return false;
  // Steps over the newline without counting it; ParseDotenv adds one to its line counter
  // afterwards.
  if (i < text.size()) ++i;
  return true;
}

}  // namespace

common::Result<DotenvVars> ParseDotenv(std::string_view text) {
  DotenvVars vars;
  int line = 1;
  std::size_t i = 0;
  auto fail = [&](std::string_view what) {
    return common::InvalidArgument("line " + std::to_string(line) + ": " + std::string(what));
  };
  auto set = [&](std::string name, std::string value) {
    for (auto& [k, v] : vars) {
      if (k == name) {
        v = std::move(value);
        return;
      }
    }
    vars.emplace_back(std::move(name), std::move(value));
  };

  while (i < text.size()) {
    const int start_line = line;
    // Leading blanks, then blank lines and comments.
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size()) break;
    if (text[i] == '\n') {
      ++i;
      ++line;
      continue;
    }
    if (text[i] == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      // The newline stays unread, so the next round of the loop consumes and counts it.
      continue;
    }
    // The blank after the word is required: "export=1" defines a variable called export, while
    // "export A=1" defines A.
    if (text.substr(i).starts_with("export") && i + 6 < text.size() && IsBlank(text[i + 6])) {
      i += 6;
      while (i < text.size() && IsBlank(text[i])) ++i;
    }
    // The name.
    const std::size_t name_start = i;
    if (i >= text.size() || !IsNameStart(text[i])) return fail("expected a variable name");
    while (i < text.size() && IsNameChar(text[i])) ++i;
    std::string name(text.substr(name_start, i - name_start));
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') return fail("expected '=' after " + name);
    ++i;
    while (i < text.size() && IsBlank(text[i])) ++i;

    // The value.
    std::string value;
    if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
      const char quote = text[i++];
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == quote) {
          closed = true;
          break;
        }
        if (c == '\n') ++line;
        // Single quotes never enter this branch, so a backslash inside them is plain text.
        if (quote == '"' && c == '\\' && i < text.size()) {
          const char e = text[i++];
          switch (e) {
            case 'n': value.push_back('\n'); break;
            case 'r': value.push_back('\r'); break;
            case 't': value.push_back('\t'); break;
            case '\\': case '"': case '$': value.push_back(e); break;
            default:
              // An unknown escape keeps its backslash: "\d" stays \d. An escaped newline is
              // counted here because the check above saw only the backslash.
              value.push_back('\\');
              value.push_back(e);
              if (e == '\n') ++line;
          }
          continue;
        }
        value.push_back(c);
      }
      if (!closed) {
        // By now the counter has run to the end of the text, so it goes back to the line where the
        // entry began.
        line = start_line;
        return fail("unterminated quoted value of " + name);
      }
      if (!RestOfLineIsEmpty(text, i)) return fail("unexpected text after the value of " + name);
      ++line;
    } else {
      const std::size_t value_start = i;
      // Marks the end of the value before any comment. For "A=x y # c" it stops after the blank
      // before '#', and the trim below leaves "x y"; "A=a#b" keeps "a#b".
      std::size_t end = i;
      while (i < text.size() && text[i] != '\n') {
        // A '#' after a blank starts a comment; inside a word it is kept.
        if (text[i] == '#' && (i == value_start || IsBlank(text[i - 1]))) {
          while (i < text.size() && text[i] != '\n') ++i;
          break;
        }
        ++i;
        end = i;
      }
      std::string_view v = text.substr(value_start, end - value_start);
      while (!v.empty() && IsBlank(v.back())) v.remove_suffix(1);
      value = std::string(v);
      if (i < text.size()) {
        ++i;
        ++line;
      }
    }
    set(std::move(name), std::move(value));
  }
  return vars;
}

common::Status LoadDotenv(const std::string& path) {
  std::error_code ec;
  // The error_code form reports a failed lookup as false instead of throwing, and directories are
  // turned away here too.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return common::Unavailable("open " + path + ": not a readable file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Unavailable("open " + path + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return common::Unavailable("read " + path + ": failed");
  auto vars = ParseDotenv(text.str());
  if (!vars) return common::Wrap(path, vars.error());
  for (const auto& [name, value] : *vars) {
    ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
  }
  return common::Ok();
}

}  // namespace app

#include "web/template.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "common/utf8.hpp"
#include "web/escape.hpp"

namespace web {

// ---------------------------------------------------------------------------
// Syntax tree

namespace {

struct Pipeline;

struct Operand {
  enum class Kind { dot, field, variable, function, literal, sub };
  Kind kind = Kind::literal;
  std::string name;               // variable name ("$x") or function name
  std::vector<std::string> path;  // field path after . or $x (or after a parenthesised pipeline)
  Value literal;
  std::shared_ptr<Pipeline> sub;  // parenthesised pipeline
};

// operands[0] decides what the command is: a function that takes the rest as arguments, or a lone
// value. ParseCommands drops or rejects empty commands, so Exec reads operands[0] without a check.
struct Command {
  std::vector<Operand> operands;
};

// `.A | f 1 | g` is three commands, where each result becomes the last argument of the next. Names
// in decl keep their "$".
struct Pipeline {
  std::vector<std::string> decl;  // variables declared or assigned
  bool assign = false;            // "=" rather than ":="
  std::vector<Command> commands;
};

// std::vector may be named over a type that is still incomplete, which lets Node hold lists of
// itself by value.
struct Node;
using NodeList = std::vector<Node>;

struct Node {
  enum class Kind { text, action, if_, range, with, call, break_, continue_ };
  Kind kind = Kind::text;
  int line = 0;
  std::string text;         // text; template name for call
  Pipeline pipe;            // action, if, range, with, call
  bool has_pipe = false;    // call
  NodeList list;            // if/range/with body
  // An {{else if}} is stored here as a single nested if node.
  NodeList else_list;       // else branch
};

struct Template {
  std::string name;
  std::string file;
  NodeList root;
  bool from_block = false;  // a {{block}}'s body: a {{define}} of the name replaces it
};

}  // namespace

// Not changed once Parse has returned: Exec sees it through a const reference. The trees refer to
// functions and templates by name, so both are looked up here when a call runs.
struct TemplateSet::Impl {
  // std::less<> lets find take a string_view without building a string. The map's order is also
  // what makes Names() sorted.
  std::map<std::string, Template, std::less<>> templates;
  FuncMap funcs;
};

namespace {

// ---------------------------------------------------------------------------
// Splitting a file into text and actions

struct Item {
  bool action = false;
  std::string text;  // text, or the action's inside
  int line = 0;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string Located(const std::string& file, int line, const std::string& msg) {
  return file + ":" + std::to_string(line) + ": " + msg;
}

common::Result<std::vector<Item>> Split(const std::string& file, std::string_view src) {
  std::vector<Item> items;
  std::size_t pos = 0;
  int line = 1;
  bool trim_next = false;
  auto count_lines = [&](std::size_t from, std::size_t to) {
    line += static_cast<int>(std::count(src.begin() + from, src.begin() + to, '\n'));
  };
  while (pos <= src.size()) {
    std::size_t open = src.find("{{", pos);
    std::string text(src.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos));
    int text_line = line;
    if (trim_next) {
      std::size_t k = 0;
      while (k < text.size() && IsBlank(text[k])) ++k;
      text.erase(0, k);
    }
    if (open == std::string_view::npos) {
      if (!text.empty()) items.push_back(Item{false, text, text_line});
      break;
    }
    count_lines(pos, open);
    int action_line = line;
    std::size_t start = open + 2;
    bool trim_left = start + 1 < src.size() && src[start] == '-' && IsBlank(src[start + 1]);
    if (trim_left) {
      while (!text.empty() && IsBlank(text.back())) text.pop_back();
      start += 2;
    }
    if (!text.empty()) items.push_back(Item{false, text, text_line});
    // Find the closing braces, stepping over quoted literals and comments.
    std::size_t i = start;
    while (i < src.size() && IsBlank(src[i])) ++i;
    bool comment = src.substr(i, 2) == "/*";
    std::size_t close = std::string_view::npos;
    if (comment) {
      std::size_t end = src.find("*/", i + 2);
      if (end == std::string_view::npos) return common::InvalidArgument(Located(file, action_line, "unclosed comment"));
      i = end + 2;
      while (i < src.size() && IsBlank(src[i])) ++i;
      if (src.substr(i, 2) == "}}") close = i;
      else if (src.substr(i, 3) == "-}}") close = i + 1;
      else return common::InvalidArgument(Located(file, action_line, "comment ends before closing delimiter"));
    } else {
      while (i < src.size()) {
        char c = src[i];
        if (c == '"' || c == '`' || c == '\'') {
          std::size_t j = i + 1;
          while (j < src.size() && src[j] != c) {
            if (c != '`' && src[j] == '\\') ++j;
            if (c != '`' && j < src.size() && src[j] == '\n') break;
            ++j;
          }
          if (j >= src.size() || src[j] != c) {
            return common::InvalidArgument(Located(file, action_line, "unterminated quoted string"));
          }
          i = j + 1;
          continue;
        }
        if (c == '}' && i + 1 < src.size() && src[i + 1] == '}') {
          close = i;
          break;
        }
        ++i;
      }
      if (close == std::string_view::npos) return common::InvalidArgument(Located(file, action_line, "unclosed action"));
    }
    bool trim_right = close >= 2 && src[close - 1] == '-' && IsBlank(src[close - 2]) && close - 1 >= start;
    std::size_t inner_end = trim_right ? close - 1 : close;
    std::string inner(src.substr(start, inner_end > start ? inner_end - start : 0));
    if (!comment) items.push_back(Item{true, inner, action_line});
    count_lines(open, close + 2);
    pos = close + 2;
    trim_next = trim_right;
  }
  return items;
}

// ---------------------------------------------------------------------------
// Tokens inside an action

struct Token {
  enum class Kind { ident, keyword, field, variable, string, number, boolean, nil, lparen, rparen,
                    pipe, declare, assign, comma, dot, end };
  Kind kind = Kind::end;
  std::string text;
  std::int64_t number = 0;
  bool is_float = false;  // number: a float literal
  double fnumber = 0;
  bool spaced = false;    // a blank came right before it
};

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a number's text so far is hexadecimal ("0x1e" holds no exponent).
bool IsHexLiteral(std::string_view t) {
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  return t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
}

// A number literal: decimal, 0x hexadecimal, 0o (or a leading 0) octal, 0b
// binary, with '_' between digits; with a fraction or an exponent (or a
// hexadecimal one, 0x1p-2) a float.
common::Status ParseNumber(Token& t) {
  const std::string bad = "bad number syntax: " + t.text;
  std::string n;
  for (char c : t.text) {
    if (c != '_') n.push_back(c);
  }
  bool negative = false;
  std::string_view v = n;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || t.text.find("__") != std::string::npos || t.text.back() == '_') return common::InvalidArgument(bad);
  int base = 10;
  std::string_view digits = v;
  if (v.size() >= 2 && v[0] == '0' && std::isalpha(static_cast<unsigned char>(v[1]))) {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(v[1])));
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    if (base == 0) return common::InvalidArgument(bad);
    digits = v.substr(2);
  }
  const bool hex_float = base == 16 && digits.find_first_of("pP") != std::string_view::npos;
  const bool dec_float = base == 10 && digits.find_first_of(".eE") != std::string_view::npos;
  if (hex_float || dec_float) {
    // strtod reads both forms; it must read all of it.
    std::string text(n);
    char* end = nullptr;
    errno = 0;
    const double f = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || text.find_first_of("nNiI") != std::string::npos) {
      return common::InvalidArgument(bad);
    }
    if (errno == ERANGE && std::isinf(f)) return common::InvalidArgument("number out of range: " + t.text);
    t.is_float = true;
    t.fnumber = f;
    return {};
  }
  if (base == 10 && digits.size() > 1 && digits[0] == '0') {
    base = 8;  // 0777
    digits.remove_prefix(1);
  }
  if (digits.empty()) return common::InvalidArgument(bad);
  std::uint64_t u = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (end != digits.data() + digits.size()) return common::InvalidArgument(bad);
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || u > limit) return common::InvalidArgument("number out of range: " + t.text);
  t.number = negative ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
  return {};
}

// A character constant ('a', '\n', '\x41', '\u00e9', '\''): its code point.
common::Result<std::int64_t> CharConstant(std::string_view s, std::size_t& i) {
  std::size_t j = i + 1;
  if (j >= s.size()) return common::InvalidArgument("unterminated character constant");
  std::int64_t r = 0;
  if (s[j] == '\\') {
    if (++j >= s.size()) return common::InvalidArgument("unterminated character constant");
    const char e = s[j++];
    std::size_t hex = 0;
    switch (e) {
      case 'n': r = '\n'; break;
      case 't': r = '\t'; break;
      case 'r': r = '\r'; break;
      case 'a': r = '\a'; break;
      case 'b': r = '\b'; break;
      case 'f': r = '\f'; break;
      case 'v': r = '\v'; break;
      case '\\': r = '\\'; break;
      case '\'': r = '\''; break;
      case 'x': hex = 2; break;
      case 'u': hex = 4; break;
      case 'U': hex = 8; break;
      default: return common::InvalidArgument(std::string("unknown escape \\") + e + " in character constant");
    }
    if (hex > 0) {
      if (j + hex > s.size()) return common::InvalidArgument("bad escape in character constant");
      for (std::size_t k = j; k < j + hex; ++k) {
        if (!std::isxdigit(static_cast<unsigned char>(s[k]))) return common::InvalidArgument("bad escape in character constant");
        r = r * 16 + (IsDigit(s[k]) ? s[k] - '0' : (s[k] | 0x20) - 'a' + 10);
      }
      j += hex;
      if (r > 0x10FFFF || (e != 'x' && r >= 0xD800 && r <= 0xDFFF)) return common::InvalidArgument("bad escape in character constant");
    }
  } else {
    // One UTF-8 character.
    const unsigned char b = static_cast<unsigned char>(s[j]);
    if (b == '\'' || b == '\n') return common::InvalidArgument("empty character constant");
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (j + len > s.size()) return common::InvalidArgument("unterminated character constant");
    r = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(s[j + k]) & 0x3F);
    j += len;
  }
  if (j >= s.size() || s[j] != '\'') return common::InvalidArgument("unterminated character constant");
  i = j + 1;
  return r;
}

common::Result<std::vector<Token>> Tokenize(std::string_view s) {
  static constexpr std::string_view kKeywords[] = {"if",     "else",   "end",   "range",   "with",
                                                   "define", "template", "block", "break", "continue"};
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (IsBlank(c)) { ++i; continue; }
    Token t;
    t.spaced = i > 0 && IsBlank(s[i - 1]);
    if (c == '(') { t.kind = Token::Kind::lparen; ++i; }
    else if (c == ')') { t.kind = Token::Kind::rparen; ++i; }
    else if (c == '|') { t.kind = Token::Kind::pipe; ++i; }
    else if (c == ',') { t.kind = Token::Kind::comma; ++i; }
    else if (c == ':' && i + 1 < s.size() && s[i + 1] == '=') { t.kind = Token::Kind::declare; i += 2; }
    else if (c == '=') { t.kind = Token::Kind::assign; ++i; }
    else if (c == '"') {
      t.kind = Token::Kind::string;
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] != '\\') { t.text.push_back(s[i++]); continue; }
        if (++i >= s.size()) break;
        char e = s[i++];
        switch (e) {
          case 'n': t.text.push_back('\n'); break;
          case 't': t.text.push_back('\t'); break;
          case 'r': t.text.push_back('\r'); break;
          case '\\': t.text.push_back('\\'); break;
          case '"': t.text.push_back('"'); break;
          case '\'': t.text.push_back('\''); break;
          case 'x':
          case 'u': {
            std::size_t n = e == 'x' ? 2 : 4;
            if (i + n > s.size()) return common::InvalidArgument("bad escape in string");
            // Exactly n hex digits: stoul would throw on none and stop early on some.
            for (std::size_t k = i; k < i + n; ++k) {
              if (!std::isxdigit(static_cast<unsigned char>(s[k]))) {
                return common::InvalidArgument("bad escape in string");
              }
            }
            unsigned long r = std::stoul(std::string(s.substr(i, n)), nullptr, 16);
            i += n;
            if (e == 'x') t.text.push_back(static_cast<char>(r));
            else common::AppendUTF8(t.text, static_cast<char32_t>(r));
            break;
          }
          default: return common::InvalidArgument(std::string("unknown escape \\") + e + " in string");
        }
      }
      if (i >= s.size()) return common::InvalidArgument("unterminated quoted string");
      ++i;
    } else if (c == '`') {
      std::size_t end = s.find('`', i + 1);
      if (end == std::string_view::npos) return common::InvalidArgument("unterminated raw string");
      t.kind = Token::Kind::string;
      t.text = std::string(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '\'') {
      auto r = CharConstant(s, i);
      if (!r) return std::unexpected(r.error());
      t.kind = Token::Kind::number;
      t.number = *r;
    } else if (IsDigit(c) || ((c == '-' || c == '+') && i + 1 < s.size() && (IsDigit(s[i + 1]) || s[i + 1] == '.')) ||
               (c == '.' && i + 1 < s.size() && IsDigit(s[i + 1]))) {
      // A sign belongs to the number only after its exponent's letter.
      auto sign_ok = [&](std::size_t j) {
        const char p = s[j - 1];
        return IsHexLiteral(s.substr(i, j - i)) ? (p == 'p' || p == 'P') : (p == 'e' || p == 'E');
      };
      std::size_t j = i + 1;
      while (j < s.size() && (IsIdentChar(s[j]) || s[j] == '.' || ((s[j] == '+' || s[j] == '-') && sign_ok(j)))) ++j;
      t.kind = Token::Kind::number;
      t.text = std::string(s.substr(i, j - i));
      auto st = ParseNumber(t);
      if (!st) return std::unexpected(st.error());
      i = j;
    } else if (c == '.' || c == '$') {
      // .A.B, ., $, $x, $x.A
      std::size_t j = i;
      if (c == '$') {
        ++j;
        while (j < s.size() && IsIdentChar(s[j])) ++j;
        t.kind = Token::Kind::variable;
      } else {
        t.kind = Token::Kind::field;
      }
      while (j < s.size() && s[j] == '.') {
        std::size_t k = j + 1;
        while (k < s.size() && IsIdentChar(s[k])) ++k;
        if (k == j + 1) {
          if (t.kind == Token::Kind::field && j == i && (k >= s.size() || !IsIdentChar(s[k]))) {
            j = k;  // a lone "."
            break;
          }
          return common::InvalidArgument("bad field syntax: " + std::string(s.substr(i, k - i)));
        }
        j = k;
      }
      t.text = std::string(s.substr(i, j - i));
      if (t.text == ".") t.kind = Token::Kind::dot;
      i = j;
    } else if (IsIdentChar(c)) {
      std::size_t j = i;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
      t.text = std::string(s.substr(i, j - i));
      i = j;
      if (t.text == "true" || t.text == "false") t.kind = Token::Kind::boolean;
      else if (t.text == "nil") t.kind = Token::Kind::nil;
      else if (std::find(std::begin(kKeywords), std::end(kKeywords), t.text) != std::end(kKeywords)) t.kind = Token::Kind::keyword;
      else t.kind = Token::Kind::ident;
    } else {
      return common::InvalidArgument(std::string("unexpected character '") + c + "' in action");
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> SplitPath(std::string_view text) {
  // ".A.B" -> {A, B}; "$x.A" -> {A}
  std::vector<std::string> path;
  std::size_t i = text.find('.');
  while (i != std::string_view::npos) {
    std::size_t j = text.find('.', i + 1);
    std::string_view part = text.substr(i + 1, j == std::string_view::npos ? std::string_view::npos : j - i - 1);
    if (!part.empty()) path.emplace_back(part);
    i = j;
  }
  return path;
}

// ---------------------------------------------------------------------------
// Parser

class Parser {
 public:
  // One Parser serves one source. funcs is kept by reference and has to outlive it;
  // TemplateSet::Parse passes the map that lives in its Impl.
  Parser(std::string file, std::vector<Item> items, const FuncMap& funcs, bool and_or)
      : file_(std::move(file)), items_(std::move(items)), funcs_(funcs), builtin_and_or_(and_or) {}

  // Parses the whole file; defines go to `defines`.
  common::Status ParseFile(NodeList& root, std::vector<Template>& defines) {
    blocks_ = &defines;
    auto st = ParseList(root, /*top=*/true, &defines);
    if (!st) return std::unexpected(st.error());
    if (stop_ != Stop::eof) return Err(stop_line_, "unexpected {{" + stop_word_ + "}}");
    return {};
  }

 private:
  // ParseList succeeds in all three cases, so a caller has to look at stop_ right after it
  // returns, before another ParseList call overwrites it.
  enum class Stop { eof, end, else_ };

  std::unexpected<common::Error> Err(int line, const std::string& msg) const {
    return common::InvalidArgument(Located(file_, line, msg));
  }

  // Parses nodes until {{end}}, {{else ...}} or the end of the file; records
  // which one stopped it in stop_ (and, for else, the remaining tokens).
  common::Status ParseList(NodeList& out, bool top, std::vector<Template>* defines) {
    while (pos_ < items_.size()) {
      const Item& it = items_[pos_++];
      if (!it.action) {
        out.push_back(Node{Node::Kind::text, it.line, it.text, {}, false, {}, {}});
        continue;
      }
      auto toks = Tokenize(it.text);
      if (!toks) return Err(it.line, toks.error().message);
      std::vector<Token>& t = *toks;
      if (t.empty()) return Err(it.line, "missing value for command");
      line_ = it.line;
      if (t[0].kind == Token::Kind::keyword) {
        const std::string& kw = t[0].text;
        if (kw == "end" || kw == "else") {
          if (kw == "end" && t.size() > 1) return Err(it.line, "unexpected tokens after end");
          stop_ = kw == "end" ? Stop::end : Stop::else_;
          stop_word_ = kw;
          stop_line_ = it.line;
          else_rest_.assign(t.begin() + 1, t.end());
          return {};
        }
        if (kw == "define") {
          if (!top || defines == nullptr) return Err(it.line, "define is only allowed at the top level");
          if (t.size() != 2 || t[1].kind != Token::Kind::string) return Err(it.line, "define wants one quoted name");
          Template d{t[1].text, file_, {}};
          auto st = ParseList(d.root, false, nullptr);
          if (!st) return st;
          if (stop_ != Stop::end) return Err(it.line, "unclosed define \"" + d.name + "\"");
          defines->push_back(std::move(d));
          stop_ = Stop::eof;
          continue;
        }
        if (kw == "break" || kw == "continue") {
          if (range_depth_ == 0) return Err(it.line, "{{" + kw + "}} outside {{range}}");
          if (t.size() > 1) return Err(it.line, "unexpected tokens after " + kw);
          out.push_back(Node{kw == "break" ? Node::Kind::break_ : Node::Kind::continue_, it.line, {}, {}, false, {}, {}});
          continue;
        }
        if (kw == "block") {
          // A template defined here and executed in place; a {{define}} of
          // the same name elsewhere in the set takes its place.
          if (t.size() < 3 || t[1].kind != Token::Kind::string) return Err(it.line, "block wants a quoted name and a pipeline");
          Node n{Node::Kind::call, it.line, t[1].text, {}, true, {}, {}};
          std::vector<Token> rest(t.begin() + 2, t.end());
          auto p = ParsePipeline(rest, false);
          if (!p) return std::unexpected(p.error());
          n.pipe = std::move(*p);
          Template d{t[1].text, file_, {}, true};
          const int depth = range_depth_;
          range_depth_ = 0;  // the body is a template of its own
          auto st = ParseList(d.root, false, nullptr);
          range_depth_ = depth;
          if (!st) return st;
          if (stop_ != Stop::end) return Err(it.line, "unclosed block \"" + d.name + "\"");
          stop_ = Stop::eof;
          blocks_->push_back(std::move(d));
          out.push_back(std::move(n));
          continue;
        }
        if (kw == "template") {
          if (t.size() < 2 || t[1].kind != Token::Kind::string) return Err(it.line, "template wants a quoted name");
          Node n{Node::Kind::call, it.line, t[1].text, {}, false, {}, {}};
          if (t.size() > 2) {
            std::vector<Token> rest(t.begin() + 2, t.end());
            auto p = ParsePipeline(rest, false);
            if (!p) return std::unexpected(p.error());
            n.pipe = std::move(*p);
            n.has_pipe = true;
          }
          out.push_back(std::move(n));
          continue;
        }
        // if, range, with
        std::vector<Token> rest(t.begin() + 1, t.end());
        auto n = ParseBlock(kw, rest, it.line);
        if (!n) return std::unexpected(n.error());
        out.push_back(std::move(*n));
        continue;
      }
      auto p = ParsePipeline(t, true);
      if (!p) return std::unexpected(p.error());
      out.push_back(Node{Node::Kind::action, it.line, {}, std::move(*p), false, {}, {}});
    }
    stop_ = Stop::eof;
    return {};
  }

  common::Result<Node> ParseBlock(const std::string& kw, std::vector<Token>& rest, int line) {
    Node n;
    n.kind = kw == "if" ? Node::Kind::if_ : kw == "range" ? Node::Kind::range : Node::Kind::with;
    n.line = line;
    if (rest.empty()) return Err(line, "missing value for " + kw);
    auto p = ParsePipeline(rest, true, kw == "range");
    if (!p) return std::unexpected(p.error());
    n.pipe = std::move(*p);
    if (n.kind == Node::Kind::range) ++range_depth_;
    auto st = ParseList(n.list, false, nullptr);
    if (n.kind == Node::Kind::range) --range_depth_;  // not in the else branch
    if (!st) return std::unexpected(st.error());
    if (stop_ == Stop::eof) return Err(line, "unclosed " + kw);
    if (stop_ == Stop::else_) {
      std::vector<Token> else_rest = std::move(else_rest_);
      int else_line = stop_line_;
      if (!else_rest.empty()) {
        // {{else if ...}} / {{else with ...}}: a nested block sharing our {{end}}.
        if (else_rest[0].kind != Token::Kind::keyword ||
            (else_rest[0].text != "if" && else_rest[0].text != "with") || n.kind == Node::Kind::range) {
          return Err(else_line, "unexpected tokens after else");
        }
        std::string inner_kw = else_rest[0].text;
        std::vector<Token> inner(else_rest.begin() + 1, else_rest.end());
        auto nested = ParseBlock(inner_kw, inner, else_line);
        if (!nested) return nested;
        n.else_list.push_back(std::move(*nested));
        // The nested block consumed the shared {{end}}.
        stop_ = Stop::eof;
        return n;
      }
      st = ParseList(n.else_list, false, nullptr);
      if (!st) return std::unexpected(st.error());
      if (stop_ != Stop::end) return Err(line, stop_ == Stop::eof ? "unclosed " + kw : "more than one else in " + kw);
    }
    stop_ = Stop::eof;
    return n;
  }

  // Leading variables are read on trial. Unless := or = follows them, i is still 0 and they are
  // parsed again as operands, as in `$x | len`. A range may declare two names, other actions one;
  // with allow_decl false, as for template calls, none.
  common::Result<Pipeline> ParsePipeline(std::vector<Token>& t, bool allow_decl, bool range = false) {
    Pipeline p;
    std::size_t i = 0;
    // Declarations: $x := / $x = / $i, $e :=
    if (allow_decl && !t.empty() && t[0].kind == Token::Kind::variable) {
      std::size_t j = 0;
      std::vector<std::string> names;
      bool ok = true;
      while (j < t.size() && t[j].kind == Token::Kind::variable && t[j].text.find('.') == std::string::npos) {
        names.push_back(t[j].text);
        ++j;
        if (j < t.size() && t[j].kind == Token::Kind::comma) { ++j; continue; }
        break;
      }
      if (j < t.size() && (t[j].kind == Token::Kind::declare || t[j].kind == Token::Kind::assign)) {
        if (names.size() > (range ? 2u : 1u)) ok = false;
        if (!ok) return Err(line_, "too many declarations");
        p.decl = std::move(names);
        p.assign = t[j].kind == Token::Kind::assign;
        i = j + 1;
        for (const std::string& v : p.decl) {
          if (p.assign) {
            if (!Known(v)) return Err(line_, "undefined variable \"" + v + "\"");
          } else {
            vars_.push_back(v);
          }
        }
      }
    }
    auto cmds = ParseCommands(t, i, Token::Kind::end);
    if (!cmds) return std::unexpected(cmds.error());
    if (i != t.size()) return Err(line_, "unexpected token in pipeline");
    p.commands = std::move(*cmds);
    if (p.commands.empty()) return Err(line_, "missing value for command");
    return p;
  }

  bool Known(const std::string& var) const {
    // "$" needs no declaration, because Exec::Run binds it at the start of each template.
    return var == "$" || std::find(vars_.begin(), vars_.end(), var) != vars_.end();
  }

  common::Result<std::vector<Command>> ParseCommands(std::vector<Token>& t, std::size_t& i, Token::Kind until) {
    std::vector<Command> cmds;
    Command cmd;
    while (i < t.size() && t[i].kind != until) {
      Token& tok = t[i];
      if (tok.kind == Token::Kind::pipe) {
        if (cmd.operands.empty()) return Err(line_, "missing command before |");
        cmds.push_back(std::move(cmd));
        cmd = Command{};
        ++i;
        continue;
      }
      Operand op;
      switch (tok.kind) {
        case Token::Kind::dot: op.kind = Operand::Kind::dot; break;
        case Token::Kind::field:
          op.kind = Operand::Kind::field;
          op.path = SplitPath(tok.text);
          break;
        case Token::Kind::variable: {
          op.kind = Operand::Kind::variable;
          std::size_t dot = tok.text.find('.');
          op.name = tok.text.substr(0, dot);
          if (dot != std::string::npos) op.path = SplitPath(tok.text.substr(dot));
          if (!Known(op.name)) return Err(line_, "undefined variable \"" + op.name + "\"");
          break;
        }
        case Token::Kind::ident:
          if (!funcs_.contains(tok.text) && !(builtin_and_or_ && (tok.text == "and" || tok.text == "or"))) {
            return Err(line_, "function \"" + tok.text + "\" not defined");
          }
          op.kind = Operand::Kind::function;
          op.name = tok.text;
          break;
        case Token::Kind::string: op.literal = Value(tok.text); break;
        case Token::Kind::number:
          op.literal = tok.is_float ? Value(tok.fnumber) : Value(static_cast<long long>(tok.number));
          break;
        case Token::Kind::boolean: op.literal = Value(tok.text == "true"); break;
        case Token::Kind::nil: op.literal = Value(); break;
        case Token::Kind::lparen: {
          ++i;
          auto sub = ParseCommands(t, i, Token::Kind::rparen);
          if (!sub) return std::unexpected(sub.error());
          if (i >= t.size() || t[i].kind != Token::Kind::rparen) return Err(line_, "unclosed left paren");
          if (sub->empty()) return Err(line_, "missing value in parentheses");
          op.kind = Operand::Kind::sub;
          op.sub = std::make_shared<Pipeline>();
          op.sub->commands = std::move(*sub);
          // (index .List 0).Field: fields of the result.
          if (i + 1 < t.size() && t[i + 1].kind == Token::Kind::field && !t[i + 1].spaced) {
            op.path = SplitPath(t[++i].text);
          }
          break;
        }
        default:
          return Err(line_, "unexpected \"" + (tok.text.empty() ? std::string("token") : tok.text) + "\" in command");
      }
      cmd.operands.push_back(std::move(op));
      ++i;
    }
    if (!cmd.operands.empty()) cmds.push_back(std::move(cmd));
    else if (!cmds.empty()) return Err(line_, "missing command after |");
    // A non-function operand cannot take arguments.
    for (const Command& c : cmds) {
      if (c.operands.size() > 1 && c.operands[0].kind != Operand::Kind::function) {
        return Err(line_, "can't give arguments to a non-function");
      }
    }
    return cmds;
  }

  std::string file_;
  std::vector<Item> items_;
  const FuncMap& funcs_;
  bool builtin_and_or_;
  std::size_t pos_ = 0;
  int line_ = 0;
  Stop stop_ = Stop::eof;
  std::string stop_word_;
  int stop_line_ = 0;
  std::vector<Token> else_rest_;
  std::vector<std::string> vars_;  // declared so far in this file (scoping is checked at run time)
  std::vector<Template>* blocks_ = nullptr;  // where {{block}} bodies go
  int range_depth_ = 0;  // {{range}} bodies around the node being parsed
};

// ---------------------------------------------------------------------------
// Built-in functions

int Compare(const Value& a, const Value& b, bool& ok) {
  ok = true;
  if (a.kind() == Value::Kind::integer && b.kind() == Value::Kind::integer) {
    return a.Int() < b.Int() ? -1 : a.Int() > b.Int() ? 1 : 0;
  }
  if (a.kind() == Value::Kind::float_ && b.kind() == Value::Kind::float_) {
    return a.Float() < b.Float() ? -1 : a.Float() > b.Float() ? 1 : 0;
  }
  if (a.kind() == Value::Kind::text && b.kind() == Value::Kind::text) {
    int c = a.Text().compare(b.Text());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  ok = false;
  return 0;
}

bool Equal(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::null: return true;
    case Value::Kind::boolean: return a.Bool() == b.Bool();
    case Value::Kind::integer: return a.Int() == b.Int();
    case Value::Kind::float_: return a.Float() == b.Float();
    case Value::Kind::text: return a.Text() == b.Text();
    default: return a.JSON() == b.JSON();
  }
}

// pred turns the -1, 0 or 1 of Compare into the answer: for `le 2 2` the result is 0, and 0 <= 0
// holds. A plain function pointer is enough because the lambdas passed in capture nothing.
FuncResult Ordered(std::string_view name, Args a, bool (*pred)(int)) {
  if (auto st = CheckArgCount(name, a, 2); !st) return std::unexpected(st.error());
  bool ok = false;
  int c = Compare(a[0], a[1], ok);
  if (!ok) {
    return common::InvalidArgument("incompatible types for comparison: " + std::string(a[0].KindName()) +
                                   " and " + std::string(a[1].KindName()));
  }
  return Value(pred(c));
}

FuncMap Builtins() {
  FuncMap m;
  m["eq"] = [](Args a) -> FuncResult {
    if (a.size() < 2) return common::InvalidArgument("wrong number of args for eq: want at least 2 got " + std::to_string(a.size()));
    for (std::size_t i = 1; i < a.size(); ++i) {
      if (Equal(a[0], a[i])) return Value(true);
    }
    return Value(false);
  };
  m["ne"] = [](Args a) -> FuncResult {
    if (auto st = CheckArgCount("ne", a, 2); !st) return std::unexpected(st.error());
    return Value(!Equal(a[0], a[1]));
  };
  m["lt"] = [](Args a) { return Ordered("lt", a, [](int c) { return c < 0; }); };
  m["le"] = [](Args a) { return Ordered("le", a, [](int c) { return c <= 0; }); };
  m["gt"] = [](Args a) { return Ordered("gt", a, [](int c) { return c > 0; }); };
  m["ge"] = [](Args a) { return Ordered("ge", a, [](int c) { return c >= 0; }); };
  m["not"] = [](Args a) -> FuncResult {
    if (auto st = CheckArgCount("not", a, 1); !st) return std::unexpected(st.error());
    return Value(!a[0].Truthy());
  };
  // As fmt's Sprint: a blank between two operands where neither is a text.
  m["print"] = [](Args a) -> FuncResult {
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i > 0 && a[i - 1].kind() != Value::Kind::text && a[i].kind() != Value::Kind::text) out.push_back(' ');
      out += a[i].String();
    }
    return Value(std::move(out));
  };
  // As fmt's Sprintln: blanks between all operands, a line feed at the end.
  m["println"] = [](Args a) -> FuncResult {
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out += a[i].String();
    }
    out.push_back('\n');
    return Value(std::move(out));
  };
  // slice x 1 2 is x[1:2]: a text by bytes, or a list (which also takes a
  // third index, the capacity, checked and otherwise of no effect here).
  m["slice"] = [](Args a) -> FuncResult {
    if (a.empty()) return common::InvalidArgument("wrong number of args for slice: want at least 1 got 0");
    const Value& x = a[0];
    if (x.kind() != Value::Kind::text && x.kind() != Value::Kind::list) {
      return common::InvalidArgument("can't slice item of type " + std::string(x.KindName()));
    }
    const bool text = x.kind() == Value::Kind::text;
    const std::size_t n = text ? x.Text().size() : x.List().size();
    if (a.size() > 4) return common::InvalidArgument("too many slice indexes: " + std::to_string(a.size() - 1));
    if (text && a.size() == 4) return common::InvalidArgument("cannot 3-index slice a string");
    std::int64_t idx[3] = {0, static_cast<std::int64_t>(n), static_cast<std::int64_t>(n)};
    for (std::size_t i = 1; i < a.size(); ++i) {
      if (a[i].kind() != Value::Kind::integer) {
        return common::InvalidArgument("cannot index slice/array with type " + std::string(a[i].KindName()));
      }
      idx[i - 1] = a[i].Int();
      if (idx[i - 1] < 0 || static_cast<std::uint64_t>(idx[i - 1]) > n) {
        return common::InvalidArgument("index out of range: " + std::to_string(idx[i - 1]));
      }
    }
    if (a.size() < 4) idx[2] = static_cast<std::int64_t>(n);
    if (a.size() < 3) idx[1] = static_cast<std::int64_t>(n);
    if (idx[0] > idx[1]) {
      return common::InvalidArgument("invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]));
    }
    if (idx[1] > idx[2]) {
      return common::InvalidArgument("invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2]));
    }
    const auto from = static_cast<std::size_t>(idx[0]);
    const auto to = static_cast<std::size_t>(idx[1]);
    if (text) return Value(x.Text().substr(from, to - from));
    return Value(std::vector<Value>(x.List().begin() + static_cast<std::ptrdiff_t>(from),
                                    x.List().begin() + static_cast<std::ptrdiff_t>(to)));
  };
  m["len"] = [](Args a) -> FuncResult {
    if (auto st = CheckArgCount("len", a, 1); !st) return std::unexpected(st.error());
    switch (a[0].kind()) {
      case Value::Kind::text: return Value(static_cast<long long>(a[0].Text().size()));
      case Value::Kind::list: return Value(static_cast<long long>(a[0].List().size()));
      case Value::Kind::record: return Value(static_cast<long long>(a[0].AsRecord()->Size()));
      default: return common::InvalidArgument("len of " + std::string(a[0].KindName()));
    }
  };
  return m;
}

// ---------------------------------------------------------------------------
// Execution

constexpr int kMaxCallDepth = 100;

class Exec {
 public:
  // Both arguments are kept by reference and have to outlive the Exec. One Exec serves one
  // rendering, as ctx_ remembers the position reached in the document.
  Exec(const TemplateSet::Impl& set, std::string& out) : set_(set), out_(out) {}

  common::Status Run(const Template& t, const Value& dot, int depth) {
    // The outermost template has depth 0, so 100 nested calls run and the next one fails. Without
    // a limit, a template that calls itself without end would exhaust the C++ stack.
    if (depth > kMaxCallDepth) return Fail(t, 0, "template calls nested too deep");
    std::vector<std::pair<std::string, Value>> saved;
    // The callee starts with an empty variable stack and its own "$", so it cannot see or change
    // the caller's variables. There is no early return before the swap back, so the caller's stack
    // returns after a failure too.
    saved.swap(vars_);
    vars_.emplace_back("$", dot);
    // Restored after the call, so that later errors name the calling template and its file again.
    const Template* saved_t = current_;
    int saved_depth = depth_;
    current_ = &t;
    depth_ = depth;
    auto st = Walk(t.root, dot);
    current_ = saved_t;
    depth_ = saved_depth;
    vars_.swap(saved);
    return st;
  }

 private:
  std::unexpected<common::Error> Fail(const Template& t, int line, const std::string& msg) const {
    return common::InvalidArgument(Located(t.file, line, "executing \"" + t.name + "\": " + msg));
  }
  std::unexpected<common::Error> Fail(int line, const std::string& msg) const {
    return Fail(*current_, line, msg);
  }

  common::Status Walk(const NodeList& list, const Value& dot) {
    for (const Node& n : list) {
      auto st = Visit(n, dot);
      if (!st) return st;
      if (loop_ != Loop::go_on) return {};  // {{break}} or {{continue}}: up to the range
    }
    return {};
  }

  common::Status Scoped(const NodeList& list, const Value& dot) {
    std::size_t mark = vars_.size();
    auto st = Walk(list, dot);
    // Drops what the list declared. Outer variables changed with "=" keep their new value, because
    // their entries lie below the mark.
    vars_.resize(mark);
    return st;
  }

  common::Status Visit(const Node& n, const Value& dot) {
    switch (n.kind) {
      case Node::Kind::text:
        ctx_.Feed(n.text);
        out_ += n.text;
        return {};
      case Node::Kind::action: {
        auto v = EvalPipeline(n.pipe, dot, n.line);
        if (!v) return std::unexpected(v.error());
        if (!n.pipe.decl.empty()) return {};
        if (ctx_.TakeTagOpen() && out_.ends_with('<')) {
          // "(<{{.N}})": the "<" was text, not a tag.
          out_.pop_back();
          out_ += "&lt;";
        }
        auto s = ctx_.Escape(*v);
        if (!s) return Fail(n.line, s.error().message);
        out_ += *s;
        return {};
      }
      case Node::Kind::if_:
      case Node::Kind::with: {
        std::size_t mark = vars_.size();
        auto v = EvalPipeline(n.pipe, dot, n.line);
        if (!v) return std::unexpected(v.error());
        common::Status st;
        if (v->Truthy()) st = Walk(n.list, n.kind == Node::Kind::with ? *v : dot);
        else st = Walk(n.else_list, dot);
        vars_.resize(mark);
        return st;
      }
      case Node::Kind::range: {
        std::size_t mark = vars_.size();
        Pipeline p = n.pipe;  // evaluate without the declarations
        std::vector<std::string> decl = std::move(p.decl);
        p.decl.clear();
        auto v = EvalPipeline(p, dot, n.line);
        if (!v) return std::unexpected(v.error());
        std::vector<std::pair<Value, Value>> items;  // (key, element)
        if (v->kind() == Value::Kind::list) {
          long long i = 0;
          for (const Value& e : v->List()) items.emplace_back(Value(i++), e);
        } else if (v->kind() == Value::Kind::record) {
          for (const Record::Field& f : v->AsRecord()->Fields()) items.emplace_back(Value(f.name), *f.value);
        } else if (!v->IsNull()) {
          return Fail(n.line, "range can't iterate over " + std::string(v->KindName()));
        }
        if (items.empty()) {
          auto st = Scoped(n.else_list, dot);
          vars_.resize(mark);
          return st;
        }
        for (const auto& [key, elem] : items) {
          std::size_t inner = vars_.size();
          if (decl.size() == 1) vars_.emplace_back(decl[0], elem);
          if (decl.size() == 2) {
            vars_.emplace_back(decl[0], key);
            vars_.emplace_back(decl[1], elem);
          }
          auto st = Walk(n.list, elem);
          vars_.resize(inner);
          if (!st) {
            vars_.resize(mark);
            return st;
          }
          const Loop loop = std::exchange(loop_, Loop::go_on);
          if (loop == Loop::break_) break;
        }
        vars_.resize(mark);
        return {};
      }
      case Node::Kind::break_:
        loop_ = Loop::break_;
        return {};
      case Node::Kind::continue_:
        loop_ = Loop::continue_;
        return {};
      case Node::Kind::call: {
        auto it = set_.templates.find(n.text);
        if (it == set_.templates.end()) return Fail(n.line, "no such template \"" + n.text + "\"");
        Value arg;
        if (n.has_pipe) {
          auto v = EvalPipeline(n.pipe, dot, n.line);
          if (!v) return std::unexpected(v.error());
          arg = std::move(*v);
        }
        return Run(it->second, arg, depth_ + 1);
      }
    }
    return {};
  }

  // An empty path gives back base. A null on the way ends the walk with null, so `.A.B` is null
  // when A is null, whereas a record without the field, or a field asked of a text or number, is
  // an error.
  common::Result<Value> Lookup(const Value& base, const std::vector<std::string>& path, int line) {
    Value v = base;
    for (const std::string& name : path) {
      if (v.IsNull()) return Value();
      if (v.kind() != Value::Kind::record) {
        return Fail(line, "can't evaluate field " + name + " in type " + std::string(v.KindName()));
      }
      const Value* f = v.Field(name);
      if (f == nullptr) return Fail(line, "can't evaluate field " + name);
      // f was reached through v, so the value is copied out before v is overwritten; assigning *f
      // to v directly could destroy the source during the assignment.
      Value next = *f;
      v = std::move(next);
    }
    return v;
  }

  common::Result<Value> EvalOperand(const Operand& op, const Value& dot, int line) {
    switch (op.kind) {
      case Operand::Kind::dot: return dot;
      case Operand::Kind::field: return Lookup(dot, op.path, line);
      case Operand::Kind::variable: {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == op.name) return Lookup(it->second, op.path, line);
        }
        return Fail(line, "undefined variable \"" + op.name + "\"");
      }
      case Operand::Kind::literal: return op.literal;
      case Operand::Kind::sub: {
        auto v = EvalPipeline(*op.sub, dot, line);
        if (!v || op.path.empty()) return v;
        return Lookup(*v, op.path, line);
      }
      case Operand::Kind::function: return EvalCommand(Command{{op}}, dot, nullptr, line);
    }
    return Value();
  }

  // piped is the result of the command before, or nullptr for the first one, and it becomes the
  // last argument: `3 | lt 2` calls lt with 2 and 3 and gives true.
  common::Result<Value> EvalCommand(const Command& cmd, const Value& dot, const Value* piped, int line) {
    const Operand& first = cmd.operands[0];
    if (first.kind != Operand::Kind::function) {
      if (piped != nullptr) return Fail(line, "can't give argument to non-function");
      return EvalOperand(first, dot, line);
    }
    const std::string& name = first.name;
    std::size_t nargs = cmd.operands.size() - 1 + (piped ? 1 : 0);
    // Kept apart from ordinary functions so that operands after the deciding one are never
    // evaluated. A function registered under the same name is used instead.
    if ((name == "and" || name == "or") && !set_.funcs.contains(name)) {
      if (nargs == 0) return Fail(line, "wrong number of args for " + name + ": want at least 1 got 0");
      Value last;
      for (std::size_t i = 0; i < nargs; ++i) {
        // operands[0] is the name, so argument i is operand i + 1. Once the operands run out, the
        // remaining argument is the piped value, which was evaluated beforehand and cannot be
        // skipped.
        if (i + 1 < cmd.operands.size()) {
          auto v = EvalOperand(cmd.operands[i + 1], dot, line);
          if (!v) return v;
          last = std::move(*v);
        } else {
          last = *piped;
        }
        // and stops at the first value that is not truthy, or at the first that is. If none
        // decides, the last one is returned; the result is the value itself, not a boolean.
        if ((name == "and") != last.Truthy()) return last;
      }
      return last;
    }
    std::vector<Value> args;
    args.reserve(nargs);
    for (std::size_t i = 1; i < cmd.operands.size(); ++i) {
      auto v = EvalOperand(cmd.operands[i], dot, line);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    if (piped != nullptr) args.push_back(*piped);
    auto fn = set_.funcs.find(name);
    if (fn == set_.funcs.end()) return Fail(line, "function \"" + name + "\" not defined");
    auto r = fn->second(Args(args));
    if (!r) return Fail(line, "error calling " + name + ": " + r.error().message);
    return r;
  }

  common::Result<Value> EvalPipeline(const Pipeline& p, const Value& dot, int line) {
    Value v;
    bool have = false;
    for (const Command& c : p.commands) {
      auto r = EvalCommand(c, dot, have ? &v : nullptr, line);
      if (!r) return r;
      v = std::move(*r);
      have = true;
    }
    // Names are bound after the commands have run, so in `$x := f $x` the right-hand side still
    // reads the outer $x.
    for (const std::string& name : p.decl) {
      if (p.assign) {
        // "=" changes the innermost variable of that name where it lies, which is why the change
        // outlives the block it was made in.
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == name) {
            it->second = v;
            break;
          }
        }
      } else {
        vars_.emplace_back(name, v);
      }
    }
    return v;
  }

  const TemplateSet::Impl& set_;
  std::string& out_;
  HtmlContext ctx_;
  std::vector<std::pair<std::string, Value>> vars_;
  const Template* current_ = nullptr;
  int depth_ = 0;
  enum class Loop { go_on, break_, continue_ };
  Loop loop_ = Loop::go_on;  // set by {{break}} / {{continue}} until their range sees it
};

bool GlobMatch(std::string_view pattern, std::string_view name) {
  // Only '*' wildcards.
  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == name;
  std::string_view head = pattern.substr(0, star);
  // substr stops at the end of name, so a name shorter than head just compares unequal.
  if (name.substr(0, head.size()) != head) return false;
  std::string_view rest = pattern.substr(star + 1);
  // Tries each length for the star, from nothing to the whole rest of the name. "*.html" against
  // "a.html" fails at i = 0 and succeeds at i = 1, where ".html" remains. i may reach name.size()
  // so that "a*" matches "a".
  for (std::size_t i = head.size(); i <= name.size(); ++i) {
    if (GlobMatch(rest, name.substr(i))) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------

common::Status CheckArgCount(std::string_view name, Args args, std::size_t n) {
  if (args.size() == n) return {};
  return common::InvalidArgument("wrong number of args for " + std::string(name) + ": want " +
                                 std::to_string(n) + " got " + std::to_string(args.size()));
}

TemplateSet::TemplateSet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here because destroying the unique_ptr needs the complete Impl,
// which callers never see. A moved-from set has no Impl, so it must be assigned to again before
// Has, Names or Execute is called.
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;
TemplateSet::~TemplateSet() = default;

common::Result<TemplateSet> TemplateSet::Parse(const std::vector<Source>& sources, const FuncMap& funcs) {
  auto impl = std::make_unique<Impl>();
  impl->funcs = Builtins();
  for (const auto& [name, fn] : funcs) impl->funcs[name] = fn;
  bool builtin_and_or = !funcs.contains("and") && !funcs.contains("or");
  for (const Source& src : sources) {
    auto items = Split(src.name, src.text);
    if (!items) return std::unexpected(items.error());
    Parser parser(src.name, std::move(*items), impl->funcs, builtin_and_or);
    Template t{src.name, src.name, {}};
    std::vector<Template> defines;
    auto st = parser.ParseFile(t.root, defines);
    if (!st) return std::unexpected(st.error());
    defines.push_back(std::move(t));
    for (Template& d : defines) {
      if (auto old = impl->templates.find(d.name); old != impl->templates.end()) {
        // A {{define}} replaces a {{block}}'s body, whichever comes first.
        if (old->second.from_block && !d.from_block) {
          old->second = std::move(d);
          continue;
        }
        if (d.from_block && !old->second.from_block) continue;
        return common::InvalidArgument(src.name + ": template \"" + d.name + "\" defined twice");
      }
      std::string key = d.name;
      impl->templates.emplace(std::move(key), std::move(d));
    }
  }
  return TemplateSet(std::move(impl));
}

common::Result<TemplateSet> TemplateSet::ParseDir(const std::string& dir, std::string_view pattern,
                                                  const FuncMap& funcs) {
  DIR* d = ::opendir(dir.c_str());
  // Whatever the reason opendir failed, the caller gets the same answer as for a directory without
  // matches.
  if (d == nullptr) {
    return common::NotFound("pattern matches no files: " + dir + "/" + std::string(pattern));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !GlobMatch(pattern, name)) continue;
    struct stat sb;
    // stat follows symbolic links, so a link to a regular file counts. Entries that cannot be
    // examined are passed over, and subdirectories are not entered.
    if (::stat((dir + "/" + name).c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) names.push_back(name);
  }
  ::closedir(d);
  if (names.empty()) {
    return common::NotFound("pattern matches no files: " + dir + "/" + std::string(pattern));
  }
  // readdir gives no fixed order. Sorting makes the parse order, and with it the error reported
  // first, the same from run to run.
  std::sort(names.begin(), names.end());
  std::vector<Source> sources;
  for (const std::string& name : names) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    if (!in) return common::Fail("cannot read " + dir + "/" + name);
    std::ostringstream ss;
    // An empty file inserts nothing and sets the fail bit on ss; str() is still "", so the file
    // becomes an empty template.
    ss << in.rdbuf();
    // The bare file name is the template's name, so a call reads {{template "nav.html"}} without
    // the directory.
    sources.push_back(Source{name, ss.str()});
  }
  return Parse(sources, funcs);
}

bool TemplateSet::Has(std::string_view name) const { return impl_->templates.find(name) != impl_->templates.end(); }

std::vector<std::string> TemplateSet::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, t] : impl_->templates) out.push_back(name);
  return out;
}

// Appends to out without clearing it. If rendering fails partway, what was written up to that
// point stays in out, so a caller should use the text only when the status is good.
common::Status TemplateSet::Execute(std::string_view name, const Value& data, std::string& out) const {
  auto it = impl_->templates.find(name);
  if (it == impl_->templates.end()) {
    return common::NotFound("no such template \"" + std::string(name) + "\"");
  }
  Exec exec(*impl_, out);
  return exec.Run(it->second, data, 0);
}

}  // namespace web

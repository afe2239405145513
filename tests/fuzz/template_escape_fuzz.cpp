// Contextual escaping: the HTML position reached by arbitrary template text,
// then an arbitrary value written there. Never crashes, and the value cannot
// leave its context:
//  - text, <title>/<textarea>, <script>, <style>: no raw '<' in the output
//    (so no "</script", no "<!--");
//  - quoted attribute values: no raw '<', '"' or '\''; unquoted ones also no
//    blank, '=', '`' or '>', and never empty;
//  - JS strings: no quote, line break or U+2028/U+2029 (template literals
//    also no '$' or '{'); JS expressions: valid JSON for valid UTF-8 values;
//    regular expressions: letters, digits and \u escapes only;
//  - CSS values: only the plain characters; CSS strings: no quote, line
//    break or '<'; URLs in url(): no quote, bracket, backslash or blank;
//  - attribute names: only [A-Za-z0-9-], never empty, and never an event,
//    style or URL name;
//  - at the start of a URL attribute: no scheme but http, https, mailto,
//    tel, as the browser reads the URL;
//  - where a script's '/' may begin a regular expression or divide
//    ("either"): "(?:" letters, digits and \u escapes ")", which matches
//    literally in a regular expression and does not compile as an
//    expression;
//  - in a srcset URL no blank or ',' (the value stays one candidate's URL),
//    in its descriptors only letters, digits, - . _ ~ and %XX; in an href
//    animation's values no ';';
//  - at the start of a URL, a value made only of scheme letters is the
//    beginning of a safe scheme, so the template's ':' after it cannot make
//    javascript: of it;
//  - in srcdoc only plain words;
//  - feeding the output as template text leaves the position exactly where
//    the escaper says the value left it (the tracker decodes character
//    references and CSS escapes as the browser does), and never ends a
//    <script>, <style>, <title> or <textarea>, whatever end tag the template
//    had begun.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "fuzz_support.hpp"
#include "web/escape.hpp"
#include "web/value.hpp"

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

bool AllValidUTF8(const web::Value& v) {
  switch (v.kind()) {
    case web::Value::Kind::text: return fuzzsupport::ValidUTF8(v.Text());
    case web::Value::Kind::list:
      for (const auto& e : v.List()) if (!AllValidUTF8(e)) return false;
      return true;
    case web::Value::Kind::record:
      for (const auto& f : v.AsRecord()->Fields()) {
        if (!fuzzsupport::ValidUTF8(f.name) || !fuzzsupport::ValidUTF8(f.json_name) || !AllValidUTF8(*f.value)) {
          return false;
        }
      }
      return true;
    default: return true;
  }
}

web::Value MakeValue(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, depth > 1 ? 3 : 5)) {
    case 0: return web::Value(in.ConsumeRandomLengthString(64));
    case 1: return web::Value(static_cast<long long>(in.ConsumeIntegral<int64_t>()));
    case 2: return web::Value(in.ConsumeBool());
    case 3: return web::Value();
    case 4: {
      std::vector<web::Value> list;
      for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) list.push_back(MakeValue(in, depth + 1));
      return web::Value(std::move(list));
    }
    default: {
      web::Record r;
      for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
        std::string name = in.ConsumeRandomLengthString(8);
        r.Set(name, MakeValue(in, depth + 1), in.ConsumeBool() ? in.ConsumeRandomLengthString(8) : "");
      }
      return web::Value(std::move(r));
    }
  }
}

// What the browser hands to the attribute's language: the character
// references the escapers write (any decimal one, too), decoded in one pass.
std::string Unescape(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kRefs[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}, {"&#61;", '='},
      {"&#96;", '`'}, {"&#32;", ' '}, {"&#9;", '\t'}, {"&#10;", '\n'}, {"&#12;", '\f'}, {"&#13;", '\r'}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.substr(i, 2) == "&#" && i + 2 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 2]))) {
      std::size_t j = i + 2;
      unsigned long r = 0;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])) && r < 0x110000) r = r * 10 + (s[j++] - '0');
      if (j < s.size() && s[j] == ';' && r > 0 && r < 0x110000) {
        common::AppendUTF8(out, static_cast<char32_t>(r));
        i = j + 1;
        continue;
      }
    }
    bool done = false;
    for (const auto& [ref, c] : kRefs) {
      if (s.substr(i, ref.size()) == ref) {
        out.push_back(c);
        i += ref.size();
        done = true;
        break;
      }
    }
    if (!done) out.push_back(s[i++]);
  }
  return out;
}

// A value's first character may be written as a CSS escape ("\\74 ") so
// that it cannot finish a "</style" the template began; the rest follows.
std::string_view AfterEndTagBreak(std::string_view css) {
  if (!css.starts_with("\\")) return css;
  std::size_t k = 1;
  while (k < css.size() && std::isxdigit(static_cast<unsigned char>(css[k]))) ++k;
  if (k == 1 || k >= css.size() || css[k] != ' ') FUZZ_FAIL();
  return css.substr(k + 1);
}

bool Has(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

void CheckOutput(const std::string& where, const std::string& raw, const web::Value& v) {
  // In an attribute the inner language sees the decoded text.
  const std::string out = where.starts_with("attr-value(") ? Unescape(raw) : raw;
  const bool quoted = where.find(",double") != std::string::npos || where.find("(double") != std::string::npos ||
                      where.find(",single") != std::string::npos || where.find("(single") != std::string::npos;
  if (where == "text" || where.starts_with("rcdata(") || where.starts_with("script(") ||
      where.starts_with("style(") || where.starts_with("attr-value(")) {
    if (Has(raw, "<")) FUZZ_FAIL();
  }
  if (where.starts_with("attr-value(") || where == "before-value") {
    if (Has(raw, "\"'")) FUZZ_FAIL();
    if (!quoted && Has(raw, std::string_view(" \t\n\r\f=`>", 9))) FUZZ_FAIL();
  }
  if (where == "before-value" && raw.empty()) FUZZ_FAIL();
  if (where.ends_with("template-string)") && Has(out, "${")) FUZZ_FAIL();
  if (where.ends_with("regex)")) {
    // A backslash the template left open gets one of its own first.
    std::string_view rest = out;
    if (rest.starts_with("\\")) rest.remove_prefix(1);
    if (rest == "(?:)") rest = {};
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const char c = rest[i];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
      if (c != '\\' || i + 5 >= rest.size() || rest[i + 1] != 'u') FUZZ_FAIL();
      for (std::size_t k = i + 2; k <= i + 5; ++k) {
        if (!std::isxdigit(static_cast<unsigned char>(rest[k]))) FUZZ_FAIL();
      }
      i += 5;
    }
  }
  if (where.ends_with("url)")) {  // also dq-url, sq-url
    // One blank first may end a CSS escape the template left open.
    std::string_view url = out;
    if (url.starts_with(" ")) url.remove_prefix(1);
    url = AfterEndTagBreak(url);
    if (Has(url, std::string_view("\"'()\\ \t\n\r\f", 11))) FUZZ_FAIL();
  }
  if (where.ends_with("dq-string)") || where.ends_with("sq-string)") || where.ends_with("template-string)")) {
    if (Has(out, "\"'`\n\r") || out.find("\xE2\x80\xA8") != std::string::npos ||
        out.find("\xE2\x80\xA9") != std::string::npos) {
      FUZZ_FAIL();
    }
  }
  if ((where == "script(expr)" || where.ends_with(",expr)")) && AllValidUTF8(v)) {
    if (!nlohmann::json::accept(out)) FUZZ_FAIL();
    if (out.find("\xE2\x80\xA8") != std::string::npos) FUZZ_FAIL();
  }
  if (where == "style(normal)" || where.ends_with(",normal)")) {
    for (char c : AfterEndTagBreak(out)) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         std::string_view(" #%.,-_!+").find(c) != std::string_view::npos;
      if (!plain) FUZZ_FAIL();
    }
  }
  if (where.starts_with("style(") || where.starts_with("attr-value(css,")) {
    if (Has(out, "\"'\n<")) FUZZ_FAIL();
  }
  if (where == "in-tag" || where == "after-attr-name") {
    if (out.empty()) FUZZ_FAIL();
    for (char c : out) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) {
        FUZZ_FAIL();
      }
    }
    const std::string name = Lower(out);
    std::string_view n = name;
    if (n.starts_with("data-")) n.remove_prefix(5);
    if (n.starts_with("on") || n == "style" || n == "href" || n == "src" || n.find("url") != n.npos ||
        n.find("uri") != n.npos || n.find("src") != n.npos) {
      FUZZ_FAIL();
    }
  }
  if (where.ends_with(",either)") || where == "script(either)") {
    std::string_view rest = out;
    if (!rest.starts_with("(?:") || !rest.ends_with(")")) FUZZ_FAIL();
    rest = rest.substr(3, rest.size() - 4);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const char c = rest[i];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
      if (c != '\\' || i + 5 >= rest.size() || rest[i + 1] != 'u') FUZZ_FAIL();
      i += 5;
    }
  }
  if (where.starts_with("attr-value(url,srcset,")) {
    if (Has(out, std::string_view(" \t\n\r\f,", 6))) FUZZ_FAIL();
    if (where.ends_with(",descriptors)")) {
      for (char c : out) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~%").find(c) != std::string_view::npos)) {
          FUZZ_FAIL();
        }
      }
    }
  }
  if (where.starts_with("attr-value(url,values,") && Has(out, ";")) FUZZ_FAIL();
  if (where.starts_with("attr-value(html,")) {
    for (char c : out) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view(" .,-_").find(c) != std::string_view::npos)) {
        FUZZ_FAIL();
      }
    }
  }
  if (where.starts_with("attr-value(url,") && where.ends_with(",start)") && !out.empty()) {
    // Only scheme letters: the text after could finish the scheme.
    bool letters = std::isalpha(static_cast<unsigned char>(out[0])) != 0;
    for (char c : out) {
      letters = letters && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (letters) {
      const std::string scheme = Lower(out);
      bool safe = false;
      for (std::string_view ok : {"http", "https", "mailto", "tel"}) safe = safe || ok.starts_with(scheme);
      if (!safe) FUZZ_FAIL();
    }
  }
  if (where.starts_with("attr-value(url,") && where.ends_with(",start)")) {
    // As the URL parser reads it: leading blanks and controls stripped, tabs
    // and line breaks dropped; a scheme is a letter, then letters, digits,
    // + - ., then ':'.
    std::string u;
    for (char c : out) {
      if (u.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
      if (c == '\t' || c == '\n' || c == '\r') continue;
      u.push_back(c);
    }
    std::size_t n = 0;
    while (n < u.size() && (std::isalpha(static_cast<unsigned char>(u[n])) ||
                            (n > 0 && (std::isdigit(static_cast<unsigned char>(u[n])) || u[n] == '+' ||
                                       u[n] == '-' || u[n] == '.')))) {
      ++n;
    }
    if (n > 0 && n < u.size() && u[n] == ':') {
      const std::string scheme = Lower(u.substr(0, n));
      if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") FUZZ_FAIL();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string prefix = in.ConsumeRandomLengthString(256);
  const web::Value value = MakeValue(in, 0);

  web::HtmlContext ctx;
  ctx.Feed(prefix);
  const web::HtmlContext before = ctx;
  const std::string where = before.Describe();
  auto out = ctx.Escape(value);
  if (!out) {
    if (where != "tag-open" && where != "end-tag-open" && where != "tag-name" && where != "end-tag-name") {
      FUZZ_FAIL();  // only a tag name refuses values
    }
    return 0;
  }
  CheckOutput(where, *out, value);

  // The output read as text leaves the position where the escaper left it
  // (so it cannot have ended a raw-text element either).
  if (!out->empty()) {
    web::HtmlContext replay = before;
    replay.Feed(*out);
    if (replay.Describe() != ctx.Describe()) FUZZ_FAIL();
  }
  return 0;
}

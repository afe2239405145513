// Contextual escaping: the HTML position reached by arbitrary template text,
// then an arbitrary value written there. Never crashes, and the value cannot
// leave its context:
//  - text, <title>/<textarea>, <script>, <style>: no raw '<' in the output
//    (so no "</script", no "<!--");
//  - quoted attribute values: no raw '<', '"' or '\''; unquoted ones also no
//    blank, '=', '`' or '>';
//  - JS strings: no quote, line break or U+2028/U+2029; JS expressions:
//    valid JSON for valid UTF-8 values;
//  - CSS values: only the plain characters; CSS strings: no quote, line
//    break or '<';
//  - attribute names: only [A-Za-z0-9-] and never an event, style or URL name;
//  - at the start of a URL attribute: no scheme but http, https, mailto, tel;
//  - feeding the output as template text leaves the position where the
//    escaper says the value left it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// The template text ends in a beginning of the element's own end tag
// ("<scr" ... inside <script>); a value may then complete it, which is the
// template's doing, not the value's.
bool EndsInPartialEndTag(std::string_view prefix) {
  const std::size_t lt = prefix.rfind('<');
  if (lt == std::string_view::npos || prefix.size() - lt > 10) return false;
  const std::string tail = Lower(prefix.substr(lt));
  for (std::string_view end : {"</script", "</style", "</title", "</textarea"}) {
    if (end.substr(0, tail.size()) == tail) return true;
  }
  return false;
}

// The position, for an attribute value without the state of the language
// inside it (URL part, JS or CSS state): the tracker reads template text in
// attributes as written, while the browser reads it entity-decoded, so only
// "still inside this attribute" can be compared after a value.
std::string Coarse(const std::string& d) {
  if (d.starts_with("attr-value(") && d.find(',') != std::string::npos) return d.substr(0, d.rfind(','));
  return d;
}

// What the browser hands to the attribute's language: the character
// references the escapers write, decoded in one pass.
std::string Unescape(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kRefs[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}, {"&#61;", '='},
      {"&#96;", '`'}, {"&#32;", ' '}, {"&#9;", '\t'}, {"&#10;", '\n'}, {"&#12;", '\f'}, {"&#13;", '\r'}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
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
    for (char c : out) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         std::string_view(" #%.,-_!+").find(c) != std::string_view::npos;
      if (!plain) FUZZ_FAIL();
    }
  }
  if (where.starts_with("style(") || where.starts_with("attr-value(css,")) {
    if (Has(out, "\"'\n<")) FUZZ_FAIL();
  }
  if (where == "in-tag" || where == "after-attr-name") {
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
  if (where.starts_with("attr-value(url,") && where.ends_with(",start)")) {
    const std::size_t colon = out.find(':');
    if (colon != std::string::npos && !Has(out.substr(0, colon), "/?#")) {
      const std::string scheme = Lower(out.substr(0, colon));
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

  // The output read as text leaves the position where the escaper left it.
  if (!out->empty() && !EndsInPartialEndTag(prefix)) {
    web::HtmlContext replay = before;
    replay.Feed(*out);
    if (Coarse(replay.Describe()) != Coarse(ctx.Describe())) FUZZ_FAIL();
  }
  return 0;
}

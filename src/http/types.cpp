/*
 * Implements the header list, query lookup, form decoding and the plain-text error answer. Headers
 * live in one vector searched from the front, ignoring ASCII case, so repeated fields and their
 * order are kept. Query splits the raw text first and hands the pieces to QueryUnescape
 * afterwards.
 */
#include "http/types.hpp"

#include <algorithm>
#include <cctype>

#include "common/text.hpp"

namespace http {
namespace {

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (common::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return common::EqualFoldASCII(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (common::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Removing first leaves exactly one field of that name, which moves to the end of the list.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return common::EqualFoldASCII(f.first, name); });
}

std::string Request::Query(std::string_view key) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // Only the first '=' separates, so "a=b=c" has the value "b=c"; a key without '=' has an empty
    // value.
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding after the split keeps an encoded "%26" inside its value instead of ending the pair
    // there.
    if (QueryUnescape(k) == key) return QueryUnescape(v);
  }
  return "";
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  // A length set for the intended body would be wrong for the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && common::HexDigitValue(s[i + 1]) >= 0 && common::HexDigitValue(s[i + 2]) >= 0) {
      // Decoded bytes are not looked at again, so "%2541" becomes "%41" and not "A".
      out.push_back(static_cast<char>(common::HexDigitValue(s[i + 1]) * 16 + common::HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace http

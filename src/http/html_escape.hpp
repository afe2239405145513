// http/html_escape.hpp: escaping for the few HTML bodies the server writes
// itself (redirect notes, directory listings).
#pragma once

#include <string>
#include <string_view>

namespace http {

// <, >, &, " and ' as character references.
inline std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace http

/*
 * Turns a decoded request path into a handler call, a 301 redirect or a 404, and builds redirect
 * answers. ServeHTTP cleans the path with CleanPath and looks the result up with Match; when a
 * slash has to be added or the path was not clean, the new path goes through EscapePath into
 * Redirect, so a handler runs only for a path that was clean already. CleanPath and Redirect share
 * the element walk in CleanRooted, which drops a trailing slash that both then put back.
 */
#include "http/router.hpp"

#include <cctype>
#include <vector>

#include "common/text.hpp"

namespace http {
namespace {

// path.Clean of a rooted path: "/a//b/./c/../d" -> "/a/b/d".
std::string CleanRooted(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == ".") {
    } else if (elem == "..") {
      // A ".." at the root has nothing to remove and is ignored: "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view e : parts) {
    out.push_back('/');
    out.append(e);
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string np = CleanRooted(p);
  // CleanRooted lost the final slash, and with it the difference between "/static/" and "/static"
  // that Match depends on. The root already ends in one.
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::string EscapePath(std::string_view path) {
  // "?", "#" and "%" are not in the list, so a decoded path holding them cannot start a query or
  // fragment: "/a?b" becomes "/a%3Fb".
  static constexpr std::string_view kKeep = "-._~$&+,/:;=@";
  return common::PercentEncode(path, [](unsigned char c) {
    return common::IsASCIIAlnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string target(url);
  const bool has_scheme = target.find("://") != std::string::npos;
  if (!has_scheme && !target.starts_with("//")) {
    // A relative target is resolved against the request's directory, then
    // cleaned (keeping a trailing slash and the query).
    if (!target.starts_with('/')) {
      const std::string old = r.path.empty() ? "/" : r.path;
      // Keeps everything up to the last slash: "c" requested from "/a/b" becomes "/a/c".
      target = old.substr(0, old.rfind('/') + 1) + target;
    }
    // The query is set aside so that cleaning leaves its dots and slashes alone: "/a/../b?u=x//y"
    // becomes "/b?u=x//y".
    std::string query;
    if (const std::size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    const bool trailing = target.ends_with('/');
    target = CleanRooted(target);
    if (trailing && !target.ends_with('/')) target.push_back('/');
    target += query;
  }
  Headers& h = w.Header();
  // Read before Content-Type is set below, since afterwards the field would be there either way
  // and the body would never be written.
  const bool had_type = h.Has("Content-Type");
  // Only bytes from 0x80 up are escaped, so escapes already in the target, such as "%3F" from
  // EscapePath, are not escaped twice.
  h.Set("Location", common::PercentEncode(target, [](unsigned char c) { return c < 0x80; }));
  const bool get = r.method == "GET";
  if (!had_type && (get || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!had_type && get) {
    w.Write("<a href=\"" + common::EscapeHTML(target) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

void Router::Handle(std::string pattern, Handler handler) {
  if (pattern.ends_with('/')) {
    prefixes_[std::move(pattern)] = std::move(handler);
  } else {
    exact_[std::move(pattern)] = std::move(handler);
  }
}

// Tries the exact pattern, then the missing slash, then the longest prefix. *redirect_to is left
// untouched unless a slash is missing, so the caller must pass it in empty. The result points into
// the maps.
const Handler* Router::Match(const std::string& path, std::string* redirect_to) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  // Comes before the prefix search, or a catch-all "/" would take "/static" and the redirect to
  // "/static/" would never happen.
  if (!path.ends_with('/')) {
    if (auto it = prefixes_.find(path + "/"); it != prefixes_.end()) {
      *redirect_to = path + "/";
      return nullptr;
    }
  }
  const Handler* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [pattern, handler] : prefixes_) {
    if (path.starts_with(pattern) && pattern.size() >= best_len) {
      best = &handler;
      best_len = pattern.size();
    }
  }
  return best;
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  if (r.path == "*") {
    if (r.version >= 11) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  const std::string query = r.raw_query.empty() ? "" : "?" + r.raw_query;
  const std::string clean = CleanPath(r.path);
  std::string slash_target;
  // Looked up by the clean path before the redirect for uncleanness, so "//static" reaches
  // "/static/" in one redirect instead of two.
  const Handler* h = Match(clean, &slash_target);
  if (!slash_target.empty()) {
    Redirect(w, r, EscapePath(slash_target) + query, 301);
    return;
  }
  if (clean != r.path) {
    Redirect(w, r, EscapePath(clean) + query, 301);
    return;
  }
  // A pattern registered with an empty handler answers 404 too, instead of being called.
  if (h == nullptr || !*h) {
    Error(w, "404 page not found", 404);
    return;
  }
  (*h)(w, r);
}

Handler Router::AsHandler() const {
  // Holds only the pointer, so copies of the Handler all serve from this router's current
  // patterns.
  return [this](ResponseWriter& w, const Request& r) { ServeHTTP(w, r); };
}

}  // namespace http

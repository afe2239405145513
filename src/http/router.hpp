// http/router.hpp: the request router of the service and the redirect answer.
//
// Patterns are either exact paths ("/iframe") or prefixes ending in a slash
// ("/static/"); "/" is the prefix of every path and so the catch-all. The
// longest matching pattern wins; registration order does not matter. Every
// method reaches the handler. A path that is not clean ("//", "/./", "/../")
// is redirected 301 to its cleaned form, and "/static" is redirected 301 to
// "/static/" when only the prefix pattern exists. No pattern matching: 404
// "404 page not found".
//
// Build once, then only read: ServeHTTP may run on many threads at once.
//
//   http::Router router;
//   router.Handle("/static/", static_files);
//   router.Handle("/", root);
//   server handler: [&router](auto& w, const auto& r) { router.ServeHTTP(w, r); }
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "http/types.hpp"

namespace http {

class Router {
 public:
  // A pattern registered twice replaces the earlier handler.
  void Handle(std::string pattern, Handler handler);
  void ServeHTTP(ResponseWriter& w, const Request& r) const;
  // A Handler that serves through this router (which must outlive it).
  Handler AsHandler() const;

 private:
  // The handler for a clean path, or nullptr; sets *redirect_to when the
  // path should get its trailing slash.
  const Handler* Match(const std::string& path, std::string* redirect_to) const;

  std::map<std::string, Handler, std::less<>> exact_;
  std::map<std::string, Handler, std::less<>> prefixes_;  // patterns ending in '/'
};

// The path cleaned like a file path: "." and ".." elements resolved, repeated
// slashes merged, always beginning with "/", and a trailing slash kept.
std::string CleanPath(std::string_view path);

// A decoded path written back for a URL (Location header): bytes other than
// letters, digits and "-._~$&+,/:;=@" are percent-escaped.
std::string EscapePath(std::string_view path);

// Sets Location and the status; for GET and HEAD, and when the handler set
// no Content-Type, also a short HTML body linking to the target.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// The standard reason phrase ("Moved Permanently"), "" for unknown codes.
std::string_view StatusText(int code);

}  // namespace http

// db/origin.hpp: the pieces of the origin policy that do not need a bot: the
// origin text of a request, its request host, the always-allowed test, and
// the CORS header sets (through a setter, so this floor needs no HTTP types;
// handlers/cors.hpp applies them to http::Headers). Bot::IsOriginAllowed
// (db/bot.hpp) is the decision for one bot. Pure functions; thread-safe.
//
//   std::string origin = db::OriginText(r.Header("Origin"), r.Header("Referer"),
//                                       r.Header("X-Forwarded-Host"), r.host);
//   if (db::IsAlwaysAllowedOrigin(origin)) ...;
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace db {

// The first non-empty of the four values, exactly as found (not trimmed).
std::string OriginText(std::string_view origin, std::string_view referer,
                       std::string_view forwardedHost, std::string_view host);

// The host of the origin text read as a URL reference: nothing when the text
// has no authority (a bare host, "host:port", "null"); an error when it does
// not parse (control characters, a bare "127.0.0.1:8080", a bad port or host,
// a malformed percent-escape in the authority; escapes in the path and query
// are not judged). The host is percent-decoded, without user information,
// port or IPv6 brackets, in its original letter case.
common::Result<std::optional<std::string>> RequestHost(std::string_view originText);

// localhost, 127.0.0.1, the home domain or any subdomain of it (exact bytes).
bool IsAlwaysAllowedHost(std::string_view host);

// The origin text has a request host and it is always allowed.
bool IsAlwaysAllowedOrigin(std::string_view originText);

// Sets one response header field.
using HeaderSetter = std::function<void(std::string_view name, std::string_view value)>;

// The three CORS fields, echoing the origin text; nothing when it is empty.
// Widget page: "GET, OPTIONS"; chat endpoint: "POST, OPTIONS".
void SetWidgetCORSHeaders(std::string_view originText, const HeaderSetter& set);
void SetChatCORSHeaders(std::string_view originText, const HeaderSetter& set);

}  // namespace db

// handlers/cors.hpp: the CORS header sets of the widget page and the chat
// endpoint, applied to a response's header fields. Nothing is set when the
// origin text is empty; the origin text is echoed exactly as found.
//
//   handlers::SetChatCORSHeaders(w.Header(), origin);
#pragma once

#include <string_view>

#include "http/types.hpp"

namespace handlers {

// Access-Control-Allow-Origin <origin>, -Methods "GET, OPTIONS", -Headers "Content-Type".
void SetWidgetCORSHeaders(http::Headers& h, std::string_view originText);
// Access-Control-Allow-Origin <origin>, -Methods "POST, OPTIONS", -Headers "Content-Type".
void SetChatCORSHeaders(http::Headers& h, std::string_view originText);

// The origin text of a request: Origin, Referer, X-Forwarded-Host, Host.
std::string RequestOriginText(const http::Request& r);

}  // namespace handlers

/*
 * Connects the CORS and origin rules of the db layer to the HTTP types, writing response fields
 * through a setter callback and passing request fields in as text.
 */
#include "handlers/cors.hpp"

#include "db/origin.hpp"

namespace handlers {

namespace {
// The returned setter holds h by reference and must not outlive it.
db::HeaderSetter SetterFor(http::Headers& h) {
  return [&h](std::string_view name, std::string_view value) { h.Set(name, value); };
}
}  // namespace

void SetWidgetCORSHeaders(http::Headers& h, std::string_view originText) {
  db::SetWidgetCORSHeaders(originText, SetterFor(h));
}

void SetChatCORSHeaders(http::Headers& h, std::string_view originText) {
  db::SetChatCORSHeaders(originText, SetterFor(h));
}

// The Host header stands in only when r.host is empty.
std::string RequestOriginText(const http::Request& r) {
  return db::OriginText(r.Header("Origin"), r.Header("Referer"), r.Header("X-Forwarded-Host"),
                        r.host.empty() ? r.Header("Host") : r.host);
}

}  // namespace handlers

// handlers/conversion.hpp: POST /api/ai-chat/track-conversion, the widget's
// report of a conversion in a chat ({"chatId": "...", "conversionType":
// "phone_number_clicks"}). Validates it and counts it (db::IncrementConversion).
// No origin policy, no CORS headers. A report spends the client's turn budget
// (handlers/limits.hpp) first: over it, 429 and nothing is counted.
// Thread-safe.
//
//   router.Handle("/api/ai-chat/track-conversion", handlers::HandleConversionTrack);
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "handlers/limits.hpp"
#include "http/types.hpp"

namespace handlers {

struct ConversionTrackRequest {
  std::string chatId;
  std::string conversionType;
};

// Strict decoding: the body must be one JSON object (or null, read as an
// empty one); chatId and conversionType, when present, must be strings (null
// reads as absent); other keys are ignored.
common::Result<ConversionTrackRequest> DecodeConversionTrackRequest(std::string_view body);

// What the endpoint counts against; the default is the turn budget per client
// address that the chat endpoint spends too (null: no limit).
struct ConversionDeps {
  RateLimiter* clientLimiter = nullptr;
};

// The endpoint with explicit dependencies.
void ServeConversionTrack(const ConversionDeps& deps, http::ResponseWriter& w,
                          const http::Request& r);

// The route handler: ServeConversionTrack against ClientTurnLimiter().
void HandleConversionTrack(http::ResponseWriter& w, const http::Request& r);

}  // namespace handlers

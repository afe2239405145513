#include "handlers/conversion.hpp"

#include <nlohmann/json.hpp>

#include "db/chatlog.hpp"
#include "db/conversions.hpp"
#include "logger/logger.hpp"
#include "logger/sanitize.hpp"
#include "metrics/metrics.hpp"

namespace handlers {

namespace {

// A member that must be a string when present; null reads as absent.
common::Status readString(const nlohmann::json& obj, const char* key, std::string& out) {
  // When the key is absent or null, out keeps its value, here the empty string of a fresh request.
  // The endpoint's own empty checks then refuse it with 400.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return common::Ok();
  if (!it->is_string()) {
    return common::InvalidArgument(logger::Sprintf(
        "json: cannot unmarshal %s into field ConversionTrackRequest.%s of type string",
        it->type_name(), key));
  }
  out = it->get<std::string>();
  return common::Ok();
}

}  // namespace

common::Result<ConversionTrackRequest> DecodeConversionTrackRequest(std::string_view body) {
  // The JSON reader stops at a NUL byte; what follows it must not slip through.
  if (body.find('\0') != std::string_view::npos) {
    return common::InvalidArgument("cannot decode request: NUL byte in body");
  }
  nlohmann::json j;
  // parse throws on malformed input, including text after the first JSON value. The catch turns
  // that into an error result, so callers need no handler of their own.
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return common::InvalidArgument(e.what());
  }
  // A JSON null decodes into an empty request, which the checks then refuse.
  if (j.is_null()) return ConversionTrackRequest{};
  // Without this check, find on an array or number would return end() and the body would pass as a
  // request with no fields.
  if (!j.is_object()) {
    return common::InvalidArgument(
        logger::Sprintf("cannot decode request: expected an object, got %s", j.type_name()));
  }
  ConversionTrackRequest req;
  // The first field of the wrong type ends decoding: with numbers for both, only chatId is
  // reported.
  if (auto st = readString(j, "chatId", req.chatId); !st) return std::unexpected(st.error());
  if (auto st = readString(j, "conversionType", req.conversionType); !st) {
    return std::unexpected(st.error());
  }
  return req;
}

void ServeConversionTrack(const ConversionDeps& deps, http::ResponseWriter& w,
                          const http::Request& r) {
  // Method and path are visitor text as far as the log is concerned.
  logger::Info("📊 Conversion tracking API called: %s %s", logger::SanitizeField(r.method),
               logger::SanitizeField(r.path));

  if (r.method != "POST") {
    logger::Error("❌ Invalid method for conversion tracking: %s", logger::SanitizeField(r.method));
    http::Error(w, "Method not allowed", 405);
    return;
  }

  if (!SpendClientTurn(deps.clientLimiter, r, w)) return;

  auto req = DecodeConversionTrackRequest(r.body);
  if (!req) {
    logger::Error("❌ Error decoding conversion track request: %v", req.error());
    http::Error(w, "Invalid request body", 400);
    return;
  }
  const std::string chatID = logger::SanitizeField(req->chatId);
  const std::string type = logger::SanitizeField(req->conversionType);
  logger::Info("📊 Conversion tracking request: chatID=%s, type=%s", chatID, type);

  if (req->chatId.empty()) {
    logger::Error("❌ Missing chatId in conversion track request");
    http::Error(w, "chatId is required", 400);
    return;
  }
  if (req->chatId.size() > db::kMaxChatIDBytes) {
    logger::Error("❌ chatId longer than %d bytes in conversion track request", db::kMaxChatIDBytes);
    http::Error(w, "Invalid chatId", 400);
    return;
  }
  if (req->conversionType.empty()) {
    logger::Error("❌ Missing conversionType in conversion track request");
    http::Error(w, "conversionType is required", 400);
    return;
  }
  if (!db::IsConversionType(req->conversionType)) {
    logger::Error("Invalid conversionType: %s", type);
    http::Error(w, "Invalid conversionType", 400);
    return;
  }

  logger::Info("🔄 Calling db.IncrementConversion for chatID=%s, type=%s", chatID, type);
  if (auto st = db::IncrementConversion(req->chatId, req->conversionType); !st) {
    logger::Error("❌ Error incrementing conversion: %v", st.error());
    http::Error(w, "Error tracking conversion", 500);
    return;
  }
  metrics::ConversionTracked(req->conversionType);

  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write("{\"message\":\"Conversion tracked successfully\",\"success\":true}\n");
  logger::Info("✅ Conversion tracking completed successfully: chatID=%s, type=%s", chatID, type);
}

// The deps object is built per request but points at the process-wide limiter, so the budget
// carries over between requests.
void HandleConversionTrack(http::ResponseWriter& w, const http::Request& r) {
  ServeConversionTrack(ConversionDeps{.clientLimiter = &ClientTurnLimiter()}, w, r);
}

}  // namespace handlers

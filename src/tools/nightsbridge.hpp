// tools/nightsbridge.hpp: the call to the availability proxy in front of the
// Nightsbridge booking service.
//
// QueryNightsbridgeAvailability posts the request record as JSON to
// NightsbridgeProxyURL() + "/nb-availability.php" with the proxy key in
// force (masked in the payload log line, never logged) and
// reads the reply: a JSON object with "success", "error" and "data", or any
// other body, which counts as a plain-text success. The HTTP status is not
// looked at. Stateless; thread-safe.
//
//   auto reply = tools::QueryNightsbridgeAvailability(1234, "2026-03-01", "2026-03-04", 2);
//   if (!reply) ...;                                  // unset key, transport failure
//   if (reply->Success) use(reply->Data.value_or(""));
//   else                use(reply->ErrorString);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tools {

// Where the proxy lives unless NIGHTSBRIDGE_PROXY_URL says otherwise.
inline constexpr std::string_view kDefaultNightsbridgeProxyURL = "https://proxy.velto.chat";
inline constexpr std::string_view kNightsbridgeProxyPath = "/nb-availability.php";
// Time limit of one proxy request (connect to last byte).
inline constexpr std::chrono::seconds kNightsbridgeProxyTimeout{20};

// The request body; keys in this order: bbid, startdate, enddate, key, people.
struct NightsbridgeProxyRequest {
  std::int64_t BBID = 0;
  std::string StartDate;  // YYYY-MM-DD
  std::string EndDate;    // YYYY-MM-DD
  std::string Key;        // secret
  std::int64_t People = 1;
};

struct NightsbridgeProxyResponse {
  bool Success = false;
  std::optional<std::string> Error;  // raw JSON text of "error", when present
  std::optional<std::string> Data;   // raw JSON text of "data", or the whole non-JSON body
  std::string ErrorString;           // "error" as readable text
};

// The proxy settings, put in force at start-up by ConfigureNightsbridge.
struct NightsbridgeSettings {
  std::string proxyKey;                                        // NIGHTSBRIDGE_PROXY_KEY (a secret)
  std::string proxyURL = std::string(kDefaultNightsbridgeProxyURL);  // NIGHTSBRIDGE_PROXY_URL
};
void ConfigureNightsbridge(NightsbridgeSettings settings);
std::shared_ptr<const NightsbridgeSettings> CurrentNightsbridgeSettings();

struct NightsbridgeOptions {
  // Base address (scheme and host); empty = NightsbridgeProxyURL().
  std::string BaseURL;
  std::chrono::milliseconds Timeout = kNightsbridgeProxyTimeout;
};

// The proxy address in force, without trailing '/'.
std::string NightsbridgeProxyURL();

// Errors: "Nightsbridge proxy key not configured", and the transport's error
// ("error making request: ..."). Plain http is accepted only towards
// loopback hosts, so the key never crosses a network in the clear.
common::Result<NightsbridgeProxyResponse> QueryNightsbridgeAvailability(
    std::int64_t bbid, const std::string& startdate, const std::string& enddate,
    std::int64_t people, const NightsbridgeOptions& options = {});

// Reads a reply body as described above (never fails: a body that is not the
// reply object is a plain-text success).
NightsbridgeProxyResponse DecodeNightsbridgeReply(std::string_view body);

// The JSON body; with mask_key the key's value is written as "***".
std::string EncodeNightsbridgeRequest(const NightsbridgeProxyRequest& req, bool mask_key);

}  // namespace tools

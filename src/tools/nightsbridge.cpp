#include "tools/nightsbridge.hpp"

#include <cctype>
#include <cstdlib>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/configured.hpp"
#include "common/text.hpp"
#include "http/client.hpp"
#include "logger/logger.hpp"

namespace tools {
namespace {

// Skips one JSON value starting at s[i] (the text is known to be valid JSON).
void SkipValue(std::string_view s, std::size_t& i) {
  // A backslash advances two characters, so an escaped quote does not end the string: in "a\"b"
  // the scan stops at the last quote.
  auto skip_string = [&] {
    ++i;  // opening quote
    while (i < s.size() && s[i] != '"') i += (s[i] == '\\') ? 2 : 1;
    ++i;  // closing quote
  };
  if (s[i] == '"') {
    skip_string();
  } else if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds, which is enough because valid JSON nests them
    // properly. Strings are skipped whole, so a brace inside one, as in {"a":"}"}, does not change
    // the depth.
    int depth = 0;
    do {
      if (s[i] == '"') {
        skip_string();
        continue;
      }
      if (s[i] == '{' || s[i] == '[') ++depth;
      else if (s[i] == '}' || s[i] == ']') --depth;
      ++i;
    } while (depth > 0 && i < s.size());
  } else {
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !common::IsJSONSpace(s[i])) ++i;
  }
}

// The members of a top-level object as (key, raw value text), in order; the
// raw text is kept byte for byte as the proxy wrote it.
std::vector<std::pair<std::string, std::string_view>> RawMembers(std::string_view s) {
  // The returned values are views into s and must not outlive it. Input that does not start with
  // an object, such as null, gives an empty list; duplicate keys are all kept, in order.
  std::vector<std::pair<std::string, std::string_view>> out;
  std::size_t i = 0;
  auto ws = [&] { while (i < s.size() && common::IsJSONSpace(s[i])) ++i; };
  ws();
  if (i >= s.size() || s[i] != '{') return out;
  ++i;
  while (true) {
    ws();
    if (i >= s.size() || s[i] == '}') break;
    std::size_t k = i;
    SkipValue(s, i);
    // Keys go through the parser so that escapes are resolved before names are compared; values
    // stay raw.
    std::string key = nlohmann::json::parse(s.substr(k, i - k)).get<std::string>();
    ws();
    ++i;  // ':'
    ws();
    std::size_t v = i;
    SkipValue(s, i);
    out.emplace_back(std::move(key), s.substr(v, i - v));
    ws();
    if (i < s.size() && s[i] == ',') ++i;
  }
  return out;
}

std::string_view HostOf(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 host contains colons itself, so it is taken up to ']' before the port split:
  // "[::1]:80" gives "::1".
  if (rest.starts_with("[")) return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

bool IsLoopback(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// https anywhere; plain http only on this machine, where the key does not
// cross a network.
common::Status CheckURL(const std::string& url) {
  if (url.starts_with("https://")) return common::Ok();
  if (url.starts_with("http://")) {
    if (IsLoopback(HostOf(url))) return common::Ok();
    return common::InvalidArgument("plain http to a remote proxy would expose the key: " + url);
  }
  return common::InvalidArgument("unsupported proxy address: " + url);
}

}  // namespace

namespace {
common::Configured<NightsbridgeSettings> g_settings;
}  // namespace

void ConfigureNightsbridge(NightsbridgeSettings settings) { g_settings.Set(std::move(settings)); }

std::shared_ptr<const NightsbridgeSettings> CurrentNightsbridgeSettings() { return g_settings.Get(); }

std::string NightsbridgeProxyURL() {
  std::string url = CurrentNightsbridgeSettings()->proxyURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string EncodeNightsbridgeRequest(const NightsbridgeProxyRequest& req, bool mask_key) {
  // The ordered variant writes members in insertion order, so the order of these assignments is
  // the order on the wire.
  nlohmann::ordered_json j;
  j["bbid"] = req.BBID;
  j["startdate"] = req.StartDate;
  j["enddate"] = req.EndDate;
  j["key"] = mask_key ? std::string("***") : req.Key;
  j["people"] = req.People;
  return j.dump();  // throws on invalid UTF-8; the caller reports it
}

namespace {

// `plain` tells whether the body was not the reply record.
NightsbridgeProxyResponse DecodeReply(std::string_view body, bool& plain) {
  // Prepared up front as the fallback for each early return; plain stays true until the record has
  // been decoded completely.
  NightsbridgeProxyResponse as_text;
  as_text.Success = true;
  as_text.Data = std::string(body);
  plain = true;

  auto j = nlohmann::json::parse(body, nullptr, false);
  // Valid JSON that is an array, number or string also counts as plain text. A bare null is
  // accepted as a record with no members, leaving the defaults.
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return as_text;

  NightsbridgeProxyResponse r;
  // Names match regardless of ASCII case and a later duplicate overwrites an earlier one. A null
  // success keeps the value so far, while something like "success":"yes" turns the whole body into
  // plain text.
  for (auto& [key, raw] : RawMembers(body)) {
    if (common::EqualFoldASCII(key, "success")) {
      auto v = nlohmann::json::parse(raw);
      if (v.is_boolean()) r.Success = v.get<bool>();
      else if (!v.is_null()) return as_text;  // not the reply record
    } else if (common::EqualFoldASCII(key, "error")) {
      r.Error = std::string(raw);
    } else if (common::EqualFoldASCII(key, "data")) {
      r.Data = std::string(raw);
    }
  }
  // Runs after the loop, so only the last error member counts. A string is unescaped, an object
  // yields its non-empty message, and other values such as {"code":5} are kept as raw JSON. For
  // null the raw text remains in Error while ErrorString is empty, so a set Error alone does not
  // mean failure.
  if (r.Error) {
    auto e = nlohmann::json::parse(*r.Error);
    if (e.is_string()) {
      r.ErrorString = e.get<std::string>();
    } else if (e.is_null()) {
      r.ErrorString.clear();
    } else if (e.is_object() && e.contains("message") && e["message"].is_string() &&
               !e["message"].get<std::string>().empty()) {
      r.ErrorString = e["message"].get<std::string>();
    } else {
      r.ErrorString = *r.Error;
    }
  }
  plain = false;
  return r;
}

}  // namespace

NightsbridgeProxyResponse DecodeNightsbridgeReply(std::string_view body) {
  bool plain = false;
  return DecodeReply(body, plain);
}

common::Result<NightsbridgeProxyResponse> QueryNightsbridgeAvailability(
    std::int64_t bbid, const std::string& startdate, const std::string& enddate,
    std::int64_t people, const NightsbridgeOptions& options) {
  const std::string key = CurrentNightsbridgeSettings()->proxyKey;
  if (key.empty()) {
    logger::Error("[Nightsbridge] NIGHTSBRIDGE_PROXY_KEY not set in environment");
    return common::Fail("Nightsbridge proxy key not configured", common::Code::invalid_argument);
  }

  NightsbridgeProxyRequest req{bbid, startdate, enddate, key, people};
  std::string body, masked;
  try {
    body = EncodeNightsbridgeRequest(req, false);
    masked = EncodeNightsbridgeRequest(req, true);
  } catch (const nlohmann::json::exception& e) {
    common::Error err{common::Code::invalid_argument, e.what()};
    logger::Error("[Nightsbridge] Error marshaling request: %v", err);
    return std::unexpected(err);
  }
  logger::Debug("[Nightsbridge] Proxy request payload: %s", masked);

  const std::string base = options.BaseURL.empty() ? NightsbridgeProxyURL() : options.BaseURL;
  const std::string url = base + std::string(kNightsbridgeProxyPath);
  if (auto ok = CheckURL(url); !ok) {
    logger::Error("[Nightsbridge] Error creating request: %v", ok.error());
    return std::unexpected(ok.error());
  }

  http::ClientRequest hreq{.method = "POST", .url = url, .body = body, .timeout = options.Timeout};
  hreq.peer = metrics::Peer::availability;
  hreq.headers.push_back({"Content-Type", "application/json"});
  auto res = http::Do(hreq);
  if (!res) {
    logger::Error("[Nightsbridge] Error making request: %v", res.error());
    return common::Wrap("error making request", res.error());
  }

  logger::Debug("[Nightsbridge] Proxy response: %s", res->body);
  bool plain = false;
  NightsbridgeProxyResponse reply = DecodeReply(res->body, plain);
  if (plain) logger::Debug("[Nightsbridge] Response is not JSON, treating as plain text summary");
  return reply;
}

}  // namespace tools

// geminiutil/gemini_client.cpp: Gemini REST calls over http::Do, the shared
// client and the settings it reads.
#include "geminiutil/gemini_client.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/env.hpp"
#include "common/text.hpp"
#include "http/client.hpp"
#include "http/router.hpp"

namespace geminiutil {

using nlohmann::json;

namespace {

// Keeps a model id a single path segment (it comes from a setting).
std::string EscapeModel(std::string_view model) {
  return common::PercentEncode(model, [](unsigned char c) {
    return common::IsASCIIAlnum(c) || c == '-' || c == '_' || c == '.' || c == '/';
  });
}

std::string_view ReasonPhrase(long status) {
  // The statuses the API is known to answer with; the server's table has the words.
  static constexpr long kNamed[] = {400, 401, 403, 404, 408, 413, 429, 500, 502, 503, 504};
  if (status == 402) return "Payment Required";
  if (status == 499) return "Client Closed Request";  // Google's own, not an HTTP status
  const bool named = std::find(std::begin(kNamed), std::end(kNamed), status) != std::end(kNamed);
  return named ? http::StatusText(static_cast<int>(status)) : std::string_view();
}

common::Code CodeForStatus(long status) {
  if (status == 429 || status >= 500) return common::Code::unavailable;
  if (status == 404) return common::Code::not_found;
  if (status >= 400) return common::Code::invalid_argument;
  return common::Code::internal;
}

// A value as Go's %v prints a decoded JSON value (maps with sorted keys).
std::string GoValue(const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      std::string s = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // nlohmann keeps keys sorted
        if (!first) s += ' ';
        first = false;
        s += it.key() + ":" + GoValue(it.value());
      }
      return s + "]";
    }
    case json::value_t::array: {
      std::string s = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) s += ' ';
        s += GoValue(v[i]);
      }
      return s + "]";
    }
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::null:
      return "<nil>";
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (std::trunc(d) == d && std::fabs(d) < 1e21) return std::to_string(static_cast<long long>(d));
      return v.dump();
    }
    default:
      return v.dump();
  }
}

std::string ErrorText(long code, std::string_view message, std::string_view status, const json& details) {
  std::string d = details.is_array() ? GoValue(details) : "[]";
  return "Error " + std::to_string(code) + ", Message: " + std::string(message) +
         ", Status: " + std::string(status) + ", Details: " + d;
}

// The error object of a body: {"error":{...}} or [{"error":{...}}].
const json* ErrorMember(const json& j) {
  const json* obj = &j;
  if (j.is_array() && !j.empty()) obj = &j.front();
  if (!obj->is_object()) return nullptr;
  auto it = obj->find("error");
  if (it == obj->end() || !it->is_object()) return nullptr;
  return &*it;
}

std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g s", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

std::vector<std::pair<std::string, std::string>> Headers(const std::string& key) {
  return {{"Content-Type", "application/json"}, {"x-goog-api-key", key}};
}

// Maps a failed http::Do to the client's error text; `answered`: the
// response's status line had arrived.
common::Error TransportError(const common::Error& err, bool answered, std::chrono::milliseconds stall) {
  std::string step = answered ? "error reading response: " : "error sending request: ";
  if (err.code == common::Code::deadline_exceeded && stall.count() > 0) {
    return common::Error{common::Code::deadline_exceeded, step + "no data from Gemini for " + Seconds(stall)};
  }
  common::Code code = err.code == common::Code::internal ? common::Code::unavailable : err.code;
  return common::Error{code, step + err.message};
}

// Bodies kept for error texts are capped; a long stream keeps only its head.
constexpr std::size_t kMaxKeptBody = 1 << 20;

}  // namespace

// ---------------------------------------------------------------------------

common::Error APIErrorFromBody(long status, std::string_view body, std::string_view reason) {
  json j = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) {
    if (const json* e = ErrorMember(j)) {
      long code = status;
      if (auto it = e->find("code"); it != e->end() && it->is_number()) code = it->get<long>();
      std::string message, st;
      if (auto it = e->find("message"); it != e->end() && it->is_string()) message = it->get<std::string>();
      if (auto it = e->find("status"); it != e->end() && it->is_string()) st = it->get<std::string>();
      json details = json::array();
      if (auto it = e->find("details"); it != e->end() && it->is_array()) details = *it;
      return common::Error{CodeForStatus(code), ErrorText(code, message, st, details)};
    }
  }
  std::string st = std::to_string(status);
  std::string_view phrase = reason.empty() ? ReasonPhrase(status) : reason;
  if (!phrase.empty()) st += " " + std::string(phrase);
  return common::Error{CodeForStatus(status), ErrorText(status, body, st, json::array())};
}

bool IsRetryable(const common::Error& err) {
  const std::string& m = err.message;
  return m.find("500") != std::string::npos || m.find("503") != std::string::npos ||
         m.find("INTERNAL") != std::string::npos;
}

std::string MaskSecret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  auto replace_all = [&](const std::string& needle) {
    if (needle.empty()) return;
    for (std::size_t pos = out.find(needle); pos != std::string::npos; pos = out.find(needle, pos + 3)) {
      out.replace(pos, needle.size(), "***");
    }
  };
  replace_all(std::string(secret));
  std::string encoded;
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char c : secret) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 15]);
    }
  }
  if (encoded != secret) replace_all(encoded);
  return out;
}

std::string GetGeminiModel() {
  std::string m = common::Getenv("GEMINI_MODEL");
  return m.empty() ? std::string(kDefaultModel) : m;
}

std::string GeminiBaseURL() {
  std::string b = common::Getenv("GOOGLE_GEMINI_BASE_URL");
  if (b.empty()) b = std::string(kDefaultBaseURL);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

std::chrono::milliseconds GeminiStallTimeout() {
  std::string v = common::Getenv("GEMINI_STALL_TIMEOUT_SECONDS");
  if (!v.empty()) {
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (end && *end == '\0' && n > 0) return std::chrono::seconds(n);
  }
  return kDefaultStallTimeout;
}

// ---------------------------------------------------------------------------

Client::Client(ClientOptions options) : options_(std::move(options)) {
  while (!options_.BaseURL.empty() && options_.BaseURL.back() == '/') options_.BaseURL.pop_back();
}

std::string Client::URL(const std::string& model, std::string_view method) const {
  std::string base = options_.BaseURL.empty() ? GeminiBaseURL() : options_.BaseURL;
  std::string m = EscapeModel(model);
  if (!m.starts_with("models/")) m = "models/" + m;
  return base + "/" + std::string(kAPIVersion) + "/" + m + ":" + std::string(method);
}

common::Result<GenerateContentResponse> Client::GenerateContent(
    const std::string& model, const std::vector<Content>& contents,
    const GenerateContentConfig& config) const {
  http::ClientRequest req;
  req.peer = metrics::Peer::gemini;
  req.method = "POST";
  req.url = URL(model, "generateContent");
  req.headers = Headers(options_.APIKey);
  req.body = BuildRequestJSON(contents, config).dump(-1, ' ', false, json::error_handler_t::replace);
  req.stall_timeout = options_.StallTimeout;
  long status = 0;
  req.on_status = [&](long s) {
    status = s;
    return true;
  };

  auto res = http::Do(req);
  if (!res) return std::unexpected(TransportError(res.error(), status != 0, options_.StallTimeout));
  if (res->status < 200 || res->status > 299) {
    return std::unexpected(APIErrorFromBody(res->status, res->body));
  }
  auto decoded = DecodeResponse(res->body);
  if (!decoded) return common::Wrap("error decoding response", decoded.error());
  return decoded;
}

common::Status Client::GenerateContentStream(const std::string& model,
                                             const std::vector<Content>& contents,
                                             const GenerateContentConfig& config,
                                             const ChunkFn& onChunk) const {
  SSEReader sse;
  long status = 0;        // known before the first body byte
  std::string errorBody;  // the body of a non-2xx answer (its head)
  bool stopped = false;                  // onChunk asked to stop
  std::optional<common::Error> failure;  // what ended a 2xx stream early
  auto ok = [&] { return status >= 200 && status <= 299; };

  // Inside a 2xx stream an event without "data:" is the API's bare error
  // object (or junk a proxy put there); either way the stream is over.
  auto take = [&](std::vector<SSEReader::Event> events) -> bool {
    for (auto& ev : events) {
      if (!ev.data) {
        json j = json::parse(ev.payload, nullptr, false);
        if (!j.is_discarded() && ErrorMember(j)) {
          failure = APIErrorFromBody(0, ev.payload);
        } else {
          failure = common::Error{common::Code::internal,
                                  "error decoding stream chunk: invalid stream chunk: " + ev.payload};
        }
        return false;
      }
      auto chunk = DecodeResponse(ev.payload);
      if (!chunk) {
        json j = json::parse(ev.payload, nullptr, false);  // an error object may come behind "data:" too
        if (!j.is_discarded() && ErrorMember(j)) {
          failure = APIErrorFromBody(0, ev.payload);
        } else {
          failure = common::Error{common::Code::internal, "error decoding stream chunk: " +
                                                              chunk.error().message + "; data: " + ev.payload};
        }
        return false;
      }
      if (!onChunk(*chunk)) {
        stopped = true;
        return false;
      }
    }
    return true;
  };

  http::ClientRequest req;
  req.peer = metrics::Peer::gemini;
  req.method = "POST";
  req.url = URL(model, "streamGenerateContent") + "?alt=sse";
  req.headers = Headers(options_.APIKey);
  req.body = BuildRequestJSON(contents, config).dump(-1, ' ', false, json::error_handler_t::replace);
  req.stall_timeout = options_.StallTimeout;
  req.on_status = [&](long s) {
    status = s;
    return true;
  };
  req.on_data = [&](std::string_view bytes) {
    if (!ok()) {
      if (errorBody.size() < kMaxKeptBody) errorBody.append(bytes.substr(0, kMaxKeptBody - errorBody.size()));
      return true;
    }
    return take(sse.Feed(bytes));
  };

  auto res = http::Do(req);
  if (stopped) return common::Ok();
  if (failure) return std::unexpected(*failure);
  // An error answer cut short still says what the API answered.
  if (status != 0 && !ok()) return std::unexpected(APIErrorFromBody(status, errorBody));
  if (!res) return std::unexpected(TransportError(res.error(), status != 0, options_.StallTimeout));
  if (!take(sse.Finish())) {
    if (stopped) return common::Ok();
    return std::unexpected(*failure);
  }
  return common::Ok();
}

// ---------------------------------------------------------------------------

namespace {
std::mutex g_client_mu;
std::optional<common::Result<ClientPtr>> g_client;  // guarded by g_client_mu
}  // namespace

common::Result<ClientPtr> GetGeminiClient() {
  std::lock_guard<std::mutex> lock(g_client_mu);
  if (!g_client) {
    std::string key = common::Getenv("GOOGLE_API_KEY");
    if (key.empty()) {
      g_client = common::Result<ClientPtr>(
          common::Fail("GOOGLE_API_KEY environment variable is not set", common::Code::invalid_argument));
    } else {
      ClientOptions opt;
      opt.APIKey = std::move(key);
      opt.StallTimeout = GeminiStallTimeout();
      g_client = common::Result<ClientPtr>(std::make_shared<const Client>(std::move(opt)));
    }
  }
  return *g_client;
}

void ResetGeminiClientForTest() {
  std::lock_guard<std::mutex> lock(g_client_mu);
  g_client.reset();
}

}  // namespace geminiutil

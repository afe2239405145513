// geminiutil/gemini_client.cpp: Gemini REST calls over http::Do, the shared
// client and the settings it reads, and the direct streaming request.
#include "geminiutil/gemini_client.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/configured.hpp"
#include "common/text.hpp"
#include "http/client.hpp"
#include "http/router.hpp"

namespace geminiutil {

using nlohmann::json;

namespace {

// Keeps a model id a single path segment (it comes from a setting).
std::string EscapeModel(std::string_view model) {
  // The slash passes through because URL tests the escaped id for a leading "models/"; if it were
  // encoded, an id already written as models/x would get the prefix twice.
  return common::PercentEncode(model, [](unsigned char c) {
    return common::IsASCIIAlnum(c) || c == '-' || c == '_' || c == '.' || c == '/';
  });
}

// An empty result means no phrase is known; APIErrorFromBody then writes the bare number as the
// status text.
std::string_view ReasonPhrase(long status) {
  // The statuses the API is known to answer with; the server's table has the words.
  static constexpr long kNamed[] = {400, 401, 403, 404, 408, 413, 429, 500, 502, 503, 504};
  if (status == 402) return "Payment Required";
  if (status == 499) return "Client Closed Request";  // Google's own, not an HTTP status
  const bool named = std::find(std::begin(kNamed), std::end(kNamed), status) != std::end(kNamed);
  return named ? http::StatusText(static_cast<int>(status)) : std::string_view();
}

common::Code CodeForStatus(long status) {
  // This test has to come before the general 4xx test, or 429 would be classed as
  // invalid_argument.
  if (status == 429 || status >= 500) return common::Code::unavailable;
  if (status == 404) return common::Code::not_found;
  if (status >= 400) return common::Code::invalid_argument;
  // Values below 400 end here, among them the 0 passed for an error object inside a stream when
  // that object has no numeric code.
  return common::Code::internal;
}

// A value as Go's %v prints a decoded JSON value (maps with sorted keys).
std::string GoValue(const json& v) {
  // Nested values recurse, so {"b":[1,true],"a":null} becomes map[a:<nil> b:[1 true]]. Strings are
  // printed without quotes at every depth.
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
  // Details that are not a list print the same as an empty list.
  std::string d = details.is_array() ? GoValue(details) : "[]";
  return "Error " + std::to_string(code) + ", Message: " + std::string(message) +
         ", Status: " + std::string(status) + ", Details: " + d;
}

// The error object of a body: {"error":{...}} or [{"error":{...}}].
const json* ErrorMember(const json& j) {
  // The result points into j, so the parsed document must outlive every use of it. An empty array
  // stays selected here and then fails the object test below.
  const json* obj = &j;
  if (j.is_array() && !j.empty()) obj = &j.front();
  if (!obj->is_object()) return nullptr;
  auto it = obj->find("error");
  if (it == obj->end() || !it->is_object()) return nullptr;
  return &*it;
}

std::string Seconds(std::chrono::milliseconds d) {
  // Whole seconds print without a fraction, so 300000 ms gives "300 s"; other values keep three
  // significant digits, so 1500 ms gives "1.5 s".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g s", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

std::vector<std::pair<std::string, std::string>> Headers(const std::string& key) {
  return {{"Content-Type", "application/json"}, {"x-goog-api-key", key}};
}

// http::Do's text for its stall guard (its overall limit has libcurl's own).
bool IsStall(const common::Error& err) {
  return err.code == common::Code::deadline_exceeded && err.message.starts_with("no data received for ");
}

// Maps a failed http::Do to the client's error text; `answered`: the
// response's status line had arrived.
common::Error TransportError(const common::Error& err, bool answered, const ClientOptions& options) {
  std::string step = answered ? "error reading response: " : "error sending request: ";
  if (err.code == common::Code::deadline_exceeded) {
    if (IsStall(err) && options.StallTimeout.count() > 0) {
      return common::Error{common::Code::deadline_exceeded,
                           step + "no data from Gemini for " + Seconds(options.StallTimeout)};
    }
    if (options.MaxCallTime.count() > 0) {
      return common::Error{common::Code::deadline_exceeded,
                           step + "Gemini call longer than " + Seconds(options.MaxCallTime)};
    }
  }
  common::Code code = err.code == common::Code::internal ? common::Code::unavailable : err.code;
  return common::Error{code, step + err.message};
}

// Bodies kept for error texts are capped; a long stream keeps only its head.
constexpr std::size_t kMaxKeptBody = 1 << 20;

}  // namespace

// ---------------------------------------------------------------------------

common::Error APIErrorFromBody(long status, std::string_view body, std::string_view reason) {
  // Parsing without exceptions lets a plain text or HTML body fall through to the fallback at the
  // end instead of throwing.
  json j = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) {
    if (const json* e = ErrorMember(j)) {
      // A numeric code in the error object wins over the HTTP status. A stream error passed with
      // status 0 and {"error":{"code":503}} therefore comes out as 503, unavailable and retryable.
      long code = status;
      if (auto it = e->find("code"); it != e->end() && it->is_number()) code = it->get<long>();
      // Each member is type-checked before it is read; a missing or mistyped one keeps its empty
      // default, so a partly malformed error object still gives an error text.
      std::string message, st;
      if (auto it = e->find("message"); it != e->end() && it->is_string()) message = it->get<std::string>();
      if (auto it = e->find("status"); it != e->end() && it->is_string()) st = it->get<std::string>();
      json details = json::array();
      if (auto it = e->find("details"); it != e->end() && it->is_array()) details = *it;
      return common::Error{CodeForStatus(code), ErrorText(code, message, st, details), code};
    }
  }
  // The body is not an error object, so it becomes the message as it stands. Status 499 with no
  // reason passed gives "499 Client Closed Request" as the status text.
  std::string st = std::to_string(status);
  std::string_view phrase = reason.empty() ? ReasonPhrase(status) : reason;
  if (!phrase.empty()) st += " " + std::string(phrase);
  return common::Error{CodeForStatus(status), ErrorText(status, body, st, json::array()), status};
}

// Narrower than the unavailable code: 429 and 502 map to unavailable in CodeForStatus but are not
// retryable here.
bool RetryableStatus(long status) { return status == 500 || status == 503; }

bool IsRetryable(const common::Error& err) { return RetryableStatus(err.http_status); }

std::string MaskSecret(std::string_view text, std::string_view secret) {
  std::string out(text);
  // An empty secret would match at every position, so the text is returned unchanged.
  if (secret.empty()) return out;
  auto replace_all = [&](const std::string& needle) {
    if (needle.empty()) return;
    // The search resumes after the three stars just written, so the mask is not scanned again and
    // the loop ends even for a secret made of stars.
    for (std::size_t pos = out.find(needle); pos != std::string::npos; pos = out.find(needle, pos + 3)) {
      out.replace(pos, needle.size(), "***");
    }
  };
  replace_all(std::string(secret));
  std::string encoded;
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char c : secret) {
    // Characters outside this set become % and two upper-case hex digits, so the secret a+b is
    // also looked for as a%2Bb.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 15]);
    }
  }
  // When encoding changed nothing, the first pass has already covered this form.
  if (encoded != secret) replace_all(encoded);
  return out;
}

namespace {
common::Configured<Settings> g_settings;
}  // namespace

void Configure(Settings settings) { g_settings.Set(std::move(settings)); }

std::shared_ptr<const Settings> CurrentSettings() { return g_settings.Get(); }

std::string GetGeminiModel() { return CurrentSettings()->model; }

std::string GeminiBaseURL() {
  std::string b = CurrentSettings()->baseURL;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

std::chrono::milliseconds GeminiStallTimeout() { return CurrentSettings()->stallTimeout; }

std::chrono::milliseconds GeminiMaxAnswerTime() { return CurrentSettings()->maxAnswerTime; }

// ---------------------------------------------------------------------------

Client::Client(ClientOptions options) : options_(std::move(options)) {
  while (!options_.BaseURL.empty() && options_.BaseURL.back() == '/') options_.BaseURL.pop_back();
}

std::string Client::URL(const std::string& model, std::string_view method) const {
  // With no base URL in the options the setting is read again here, so a long-lived client follows
  // a changed environment.
  std::string base = options_.BaseURL.empty() ? GeminiBaseURL() : options_.BaseURL;
  std::string m = EscapeModel(model);
  // Both forms of the id are accepted: x and models/x each end in /v1beta/models/x followed by a
  // colon and the method.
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
  req.timeout = options_.MaxCallTime;
  long status = 0;
  req.on_status = [&](long s) {
    status = s;
    return true;
  };

  auto res = http::Do(req);
  if (!res) return std::unexpected(TransportError(res.error(), status != 0, options_));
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
                                             const ChunkFn& onChunk, const SkipFn& onSkipped) const {
  SSEReader sse;
  long status = 0;        // known before the first body byte
  std::string errorBody;  // the body of a non-2xx answer (its head)
  bool stopped = false;                  // onChunk asked to stop
  std::optional<common::Error> failure;  // what ended a 2xx stream early
  auto ok = [&] { return status >= 200 && status <= 299; };

  // Inside a 2xx stream an error object (bare, as the API sends it, or
  // behind "data:") ends the stream with that error. Anything else that does
  // not decode (junk a proxy put there, a chunk cut or garbled on the way) is
  // skipped: the parts after it still belong to the answer.
  auto skip = [&](std::string why) {
    if (onSkipped) onSkipped(common::Error{common::Code::internal, std::move(why)});
  };
  auto take = [&](std::vector<SSEReader::Event> events) -> bool {
    for (auto& ev : events) {
      if (!ev.data) {
        json j = json::parse(ev.payload, nullptr, false);
        if (!j.is_discarded() && ErrorMember(j)) {
          failure = APIErrorFromBody(0, ev.payload);
          return false;
        }
        skip("error decoding stream chunk: invalid stream chunk: " + ev.payload);
        continue;
      }
      auto chunk = DecodeResponse(ev.payload);
      if (!chunk) {
        json j = json::parse(ev.payload, nullptr, false);
        if (!j.is_discarded() && ErrorMember(j)) {
          failure = APIErrorFromBody(0, ev.payload);
          return false;
        }
        skip("error decoding stream chunk: " + chunk.error().message + "; data: " + ev.payload);
        continue;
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
  req.timeout = options_.MaxCallTime;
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
  if (!res) return std::unexpected(TransportError(res.error(), status != 0, options_));
  if (!take(sse.Finish())) {
    if (stopped) return common::Ok();
    return std::unexpected(*failure);
  }
  return common::Ok();
}

// ---------------------------------------------------------------------------

namespace {
// Held through the whole build in GetGeminiClient, so two first callers cannot create two clients.
std::mutex g_client_mu;
// The outer optional tells whether a build was tried; the inner result holds the client or the
// remembered error.
std::optional<common::Result<ClientPtr>> g_client;  // guarded by g_client_mu
}  // namespace

common::Result<ClientPtr> GetGeminiClient() {
  std::lock_guard<std::mutex> lock(g_client_mu);
  if (!g_client) {
    std::string key = CurrentSettings()->apiKey;
    if (key.empty()) {
      g_client = common::Result<ClientPtr>(
          common::Fail("GOOGLE_API_KEY environment variable is not set", common::Code::invalid_argument));
    } else {
      ClientOptions opt;
      opt.APIKey = std::move(key);
      opt.StallTimeout = GeminiStallTimeout();
      opt.MaxCallTime = GeminiMaxAnswerTime();
      g_client = common::Result<ClientPtr>(std::make_shared<const Client>(std::move(opt)));
    }
  }
  return *g_client;
}

void ResetGeminiClientForTest() {
  std::lock_guard<std::mutex> lock(g_client_mu);
  // Holders of a ClientPtr keep the old client alive; only later lookups see the new one.
  g_client.reset();
}

// ---------------------------------------------------------------------------
// The direct streaming request

namespace {

using ordered = nlohmann::ordered_json;

// Whole numbers go out without a fraction ("temperature":1, "topP":0.95).
ordered DirectNumber(double v) {
  // The limit lies just below 2^53, so the value converts to an integer exactly. A double 1.0
  // would be written as 1.0, the integer as 1.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.0e15) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

}  // namespace

common::Result<std::string> DirectRequestBody(const std::vector<Content>& contents,
                                              const GenerateContentConfig& config) {
  try {
    // The ordered type keeps insertion order; the plain json type would sort the members and put
    // parts before role.
    ordered arr = ordered::array();
    for (const auto& c : contents) {
      ordered parts = ordered::array();
      for (const auto& p : c.Parts) {
        // Parts without text are skipped, but their message is still sent, with an empty parts
        // list if nothing remains.
        if (p.Text) parts.push_back(ordered{{"text", *p.Text}});
      }
      ordered msg;
      msg["role"] = c.Role;
      msg["parts"] = std::move(parts);
      arr.push_back(std::move(msg));
    }
    // Created as an object so that a config with nothing set is written as {} and not as null.
    ordered gen = ordered::object();
    if (config.Temperature) gen["temperature"] = DirectNumber(*config.Temperature);
    if (config.TopP) gen["topP"] = DirectNumber(*config.TopP);
    if (config.TopK) gen["topK"] = *config.TopK;
    if (config.MaxOutputTokens) gen["maxOutputTokens"] = *config.MaxOutputTokens;
    ordered body;
    body["contents"] = std::move(arr);
    body["generationConfig"] = std::move(gen);
    // Invalid UTF-8 in a visitor's text must not make the request unbuildable.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return common::Fail(e.what());
  }
}

common::Result<std::string> DirectStreamURL(std::string_view baseURL, std::string_view model) {
  // The base is expected without a trailing slash, as GeminiBaseURL returns it, because the
  // appended path begins with one.
  std::string url(baseURL);
  url.append("/v1beta/models/").append(model).append(":streamGenerateContent");
  // The address must not carry control characters; anything else is for the
  // server to judge.
  for (unsigned char c : url) {
    // The unsigned type matters: as negative chars, bytes from 0x80 up would compare below 0x20
    // and be refused.
    if (c < 0x20 || c == 0x7f) return common::InvalidArgument("invalid request address");
  }
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return common::InvalidArgument("invalid request address");
  }
  return url;
}

common::Result<GenerateContentResponse> DecodeDirectChunk(std::string_view raw) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception& e) {
    return common::InvalidArgument(e.what());
  }
  auto typeError = [](const char* what) {
    return common::InvalidArgument(std::string("cannot decode ") + what);
  };
  GenerateContentResponse out;
  if (!j.is_object()) return typeError("response: not an object");
  auto cands = j.find("candidates");
  // Null counts as absent here and at each level below. An object without candidates decodes to an
  // empty response, not to an error.
  if (cands == j.end() || cands->is_null()) return out;
  if (!cands->is_array()) return typeError("candidates: not a list");
  for (const auto& c : *cands) {
    // A null entry still adds an empty candidate, so the positions in the list match the answer's;
    // null parts are treated the same way.
    Candidate cand;
    if (!c.is_null()) {
      if (!c.is_object()) return typeError("candidate: not an object");
      auto content = c.find("content");
      if (content != c.end() && !content->is_null()) {
        if (!content->is_object()) return typeError("content: not an object");
        Content ct;
        auto parts = content->find("parts");
        if (parts != content->end() && !parts->is_null()) {
          if (!parts->is_array()) return typeError("parts: not a list");
          for (const auto& p : *parts) {
            Part part;
            if (!p.is_null()) {
              if (!p.is_object()) return typeError("part: not an object");
              auto text = p.find("text");
              if (text != p.end() && !text->is_null()) {
                if (!text->is_string()) return typeError("text: not a string");
                part.Text = text->get<std::string>();
              }
              auto thought = p.find("thought");
              if (thought != p.end() && !thought->is_null()) {
                if (!thought->is_boolean()) return typeError("thought: not a flag");
                part.Thought = thought->get<bool>();
              }
            }
            ct.Parts.push_back(std::move(part));
          }
        }
        cand.Content = std::move(ct);
      }
    }
    out.Candidates.push_back(std::move(cand));
  }
  return out;
}

common::Result<DirectAnswer> StreamDirect(const std::string& url, const std::string& apiKey,
                                          const std::string& body, DirectLimits limits,
                                          const DirectObjectFn& onObject,
                                          const std::function<bool()>& keepReading) {
  DirectAnswer answer;
  JSONObjectReader reader;
  bool stopped = false;  // keepReading said stop
  bool apiError = false;  // an error object in the body ended the reading
  http::ClientRequest req;
  req.peer = metrics::Peer::gemini;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", apiKey}};
  req.body = body;
  req.stall_timeout = limits.stall;
  req.timeout = limits.max;
  // The status arrives before the body: a 200 body is read as response
  // objects one by one, any other body is collected for the error line.
  req.on_status = [&](long s) {
    answer.status = s;
    return true;
  };
  req.on_data = [&](std::string_view bytes) {
    if (answer.status != 200) {
      answer.errorBody.append(bytes);
      return true;
    }
    for (const auto& raw : reader.Feed(bytes)) {
      // The API reports a failure that arises mid-answer as an error object
      // in place of the next response: the answer ends there, broken.
      // (Looked at closely only when it names an error: most never do.)
      json j = raw.find("\"error\"") == std::string::npos ? json() : json::parse(raw, nullptr, false);
      if (!j.is_discarded() && ErrorMember(j)) {
        common::Error e = APIErrorFromBody(0, raw);
        answer.readError = MaskSecret(e.message, apiKey);
        answer.streamErrorStatus = e.http_status;
        apiError = true;
        return false;
      }
      onObject(raw, DecodeDirectChunk(raw));
    }
    if (keepReading && !keepReading()) stopped = true;
    return !stopped;
  };

  auto res = http::Do(req);
  if (answer.status == 0) {  // no answer at all: the request never got through
    return common::Unavailable(MaskSecret(res ? std::string("no response") : res.error().message, apiKey));
  }
  if (answer.status == 200 && !stopped && !apiError) {
    // A body broken off (connection, stall, the bound) or ending inside an
    // object or before its array closed is not a whole answer.
    if (!res) {
      answer.readError = MaskSecret(res.error().message, apiKey);
    } else if (!reader.Complete()) {
      answer.readError = "unexpected EOF";
    }
  }
  return answer;
}

}  // namespace geminiutil

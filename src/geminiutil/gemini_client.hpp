// geminiutil/gemini_client.hpp: the Gemini API client (API-key back end),
// the process-wide shared client and the model name, and the direct
// streaming request (at the end of this file).
//
// Client calls models/{model}:generateContent and
// models/{model}:streamGenerateContent?alt=sse under {base}/v1beta with the
// key in the x-goog-api-key header (never in the URL, never logged). A call
// or stream that receives no byte for StallTimeout ends with an error; one
// that keeps moving runs until MaxCallTime, a generous bound for a runaway
// stream only. Connections are reused (http::Do).
// Thread-safe: one Client serves all requests at once.
//
//   auto client = geminiutil::GetGeminiClient();
//   if (!client) { logger::Error("...: %v", client.error()); return; }
//   geminiutil::GenerateContentConfig cfg;
//   cfg.Temperature = 1; cfg.TopP = 0.95; cfg.TopK = 40; cfg.MaxOutputTokens = 1400;
//   auto st = (*client)->GenerateContentStream(
//       geminiutil::GetGeminiModel(), contents, cfg,
//       [&](const geminiutil::GenerateContentResponse& chunk) {
//         answer += chunk.Text();
//         return true;                       // false stops reading
//       });
//   if (!st && geminiutil::IsRetryable(st.error())) ...
//
// Error texts (common::Error::message):
//   API error (non-2xx, or an error object inside the stream):
//     "Error 503, Message: The model is overloaded..., Status: UNAVAILABLE, Details: []"
//     A body that is not an error object: "Error 502, Message: <body>, Status: 502 Bad Gateway, Details: []"
//   transport, before the response began: "error sending request: <libcurl text>"
//   transport, after its status arrived:  "error reading response: <libcurl text>"
//   (an error answer cut short still gives its "Error <code>, ..." text)
//   stall: the same two steps with "no data from Gemini for 300 s" (libcurl
//     checks about once a second, so the guard fires up to ~1 s late)
//   the bound on one call: the same two steps with "Gemini call longer than 600 s"
//   a stream chunk that does not decode is no error: it is handed to
//     onSkipped ("error decoding stream chunk: <json error>; data: <payload>")
//     and the stream goes on
// Codes: unavailable for 5xx, 429 and transport failures, deadline_exceeded
// for a stall, invalid_argument for other 4xx, internal otherwise. An API
// error carries its code (the error object's, else the HTTP status) in
// Error::http_status; transport errors carry 0.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "geminiutil/stream.hpp"
#include "geminiutil/wire.hpp"

namespace geminiutil {

inline constexpr std::string_view kDefaultBaseURL = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kDefaultModel = "gemini-3-flash-preview";
inline constexpr std::string_view kAPIVersion = "v1beta";
inline constexpr std::chrono::seconds kDefaultStallTimeout{300};
inline constexpr std::chrono::seconds kDefaultMaxAnswerTime{600};

// The model settings, put in force at start-up by Configure (the defaults
// until then).
struct Settings {
  std::string apiKey;                                   // GOOGLE_API_KEY (a secret)
  std::string model = std::string(kDefaultModel);       // GEMINI_MODEL
  std::string baseURL = std::string(kDefaultBaseURL);   // GOOGLE_GEMINI_BASE_URL
  std::chrono::seconds stallTimeout = kDefaultStallTimeout;  // GEMINI_STALL_TIMEOUT_SECONDS
  std::chrono::seconds maxAnswerTime = kDefaultMaxAnswerTime;  // GEMINI_MAX_ANSWER_SECONDS
};

// Puts the settings in force. Start-up, before the first call; tests between
// cases (with ResetGeminiClientForTest when the key or limit changes).
void Configure(Settings settings);
// The settings in force.
std::shared_ptr<const Settings> CurrentSettings();

struct ClientOptions {
  std::string APIKey;
  // "" = GeminiBaseURL() at every call.
  std::string BaseURL;
  // No byte for this long ends a call; zero = no guard.
  std::chrono::milliseconds StallTimeout = kDefaultStallTimeout;
  // No call, however steadily it moves, runs longer; zero = no bound.
  std::chrono::milliseconds MaxCallTime = kDefaultMaxAnswerTime;
};

class Client {
 public:
  explicit Client(ClientOptions options);

  // One complete response. Errors as in the banner.
  common::Result<GenerateContentResponse> GenerateContent(
      const std::string& model, const std::vector<Content>& contents,
      const GenerateContentConfig& config) const;

  // Streams with alt=sse and calls onChunk with each response as soon as its
  // event is complete (chunks carry only the new parts). onChunk returning
  // false stops the stream early without error. An event that does not
  // decode is skipped (onSkipped, if set, gets why) and the stream goes on.
  // Returns the error that ended the stream, if any (an error object inside
  // it, a broken connection, a stall, the bound on one call); chunks handed
  // over before it stay valid. A stream counts as whole only when its body
  // ended as HTTP says it ends.
  using ChunkFn = std::function<bool(const GenerateContentResponse&)>;
  using SkipFn = std::function<void(const common::Error&)>;
  common::Status GenerateContentStream(const std::string& model,
                                       const std::vector<Content>& contents,
                                       const GenerateContentConfig& config,
                                       const ChunkFn& onChunk,
                                       const SkipFn& onSkipped = nullptr) const;

  const ClientOptions& Options() const { return options_; }

 private:
  std::string URL(const std::string& model, std::string_view method) const;

  ClientOptions options_;
};

using ClientPtr = std::shared_ptr<const Client>;

// The shared client. The first call builds it from the key in force (empty:
// "GOOGLE_API_KEY environment variable is not set"), the stall limit and the
// answer bound; that client or error then stands for the life of the
// process. Thread-safe.
common::Result<ClientPtr> GetGeminiClient();

// Forgets the shared client so the next GetGeminiClient builds it anew from
// the settings in force. Tests only; not safe while calls are running.
void ResetGeminiClientForTest();

// The model name in force.
std::string GetGeminiModel();

// The base URL in force without trailing '/'. The direct fallback posts to
// GeminiBaseURL() + "/v1beta/models/" + model + ":streamGenerateContent".
std::string GeminiBaseURL();

// The stall limit in force.
std::chrono::milliseconds GeminiStallTimeout();
// The bound in force on one call or stream that keeps moving.
std::chrono::milliseconds GeminiMaxAnswerTime();

// The one retry rule of every Gemini call: the API answered 500 (internal
// error) or 503 (overloaded). Each caller decides what it does with it.
bool RetryableStatus(long status);
// RetryableStatus of the status an error carries (never its text).
bool IsRetryable(const common::Error& err);

// Builds the API error text from a non-2xx answer (or an error object met in
// a stream: pass status 0 and the object's text). `reason` is the HTTP
// reason phrase used when the body is not an error object ("" = derived
// from the status).
common::Error APIErrorFromBody(long status, std::string_view body, std::string_view reason = "");

// Replaces every occurrence of the key (and its URL-encoded form) in text
// with "***" (for error texts that quote a URL).
std::string MaskSecret(std::string_view text, std::string_view secret);

// ---------------------------------------------------------------------------
// The direct streaming request, the answer source of last resort that does
// not go through the shared Client: the caller passes the key and address it
// read itself, the body is written in a fixed member
// order, and the response objects are decoded leniently (only the parts'
// text and thought flag matter; anything else is ignored).
//
// The body of a 200 answer is read as a run of JSON objects (the operation
// without alt=sse answers with one JSON array of them), each handed over as
// soon as it is complete. Any other status is kept with its body for the
// caller's error line. Thread-safe: no shared state.
//
//   auto body = geminiutil::DirectRequestBody(contents, cfg);
//   auto url = geminiutil::DirectStreamURL(geminiutil::GeminiBaseURL(), model);
//   auto answer = geminiutil::StreamDirect(*url, key, *body,
//       {geminiutil::GeminiStallTimeout(), geminiutil::GeminiMaxAnswerTime()},
//       [&](const std::string& raw, const common::Result<geminiutil::GenerateContentResponse>& r) {
//         if (r) collect(*r);
//       });
//   if (!answer) ...                       // no answer at all (key masked)
//   else if (answer->status != 200) ...    // answer->errorBody
//   else if (answer->readError) ...        // the body broke off

// {"contents":[{"role":..,"parts":[{"text":..}]},..],"generationConfig":
// {"temperature":..,"topP":..,"topK":..,"maxOutputTokens":..}}, members in
// this order, settings only when set, whole numbers without a fraction. Only
// text parts travel. Invalid UTF-8 in a text is replaced, not refused.
common::Result<std::string> DirectRequestBody(const std::vector<Content>& contents,
                                              const GenerateContentConfig& config);

// base + "/v1beta/models/" + model + ":streamGenerateContent". An address
// with control characters, or not http(s), is Code::invalid_argument.
common::Result<std::string> DirectStreamURL(std::string_view baseURL, std::string_view model);

// One response object of the direct request: only candidates[].content.parts
// with their text and thought flag are read. A member of the wrong type makes
// the object undecodable (Code::invalid_argument).
common::Result<GenerateContentResponse> DecodeDirectChunk(std::string_view raw);

struct DirectAnswer {
  long status = 0;        // the answer's HTTP status
  std::string errorBody;  // the body of a non-200 answer, as far as it came
  // A 200 body that ended other than at its end: libcurl's reason (key
  // masked: a broken connection, a stall, the bound on the exchange),
  // "unexpected EOF" for an object or the enclosing array cut off, or the
  // text of an error object the API put into the stream. Not set when
  // keepReading ended it.
  std::optional<std::string> readError;
  // The code of that error object (the reading stops there); 0 otherwise.
  long streamErrorStatus = 0;
};

struct DirectLimits {
  std::chrono::milliseconds stall{kDefaultStallTimeout};  // no byte for this long ends it; zero = none
  std::chrono::milliseconds max{kDefaultMaxAnswerTime};   // the whole exchange at most; zero = none
};

// Each response object of a 200 body: its raw text and its decoding.
using DirectObjectFn =
    std::function<void(const std::string& raw, const common::Result<GenerateContentResponse>& decoded)>;

// One exchange: POST with the key in the x-goog-api-key header (never in the
// address), ended `limits.stall` after its last byte or at `limits.max`.
// `keepReading` (if set) is asked after each block of a 200 body; false ends
// the reading there. The error is a request that got no answer at all (its
// text with the key masked, or "no response").
common::Result<DirectAnswer> StreamDirect(const std::string& url, const std::string& apiKey,
                                          const std::string& body, DirectLimits limits,
                                          const DirectObjectFn& onObject,
                                          const std::function<bool()>& keepReading = nullptr);

}  // namespace geminiutil

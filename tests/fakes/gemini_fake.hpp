// fakes/gemini_fake.hpp: a loopback stand-in for the Gemini API.
//
// Speaks the real endpoints and framings: POST
// /v1beta/models/{model}:generateContent (one pretty-printed object),
// :streamGenerateContent?alt=sse ("data: {...}\r\n\r\n" per chunk) and
// :streamGenerateContent without alt (the streamed JSON array). Checks the
// key like the real API (x-goog-api-key header or ?key=): missing gives 403
// PERMISSION_DENIED, wrong gives 400 INVALID_ARGUMENT "API key not valid...".
// A body that is not JSON gives 400 INVALID_ARGUMENT.
//
// Replies are scripted: a FIFO queue shared by both methods, each entry used
// by one request. When the queue is empty the default reply answers (a text
// "OK" unless changed). Every request is recorded with its decoded body.
// Thread-safe.
//
//   fakes::GeminiFake gemini;                      // key "test-key"
//   gemini.Push(fakes::GeminiReply::Texts({"Hel", "lo"}));
//   gemini.Push(fakes::GeminiReply::Error(503));   // 503 UNAVAILABLE body
//   support::GeminiSettings g([&](auto& s) { s.baseURL = gemini.BaseURL(); });
//   ... run the code under test ...
//   ASSERT_TRUE(gemini.WaitForRequests(2, 2s));
//   auto reqs = gemini.Requests();
//   EXPECT_EQ(reqs[0].method, "streamGenerateContent");
//   EXPECT_EQ(reqs[0].body["generationConfig"]["topK"], 40);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_server.hpp"

namespace fakes {

// One response chunk (a GenerateContentResponse) under construction.
class GeminiChunk {
 public:
  GeminiChunk& Text(const std::string& text, const std::string& signature = "");
  GeminiChunk& Thought(const std::string& text, const std::string& signature = "");
  // args: a JSON object; id "" = no id.
  GeminiChunk& Call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                    const std::string& signature = "", const std::string& id = "");
  // Any part as wire JSON.
  GeminiChunk& RawPart(nlohmann::json part);
  GeminiChunk& Finish(const std::string& reason = "STOP");
  GeminiChunk& Usage(std::int64_t prompt, std::int64_t candidates, std::int64_t thoughts = 0);
  // No candidates, promptFeedback.blockReason instead.
  GeminiChunk& Blocked(const std::string& reason = "PROHIBITED_CONTENT");
  // A candidate without content (as on SAFETY / MAX_TOKENS).
  GeminiChunk& NoContent();
  // The chunk goes out as these bytes instead of its JSON (in its framing:
  // "data: " + raw + CRLF CRLF, or an element of the array): a garbled chunk.
  GeminiChunk& Malformed(const std::string& raw);
  const std::optional<std::string>& Raw() const { return raw_; }

  nlohmann::json ToJSON(const std::string& model) const;
  const std::vector<nlohmann::json>& Parts() const { return parts_; }

 private:
  friend struct GeminiReply;
  std::vector<nlohmann::json> parts_;
  std::string finish_;
  std::optional<nlohmann::json> usage_;
  std::string block_;
  bool no_content_ = false;
  std::optional<std::string> raw_;
};

// One scripted answer to one request.
struct GeminiReply {
  enum class End {
    normal,      // the body ends after the last chunk
    stall,       // after the last chunk nothing more is sent until stall_for
                 // passes (or the server stops); then the body ends
    reset,       // after the last chunk the connection is reset (RST)
    close,       // after the last chunk the connection is closed (FIN) without
                 // the body's end (no last HTTP chunk, no closing bracket)
    error_object,// after the last chunk a bare pretty-printed {"error":...}
                 // (no "data:") is written, then the body ends
  };

  int status = 200;             // non-200: error_body is sent instead, not streamed
  std::string error_body;       // body for non-200 (see Error())
  std::string content_type = "application/json; charset=UTF-8";  // for non-200
  std::vector<GeminiChunk> chunks;
  std::chrono::milliseconds first_delay{0};  // before the status line
  std::chrono::milliseconds delay{0};        // between chunks
  End end = End::normal;
  std::chrono::milliseconds stall_for{std::chrono::hours(1)};
  nlohmann::json mid_error;     // the object for End::error_object

  // Builders.
  static GeminiReply Texts(const std::vector<std::string>& pieces);  // one text part per chunk, last with STOP
  static GeminiReply Of(std::vector<GeminiChunk> chunks);
  // The real body for status: 400 INVALID_ARGUMENT, 403 PERMISSION_DENIED,
  // 404 NOT_FOUND, 429 RESOURCE_EXHAUSTED, 500 INTERNAL, 503 UNAVAILABLE,
  // 504 DEADLINE_EXCEEDED; message "" = the API's usual text.
  static GeminiReply Error(int status, const std::string& message = "");
  // A non-JSON body (as a proxy may send).
  static GeminiReply RawError(int status, const std::string& body,
                              const std::string& content_type = "text/html");
  // {"error":{"code":..,"message":..,"status":..}} as the API writes it.
  static nlohmann::json ErrorObject(int status, const std::string& message = "");

  GeminiReply& Delay(std::chrono::milliseconds d) { delay = d; return *this; }
  GeminiReply& FirstDelay(std::chrono::milliseconds d) { first_delay = d; return *this; }
  GeminiReply& ThenStall(std::chrono::milliseconds d = std::chrono::hours(1)) {
    end = End::stall; stall_for = d; return *this;
  }
  GeminiReply& ThenReset() { end = End::reset; return *this; }
  GeminiReply& ThenClose() { end = End::close; return *this; }
  GeminiReply& ThenError(int code, const std::string& message = "") {
    end = End::error_object; mid_error = ErrorObject(code, message); return *this;
  }
};

// One request as the stand-in saw it.
struct GeminiRequest {
  std::string method;   // "generateContent" or "streamGenerateContent"
  std::string model;    // "gemini-3-flash-preview"
  std::string alt;      // "sse", "json" or ""
  std::string api_key;  // x-goog-api-key header
  std::string key_param;// ?key=
  nlohmann::json body;  // decoded; null when not JSON
  FakeRequest raw;
  std::chrono::steady_clock::time_point at;

  // The text of every text part of every content, in order (handy for asserts).
  std::vector<std::string> Texts() const;
};

class GeminiFake {
 public:
  explicit GeminiFake(std::string api_key = "test-key", unsigned short port = 0);
  ~GeminiFake();

  std::string BaseURL() const { return server_.BaseURL(); }
  unsigned short Port() const { return server_.Port(); }

  void Push(GeminiReply reply);
  void SetDefaultReply(GeminiReply reply);
  // When set, asked first for every request that passed the key check; an
  // answer wins over the queue, nullopt falls through to it.
  void SetReplyFunction(std::function<std::optional<GeminiReply>(const GeminiRequest&)> fn);
  // Replies still queued.
  std::size_t Pending() const;

  std::vector<GeminiRequest> Requests() const;
  std::size_t RequestCount() const;
  void ClearRequests();
  testing::AssertionResult WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  void Stop() { server_.Stop(); }

 private:
  void Handle(const FakeRequest& r, Responder& out);

  std::string api_key_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<GeminiReply> queue_;    // guarded by mu_
  GeminiReply default_reply_;         // guarded by mu_
  std::function<std::optional<GeminiReply>(const GeminiRequest&)> fn_;  // guarded by mu_
  std::vector<GeminiRequest> requests_;  // guarded by mu_
  FakeServer server_;  // last: stops (joins) before the members above go
};

// A Markdown answer (headings, a list, a table, a link; about 1.5 kB)
// cut into `chunks` text pieces (at least 1) at UTF-8 boundaries, `delay`
// apart, the last with STOP and usage. For the local run and the benchmark.
GeminiReply CannedMarkdownReply(int chunks, std::chrono::milliseconds delay);
// The whole text CannedMarkdownReply streams.
const std::string& CannedMarkdownText();

// Writes one chunk in the SSE framing the API uses:
// "data: " + single-line JSON (", " -> "," and ": " after each key) + "\r\n\r\n".
std::string SSEEvent(const nlohmann::json& response);
// Google's single-line style: a space after each ':' but not after ','.
std::string GoogleLine(const nlohmann::json& j);

}  // namespace fakes

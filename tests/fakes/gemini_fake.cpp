// fakes/gemini_fake.cpp: the Gemini stand-in.
#include "fakes/gemini_fake.hpp"

#include <algorithm>
#include <thread>

namespace fakes {

using nlohmann::json;

namespace {

// The same id goes into each chunk and each merged response, so tests can compare exact output.
constexpr const char* kResponseID = "fakeRespId0123456789";

std::string StatusWord(int status) {
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 429: return "RESOURCE_EXHAUSTED";
    case 499: return "CANCELLED";
    case 500: return "INTERNAL";
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: return "UNKNOWN";
  }
}

// Stands in when the caller passes an empty message. A status without its own text, such as 401,
// gets "Unknown error."
std::string DefaultMessage(int status) {
  switch (status) {
    case 400: return "Request contains an invalid argument.";
    case 403:
      return "Method doesn't allow unregistered callers (callers without established identity). "
             "Please use API Key or other form of API consumer identity to call this API.";
    case 404: return "Requested entity was not found.";
    case 429:
      return "You exceeded your current quota, please check your plan and billing details. For more "
             "information on this error, head to: https://ai.google.dev/gemini-api/docs/rate-limits.";
    case 500:
      return "An internal error has occurred. Please retry or report in "
             "https://developers.generativeai.google/guide/troubleshooting";
    case 503: return "The model is overloaded. Please try again later.";
    case 504: return "Deadline expired before operation could complete.";
    default: return "Unknown error.";
  }
}

// Writes JSON on one line with a space after each colon and none after commas, as in {"a": 1,"b":
// [2,3]}. The library's compact dump leaves out the space after the colon, hence the recursion
// over objects and arrays.
void AppendLine(const json& j, std::string& out) {
  switch (j.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        // Dumping the key as a JSON string adds the quotes and escapes.
        out += json(it.key()).dump();
        out += ": ";
        AppendLine(it.value(), out);
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < j.size(); ++i) {
        if (i) out += ',';
        AppendLine(j[i], out);
      }
      out += ']';
      break;
    }
    default:
      // The replace handler substitutes invalid UTF-8, where the default one would throw.
      out += j.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

std::string Pretty(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

// One response holding every chunk's parts: what generateContent answers.
json Merge(const std::vector<GeminiChunk>& chunks, const std::string& model) {
  GeminiChunk all;
  // An empty chunk list still yields a content object with no parts. Otherwise content is left out
  // when no chunk had any.
  bool any_content = chunks.empty();
  for (const auto& c : chunks) {
    for (const auto& p : c.Parts()) all.RawPart(p);
    json cj = c.ToJSON(model);
    // The blocked chunk is returned alone, and parts gathered from earlier chunks are dropped.
    if (cj.contains("promptFeedback")) return cj;  // a blocked prompt stays as it is
    if (cj.contains("candidates") && cj["candidates"][0].contains("content")) any_content = true;
    if (cj.contains("candidates") && cj["candidates"][0].contains("finishReason")) {
      // A later finish reason replaces an earlier one.
      all.Finish(cj["candidates"][0]["finishReason"].get<std::string>());
    }
    if (cj.contains("usageMetadata")) {
      const json& u = cj["usageMetadata"];
      // Usage is taken from the last chunk that has it, not summed. The defaults are needed
      // because GeminiChunk::Usage leaves out zero counts.
      all.Usage(u.value("promptTokenCount", 0), u.value("candidatesTokenCount", 0),
                u.value("thoughtsTokenCount", 0));
    }
  }
  if (!any_content) all.NoContent();
  json out = all.ToJSON(model);
  // A complete answer needs a finish reason even if no chunk set one.
  if (out.contains("candidates") && !out["candidates"][0].contains("finishReason")) {
    out["candidates"][0]["finishReason"] = "STOP";
  }
  return out;
}

// "/v1beta/models/gemini-x:generateContent" -> model, method.
bool ParsePath(const std::string& path, std::string& model, std::string& method) {
  const std::string prefix = "/v1beta/models/";
  if (!path.starts_with(prefix)) return false;
  std::string rest = path.substr(prefix.size());
  // Splits at the last colon, so a model name may itself contain one. A colon at position 0 would
  // mean an empty model name and is refused.
  auto colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  // Both outputs are filled before the method is judged: "gemini-x:countTokens" returns false, yet
  // the recorded request shows both names.
  model = rest.substr(0, colon);
  method = rest.substr(colon + 1);
  return method == "generateContent" || method == "streamGenerateContent";
}

}  // namespace

std::string GoogleLine(const json& j) {
  std::string out;
  AppendLine(j, out);
  return out;
}

// The JSON must stay on one line, since a raw line break would end the data field early. Line
// breaks inside strings are escaped by the dump.
std::string SSEEvent(const json& response) { return "data: " + GoogleLine(response) + "\r\n\r\n"; }

// ---------------------------------------------------------------------------
// GeminiChunk

GeminiChunk& GeminiChunk::Text(const std::string& text, const std::string& signature) {
  json p{{"text", text}};
  if (!signature.empty()) p["thoughtSignature"] = signature;
  parts_.push_back(std::move(p));
  return *this;
}

GeminiChunk& GeminiChunk::Thought(const std::string& text, const std::string& signature) {
  json p{{"text", text}, {"thought", true}};
  if (!signature.empty()) p["thoughtSignature"] = signature;
  parts_.push_back(std::move(p));
  return *this;
}

GeminiChunk& GeminiChunk::Call(const std::string& name, json args, const std::string& signature,
                               const std::string& id) {
  json fc{{"name", name}};
  if (!id.empty()) fc["id"] = id;
  // Empty arguments, or a value that is not an object, leave out "args" altogether.
  if (args.is_object() && !args.empty()) fc["args"] = std::move(args);
  json p{{"functionCall", std::move(fc)}};
  if (!signature.empty()) p["thoughtSignature"] = signature;
  parts_.push_back(std::move(p));
  return *this;
}

GeminiChunk& GeminiChunk::RawPart(json part) {
  parts_.push_back(std::move(part));
  return *this;
}

GeminiChunk& GeminiChunk::Finish(const std::string& reason) {
  finish_ = reason;
  return *this;
}

// The total is the sum of the three counts, and zero counts are left out. Usage(12, 1, 0) gives a
// total of 13, a candidates count of 1 and no thoughts field.
GeminiChunk& GeminiChunk::Usage(std::int64_t prompt, std::int64_t candidates, std::int64_t thoughts) {
  json u{{"promptTokenCount", prompt}, {"totalTokenCount", prompt + candidates + thoughts}};
  if (candidates) u["candidatesTokenCount"] = candidates;
  if (thoughts) u["thoughtsTokenCount"] = thoughts;
  u["promptTokensDetails"] = json::array({json{{"modality", "TEXT"}, {"tokenCount", prompt}}});
  usage_ = std::move(u);
  return *this;
}

// A non-empty reason makes ToJSON write promptFeedback in place of the candidates, whatever parts
// were added.
GeminiChunk& GeminiChunk::Blocked(const std::string& reason) {
  block_ = reason;
  return *this;
}

GeminiChunk& GeminiChunk::Malformed(const std::string& raw) {
  raw_ = raw;
  return *this;
}

GeminiChunk& GeminiChunk::NoContent() {
  no_content_ = true;
  return *this;
}

// Builds the response from the collected state without changing it, so one chunk can be rendered
// repeatedly and for different models.
json GeminiChunk::ToJSON(const std::string& model) const {
  json r = json::object();
  if (!block_.empty()) {
    r["promptFeedback"] = json{{"blockReason", block_}};
  } else {
    json cand = json::object();
    // Without content the candidate still appears, carrying its index and any finish reason.
    if (!no_content_) {
      json parts = json::array();
      for (const auto& p : parts_) parts.push_back(p);
      cand["content"] = json{{"parts", std::move(parts)}, {"role", "model"}};
    }
    if (!finish_.empty()) cand["finishReason"] = finish_;
    cand["index"] = 0;
    r["candidates"] = json::array({std::move(cand)});
  }
  if (usage_) r["usageMetadata"] = *usage_;
  r["modelVersion"] = model;
  r["responseId"] = kResponseID;
  return r;
}

// ---------------------------------------------------------------------------
// GeminiReply

GeminiReply GeminiReply::Texts(const std::vector<std::string>& pieces) {
  std::vector<GeminiChunk> chunks;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    GeminiChunk c;
    c.Text(pieces[i]);
    // The last piece alone carries the finish reason and usage, one candidate token per piece:
    // three pieces report 12 + 3 = 15 tokens. An empty list makes a reply with no chunks.
    if (i + 1 == pieces.size()) c.Finish("STOP").Usage(12, static_cast<std::int64_t>(pieces.size()));
    chunks.push_back(std::move(c));
  }
  return Of(std::move(chunks));
}

GeminiReply GeminiReply::Of(std::vector<GeminiChunk> chunks) {
  GeminiReply r;
  r.chunks = std::move(chunks);
  return r;
}

json GeminiReply::ErrorObject(int status, const std::string& message) {
  json e{{"code", status},
         {"message", message.empty() ? DefaultMessage(status) : message},
         {"status", StatusWord(status)}};
  // A quota error also carries a help link and a retry delay, for clients that read the wait time
  // from the body.
  if (status == 429) {
    e["details"] = json::array(
        {json{{"@type", "type.googleapis.com/google.rpc.Help"},
              {"links", json::array({json{{"description", "Learn more about Gemini API quotas"},
                                          {"url", "https://ai.google.dev/gemini-api/docs/rate-limits"}}})}},
         json{{"@type", "type.googleapis.com/google.rpc.RetryInfo"}, {"retryDelay", "27s"}}});
  }
  return json{{"error", std::move(e)}};
}

GeminiReply GeminiReply::Error(int status, const std::string& message) {
  GeminiReply r;
  r.status = status;
  r.error_body = Pretty(ErrorObject(status, message));
  return r;
}

// The body is sent as given, which allows replies that are not JSON; Error() builds the structured
// form instead.
GeminiReply GeminiReply::RawError(int status, const std::string& body, const std::string& content_type) {
  GeminiReply r;
  r.status = status;
  r.error_body = body;
  r.content_type = content_type;
  return r;
}

// Collects text parts over all turns in document order. Entries of another shape are skipped, so
// it can be called on a malformed recorded request.
std::vector<std::string> GeminiRequest::Texts() const {
  std::vector<std::string> out;
  if (!body.is_object() || !body.contains("contents") || !body["contents"].is_array()) return out;
  for (const auto& c : body["contents"]) {
    if (!c.is_object() || !c.contains("parts") || !c["parts"].is_array()) continue;
    for (const auto& p : c["parts"]) {
      if (p.is_object() && p.contains("text") && p["text"].is_string()) out.push_back(p["text"]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// GeminiFake

GeminiFake::GeminiFake(std::string api_key, unsigned short port)
    : api_key_(std::move(api_key)),
      default_reply_(GeminiReply::Texts({"OK"})),
      server_([this](const FakeRequest& r, Responder& out) { Handle(r, out); }, port) {}

// Stops the server before any member is destroyed, because its threads run Handle, which uses the
// mutex, the queue and the records.
GeminiFake::~GeminiFake() { server_.Stop(); }

void GeminiFake::Push(GeminiReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(reply));
}

// Used when neither the reply function nor the queue supplies an answer; it is copied each time
// and so never used up.
void GeminiFake::SetDefaultReply(GeminiReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  default_reply_ = std::move(reply);
}

// The function is asked before the queue. Returning nullopt passes the request on to the queue and
// then to the default.
void GeminiFake::SetReplyFunction(std::function<std::optional<GeminiReply>(const GeminiRequest&)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  fn_ = std::move(fn);
}

// Counts scripted replies not yet taken; zero at the end of a test shows that each one was picked.
std::size_t GeminiFake::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

std::vector<GeminiRequest> GeminiFake::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::size_t GeminiFake::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

void GeminiFake::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

// Waits on the record kept here, so once it succeeds Requests() holds at least n entries unless
// they are cleared in between.
testing::AssertionResult GeminiFake::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  if (cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; })) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "Gemini stand-in saw " << requests_.size() << " request(s), wanted " << n
                                     << " within " << timeout.count() << " ms";
}

void GeminiFake::Handle(const FakeRequest& r, Responder& out) {
  GeminiRequest req;
  req.raw = r;
  req.at = std::chrono::steady_clock::now();
  req.api_key = r.Header("x-goog-api-key");
  req.key_param = r.QueryValue("key");
  req.alt = r.QueryValue("alt");
  json body = json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  req.body = body.is_discarded() ? json() : body;
  const bool known = ParsePath(r.path, req.model, req.method) && r.method == "POST";
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }
  cv_.notify_all();

  auto reply_error = [&](int status, const std::string& message, json details = json()) {
    json e = GeminiReply::ErrorObject(status, message);
    if (!details.is_null()) e["error"]["details"] = std::move(details);
    out.Reply(status, Pretty(e), "application/json; charset=UTF-8");
  };

  if (!known) {
    reply_error(404, "Requested entity was not found.");
    return;
  }
  // The key: the header wins, the query parameter is accepted too.
  const std::string key = !req.api_key.empty() ? req.api_key : req.key_param;
  if (key.empty()) {
    reply_error(403, "");
    return;
  }
  if (key != api_key_) {
    reply_error(400, "API key not valid. Please pass a valid API key.",
                json::array({json{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                                  {"domain", "googleapis.com"},
                                  {"metadata", json{{"service", "generativelanguage.googleapis.com"}}},
                                  {"reason", "API_KEY_INVALID"}}}));
    return;
  }
  if (body.is_discarded() || !body.is_object()) {
    reply_error(400, "Invalid JSON payload received. Unexpected token.");
    return;
  }
  if (!body.contains("contents") || !body["contents"].is_array() || body["contents"].empty()) {
    reply_error(400, "* GenerateContentRequest.contents: contents is not specified\n");
    return;
  }

  GeminiReply reply;
  {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<GeminiReply> picked;
    if (fn_) {
      auto fn = fn_;
      lock.unlock();
      picked = fn(req);
      lock.lock();
    }
    if (!picked && !queue_.empty()) {
      picked = std::move(queue_.front());
      queue_.erase(queue_.begin());
    }
    reply = picked ? std::move(*picked) : default_reply_;
  }

  if (reply.first_delay.count() > 0 && !SleepUnlessStopping(out, reply.first_delay)) return;

  const bool stream = req.method == "streamGenerateContent";
  const bool sse = stream && req.alt == "sse";

  if (reply.status != 200) {
    std::string b = reply.error_body;
    // Without alt=sse the API wraps even an error in the array.
    if (stream && !sse && reply.content_type.find("json") != std::string::npos) b = "[" + b + "]";
    out.Reply(reply.status, b, reply.content_type);
    return;
  }

  if (!stream) {
    switch (reply.end) {
      case GeminiReply::End::reset:
        out.Reset();
        return;
      case GeminiReply::End::close:
        out.Hangup();
        return;
      case GeminiReply::End::stall:
        if (!SleepUnlessStopping(out, reply.stall_for)) return;
        break;
      case GeminiReply::End::error_object: {
        int code = reply.mid_error["error"].value("code", 500);
        out.Reply(code, Pretty(reply.mid_error), "application/json; charset=UTF-8");
        return;
      }
      case GeminiReply::End::normal:
        break;
    }
    out.Reply(200, Pretty(Merge(reply.chunks, req.model)), "application/json; charset=UTF-8");
    return;
  }

  if (sse) {
    if (!out.StartStream(200, "text/event-stream", {{"Content-Disposition", "attachment"}})) return;
  } else {
    if (!out.StartStream(200, "application/json; charset=UTF-8")) return;
  }
  bool first = true;
  for (const auto& chunk : reply.chunks) {
    if (!first && reply.delay.count() > 0 && !SleepUnlessStopping(out, reply.delay)) return;
    std::string bytes;
    if (chunk.Raw()) {
      bytes = sse ? "data: " + *chunk.Raw() + "\r\n\r\n" : (first ? "[" : "\n,\r\n") + *chunk.Raw();
    } else {
      json j = chunk.ToJSON(req.model);
      bytes = sse ? SSEEvent(j) : (first ? "[" : "\n,\r\n") + Pretty(j);
    }
    first = false;
    if (!out.Send(bytes)) return;
  }
  switch (reply.end) {
    case GeminiReply::End::normal:
      break;
    case GeminiReply::End::stall:
      SleepUnlessStopping(out, reply.stall_for);
      break;
    case GeminiReply::End::reset:
      out.Reset();
      return;
    case GeminiReply::End::close:
      out.Hangup();
      return;
    case GeminiReply::End::error_object:
      if (sse) {
        out.Send(Pretty(reply.mid_error) + "\n");
      } else {
        out.Send((first ? "[" : "\n,\r\n") + Pretty(reply.mid_error));
        first = false;
      }
      break;
  }
  if (!sse) out.Send(first ? "[]" : "\n]");
}

// ---------------------------------------------------------------------------
// Canned Markdown answer

const std::string& CannedMarkdownText() {
  // A static built on first use, so the returned reference stays valid. The text mixes a table,
  // lists, a quote, a link and characters of several bytes.
  static const std::string kText =
      "## Rooms and rates\n\n"
      "Thanks for asking! Here is an overview of what we offer this season:\n\n"
      "| Room | Sleeps | From (per night) |\n"
      "|---|---|---|\n"
      "| Garden Suite | 2 | R 1 450 |\n"
      "| Family Cottage | 4 | R 2 300 |\n"
      "| Mountain Loft | 3 | R 1 980 |\n\n"
      "### What is included\n\n"
      "- **Breakfast** on the terrace, served 07:00\u201310:00\n"
      "- Free Wi\u2011Fi and secure parking\n"
      "- Late check-out on request (subject to availability)\n\n"
      "### Good to know\n\n"
      "1. Check-in is from 14:00; check-out by 10:00.\n"
      "2. Children under 6 stay free when sharing with parents.\n"
      "3. Pets are welcome in the *Family Cottage* only.\n\n"
      "> Tip: weekdays in May and June are our quietest \u2014 and the best value.\n\n"
      "You can see photos and book directly on "
      "[our website](https://example.com/rooms), or tell me your dates and I will check "
      "availability for you. \U0001F60A\n";
  return kText;
}

GeminiReply CannedMarkdownReply(int chunks, std::chrono::milliseconds delay) {
  const std::string& text = CannedMarkdownText();
  // Zero or a negative count is treated as one piece.
  const std::size_t n = static_cast<std::size_t>(std::max(chunks, 1));
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Cuts at even byte positions: 100 bytes in three pieces would end at 33, 66 and 100. The last
    // end is set directly so that no text is lost.
    std::size_t end = (i + 1 == n) ? text.size() : text.size() * (i + 1) / n;
    // Never cut a UTF-8 sequence.
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    // The length is unsigned, so end must not lie before pos. Asking for more pieces than there
    // are bytes produces some empty ones.
    if (end < pos) end = pos;
    pieces.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  GeminiReply r = GeminiReply::Texts(pieces);
  r.delay = delay;
  return r;
}

}  // namespace fakes

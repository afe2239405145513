// geminiutil/direct.cpp: the direct streaming request and its lenient
// response decoding.
#include "geminiutil/direct.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "geminiutil/gemini_client.hpp"
#include "geminiutil/stream.hpp"
#include "http/client.hpp"

namespace geminiutil {

namespace {

using ordered = nlohmann::ordered_json;

// Whole numbers go out without a fraction ("temperature":1, "topP":0.95).
ordered Number(double v) {
  // Below this bound doubles hold whole numbers exactly and the cast fits int64. The finite test
  // comes first: NaN and infinity stay doubles, which the JSON library writes as null. So 1.0 goes
  // out as 1 and 0.95 unchanged.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.0e15) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

}  // namespace

// ordered_json keeps members in the order they are assigned, so moving an assignment changes the
// body sent. Exceptions from building or dumping become a failed Result.
common::Result<std::string> DirectRequestBody(const std::vector<Content>& contents,
                                              const GenerateContentConfig& config) {
  try {
    ordered arr = ordered::array();
    for (const auto& c : contents) {
      ordered parts = ordered::array();
      for (const auto& p : c.Parts) {
        // A part without text is left out, but its message stays, with an empty "parts" list if
        // nothing else remains.
        if (p.Text) parts.push_back(ordered{{"text", *p.Text}});
      }
      ordered msg;
      msg["role"] = c.Role;
      msg["parts"] = std::move(parts);
      arr.push_back(std::move(msg));
    }
    // Created as an object so that a config with no settings sends {} instead of null.
    ordered gen = ordered::object();
    if (config.Temperature) gen["temperature"] = Number(*config.Temperature);
    if (config.TopP) gen["topP"] = Number(*config.TopP);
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
  std::string url(baseURL);
  // The model name goes in as given, without percent-encoding.
  url.append("/v1beta/models/").append(model).append(":streamGenerateContent");
  // The address must not carry control characters; anything else is for the
  // server to judge.
  for (unsigned char c : url) {
    // The loop variable is unsigned because bytes of 0x80 and above could be negative as plain
    // char and would then fail the < 0x20 test.
    if (c < 0x20 || c == 0x7f) return common::InvalidArgument("invalid request address");
  }
  // The comparison is case-sensitive, and an empty base is refused here as well, since the address
  // then begins with "/v1beta".
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return common::InvalidArgument("invalid request address");
  }
  return url;
}

// An absent or null member counts as empty at each level, while a wrong type rejects the whole
// object, including candidates already read.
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
  // An object without candidates is a success with an empty list, not an error.
  if (cands == j.end() || cands->is_null()) return out;
  if (!cands->is_array()) return typeError("candidates: not a list");
  for (const auto& c : *cands) {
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
            // A null part, or one without text, is still added as an empty Part, so positions
            // match the input. Null candidates are kept likewise: [null,
            // {"content":{"parts":[{"text":"hi"}]}}] gives two candidates, the second with one
            // part.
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

// The callbacks fill answer and reader while http::Do runs; the result is sorted out afterwards.
// Once a status has come, the call succeeds even if the body breaks off, so callers must check
// status and readError too.
common::Result<DirectAnswer> StreamDirect(const std::string& url, const std::string& apiKey,
                                          const std::string& body, std::chrono::milliseconds timeout,
                                          const DirectObjectFn& onObject) {
  DirectAnswer answer;
  JSONObjectReader reader;
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", apiKey}};
  req.body = body;
  req.timeout = timeout;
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
    // One piece of data may complete several objects or none; an unfinished one waits in the
    // reader. An object that can't be decoded is passed on with its error, and reading continues.
    for (const auto& raw : reader.Feed(bytes)) onObject(raw, DecodeDirectChunk(raw));
    return true;
  };

  auto res = http::Do(req);
  // The status starts at 0 and is set by on_status, so 0 here means that callback never ran. The
  // key is masked because the message may be logged or shown.
  if (answer.status == 0) {  // no answer at all: the request never got through
    return common::Unavailable(MaskSecret(res ? std::string("no response") : res.error().message, apiKey));
  }
  // For other statuses a broken transfer isn't recorded; errorBody just holds what arrived.
  if (answer.status == 200) {
    // A broken or cut-off body ends the reading as its end would.
    if (!res) {
      answer.readError = MaskSecret(res.error().message, apiKey);
    } else if (!reader.Pending().empty()) {
      answer.readError = "unexpected EOF";
    }
  }
  return answer;
}

}  // namespace geminiutil

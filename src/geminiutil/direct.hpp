// geminiutil/direct.hpp: the direct streaming request, the answer source of
// last resort that does not go through the shared Client: the caller passes
// the key and address it read itself, the body is written in a fixed member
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
//   auto answer = geminiutil::StreamDirect(*url, key, *body, 120s,
//       [&](const std::string& raw, const common::Result<geminiutil::GenerateContentResponse>& r) {
//         if (r) collect(*r);
//       });
//   if (!answer) ...                       // no answer at all (key masked)
//   else if (answer->status != 200) ...    // answer->errorBody
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "geminiutil/wire.hpp"

namespace geminiutil {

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
  // masked), or "unexpected EOF" for an object cut off.
  std::optional<std::string> readError;
};

// Each response object of a 200 body: its raw text and its decoding.
using DirectObjectFn =
    std::function<void(const std::string& raw, const common::Result<GenerateContentResponse>& decoded)>;

// One exchange: POST with the key in the x-goog-api-key header (never in the
// address) and `timeout` for the whole exchange, the body included. The error
// is a request that got no answer at all (its text with the key masked, or
// "no response").
common::Result<DirectAnswer> StreamDirect(const std::string& url, const std::string& apiKey,
                                          const std::string& body, std::chrono::milliseconds timeout,
                                          const DirectObjectFn& onObject);

}  // namespace geminiutil

// The two stream readers of the Gemini framings on arbitrary bytes fed in
// arbitrary cuts: what comes out never depends on where the body was cut.
// Also, for the JSON framing: every object cut out begins with '{', and is
// brace-balanced text ending with '}' unless a line of the body begins with
// ',' or ']' (the array's own separators, as the API frames it: an element
// they cut short is handed over as it is); a body that is a JSON array of
// objects without such lines yields exactly its elements; the same objects
// sent as SSE data events come back from the SSE reader.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "geminiutil/stream.hpp"

namespace {

using Events = std::vector<geminiutil::SSEReader::Event>;

bool Same(const Events& a, const Events& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].payload != b[i].payload || a[i].data != b[i].data) return false;
  }
  return true;
}

// The body fed in pieces whose lengths come from `cuts` (cycled).
Events FeedSSE(const std::string& body, const std::vector<uint8_t>& cuts) {
  geminiutil::SSEReader r;
  Events all;
  std::size_t pos = 0;
  for (std::size_t k = 0; pos < body.size(); ++k) {
    const std::size_t n = cuts.empty() ? body.size() : 1 + cuts[k % cuts.size()] % 16;
    for (auto& e : r.Feed(std::string_view(body).substr(pos, n))) all.push_back(std::move(e));
    pos += n;
  }
  for (auto& e : r.Finish()) all.push_back(std::move(e));
  return all;
}

std::vector<std::string> FeedJSON(const std::string& body, const std::vector<uint8_t>& cuts,
                                  std::string* pending) {
  geminiutil::JSONObjectReader r;
  std::vector<std::string> all;
  std::size_t pos = 0;
  for (std::size_t k = 0; pos < body.size(); ++k) {
    const std::size_t n = cuts.empty() ? body.size() : 1 + cuts[k % cuts.size()] % 16;
    for (auto& o : r.Feed(std::string_view(body).substr(pos, n))) all.push_back(std::move(o));
    pos += n;
  }
  if (pending) *pending = r.Pending();
  return all;
}

void CheckObjectText(const std::string& o, bool whole) {
  if (o.empty() || o.front() != '{') FUZZ_FAIL();
  if (!whole) return;
  if (o.size() < 2 || o.back() != '}') FUZZ_FAIL();
  int depth = 0;
  bool str = false, esc = false;
  for (std::size_t i = 0; i < o.size(); ++i) {
    const char c = o[i];
    if (str) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') str = false;
      continue;
    }
    if (c == '"') str = true;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0 && i + 1 != o.size()) FUZZ_FAIL();
  }
  if (depth != 0 || str) FUZZ_FAIL();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::vector<uint8_t> cutsA = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 16));
  const std::vector<uint8_t> cutsB = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 16));
  const std::string body = in.ConsumeRemainingBytesAsString();

  // SSE: one piece, tiny pieces, the input's pieces: the same events.
  const Events whole = FeedSSE(body, {});
  if (!Same(FeedSSE(body, {1}), whole) || !Same(FeedSSE(body, cutsA), whole) || !Same(FeedSSE(body, cutsB), whole)) {
    FUZZ_FAIL();
  }
  for (const auto& e : whole) {
    if (!e.data && e.payload.empty()) FUZZ_FAIL();  // a blank raw event is never handed over
  }

  // JSON framing.
  std::string pendingWhole, pendingCut;
  const auto objects = FeedJSON(body, {}, &pendingWhole);
  if (FeedJSON(body, {1}, nullptr) != objects || FeedJSON(body, cutsA, &pendingCut) != objects ||
      FeedJSON(body, cutsB, nullptr) != objects || pendingCut != pendingWhole) {
    FUZZ_FAIL();
  }
  // A line that begins with the array's separator or closing bracket ends
  // the element it stands in.
  const bool framing_lines = body.find("\n,") != std::string::npos || body.find("\n]") != std::string::npos;
  for (const auto& o : objects) CheckObjectText(o, !framing_lines);

  // A well-formed array of objects: exactly its elements, in order. (The
  // JSON library reads a NUL byte as the end of its input, so such bodies
  // are left out here.)
  const bool nul = body.find('\0') != std::string::npos;
  const auto doc = nul ? nlohmann::json() : nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_array() && !framing_lines) {
    bool all_objects = true;
    for (const auto& e : doc) all_objects &= e.is_object();
    if (all_objects) {
      if (objects.size() != doc.size() || !pendingWhole.empty()) FUZZ_FAIL();
      for (std::size_t i = 0; i < objects.size(); ++i) {
        if (nlohmann::json::parse(objects[i]) != doc[i]) FUZZ_FAIL();
      }
      // The same objects as SSE events, CRLF line ends, pretty-printed over several data lines.
      std::string sse = ": keep-alive\r\n\r\n";
      for (const auto& e : doc) {
        std::string pretty = e.dump(1);
        sse += "event: message\r\n";
        for (std::size_t p = 0; p <= pretty.size();) {
          const std::size_t nl = std::min(pretty.find('\n', p), pretty.size());
          sse += "data: " + pretty.substr(p, nl - p) + "\r\n";
          p = nl + 1;
        }
        sse += "\r\n";
      }
      const Events got = FeedSSE(sse, cutsA);
      if (got.size() != doc.size()) FUZZ_FAIL();
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (!got[i].data || nlohmann::json::parse(got[i].payload) != doc[i]) FUZZ_FAIL();
      }
    }
  }
  return 0;
}

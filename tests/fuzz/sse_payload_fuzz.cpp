// Widget event payloads of arbitrary model text: never crash, and
//  - every payload is a JSON object whose message a standard JSON parser
//    reads back as the text, each byte that is not valid UTF-8 replaced by
//    U+FFFD;
//  - the payload holds no raw control byte, so each event is one "data: "
//    line followed by the blank line;
//  - where the %q literal of the text is itself JSON, the payload's message
//    is that literal byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "handlers/ai.hpp"
#include "http/recorder.hpp"
#include "logger/format.hpp"

namespace {

// The text with every byte outside a well-formed UTF-8 sequence (the
// standard's table of well-formed byte sequences) replaced by U+FFFD.
std::string WellFormed(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const auto in = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
    const unsigned b0 = b(0);
    size_t n = 0;
    if (b0 < 0x80) n = 1;
    else if (in(b0, 0xC2, 0xDF) && in(b(1), 0x80, 0xBF)) n = 2;
    else if (b0 == 0xE0 && in(b(1), 0xA0, 0xBF) && in(b(2), 0x80, 0xBF)) n = 3;
    else if ((in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) && in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF)) n = 3;
    else if (b0 == 0xED && in(b(1), 0x80, 0x9F) && in(b(2), 0x80, 0xBF)) n = 3;
    else if (b0 == 0xF0 && in(b(1), 0x90, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF)) n = 4;
    else if (in(b0, 0xF1, 0xF3) && in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF)) n = 4;
    else if (b0 == 0xF4 && in(b(1), 0x80, 0x8F) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF)) n = 4;
    if (n == 0) {
      out += "\xef\xbf\xbd";
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  http::ResponseRecorder w;
  handlers::SSEStream events(w);
  handlers::streamSSE(events, "ai_response", text);
  const std::string frame = w.Body();
  if (!frame.starts_with("data: ") || !frame.ends_with("\n\n")) FUZZ_FAIL();
  const std::string payload = frame.substr(6, frame.size() - 8);
  if (payload != handlers::formatSSEPayload("ai_response", text, "")) FUZZ_FAIL();
  for (unsigned char c : payload) {
    if (c < 0x20 || c == 0x7f) FUZZ_FAIL();
  }

  const auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object() || j.size() != 2 || j.value("type", "") != "ai_response") FUZZ_FAIL();
  const auto message = j.find("message");
  if (message == j.end() || !message->is_string()) FUZZ_FAIL();
  if (message->get<std::string>() != WellFormed(text)) FUZZ_FAIL();

  const std::string quoted = logger::Quote(text);
  if (!nlohmann::json::parse(quoted, nullptr, false).is_discarded() && logger::QuoteJSON(text) != quoted) {
    FUZZ_FAIL();
  }
  return 0;
}

// ConversionTrackRequest decoding of arbitrary bodies, on the stack size of
// a connection thread: never throws or crashes; a decoded request holds
// valid UTF-8 and, written back as JSON, decodes to the same request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "handlers/conversion.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  fuzzsupport::RunOnServiceStack([&] {
    auto req = handlers::DecodeConversionTrackRequest(body);
    if (!req) {
      if (req.error().code != common::Code::invalid_argument) FUZZ_FAIL();
      return;
    }
    if (!fuzzsupport::ValidUTF8(req->chatId) || !fuzzsupport::ValidUTF8(req->conversionType)) {
      FUZZ_FAIL();
    }
    const nlohmann::json back = {{"conversionType", req->conversionType}, {"chatId", req->chatId}};
    auto again = handlers::DecodeConversionTrackRequest(back.dump());
    if (!again || again->chatId != req->chatId || again->conversionType != req->conversionType) {
      FUZZ_FAIL();
    }
  });
  return 0;
}

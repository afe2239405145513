// MessageRequest decoding of arbitrary bodies, on the stack size of a
// connection thread: never throws or crashes, and a decoded request
//  - holds only valid UTF-8 texts and, when present, an object as sourceInfo;
//  - written back as JSON decodes to the same request;
// and ParseBotID accepts exactly an optional sign and decimal digits in range.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "handlers/chat.hpp"

namespace {

nlohmann::json Encode(const handlers::MessageRequest& r) {
  nlohmann::json j = {{"botId", r.botId}, {"chatId", r.chatId}, {"referral", r.referral}};
  j["messages"] = nlohmann::json::array();
  for (const auto& m : r.messages) j["messages"].push_back({{"role", m.role}, {"content", m.content}});
  if (r.sourceInfo) j["sourceInfo"] = *r.sourceInfo;
  return j;
}

bool Same(const handlers::MessageRequest& a, const handlers::MessageRequest& b) {
  if (a.botId != b.botId || a.chatId != b.chatId || a.referral != b.referral) return false;
  if (a.messages.size() != b.messages.size() || a.sourceInfo.has_value() != b.sourceInfo.has_value()) return false;
  for (std::size_t i = 0; i < a.messages.size(); ++i) {
    if (a.messages[i].role != b.messages[i].role || a.messages[i].content != b.messages[i].content) return false;
  }
  return !a.sourceInfo || *a.sourceInfo == *b.sourceInfo;
}

void CheckBotID(const std::string& text) {
  const auto id = handlers::ParseBotID(text);
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool shaped = !digits.empty();
  for (char c : digits) shaped &= c >= '0' && c <= '9';
  if (!shaped) {
    if (id) FUZZ_FAIL();
    return;
  }
  if (!id) {
    // Only out of range may fail: more than 19 significant digits or past the limit.
    std::string_view sig = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    if (sig.size() < 19) FUZZ_FAIL();
    return;
  }
  std::string back = std::to_string(*id);
  std::string_view want = digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
  if (*id < 0) back.erase(0, 1);
  if (back != want || (*id < 0 && text[0] != '-') || (*id > 0 && text[0] == '-')) FUZZ_FAIL();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  fuzzsupport::RunOnServiceStack([&] {
    auto req = handlers::DecodeMessageRequest(body);
    if (!req) {
      if (req.error().code != common::Code::invalid_argument) FUZZ_FAIL();
      return;
    }
    for (const std::string* s : {&req->botId, &req->chatId, &req->referral}) {
      if (!fuzzsupport::ValidUTF8(*s)) FUZZ_FAIL();
    }
    for (const auto& m : req->messages) {
      if (!fuzzsupport::ValidUTF8(m.role) || !fuzzsupport::ValidUTF8(m.content)) FUZZ_FAIL();
    }
    if (req->sourceInfo && !req->sourceInfo->is_object()) FUZZ_FAIL();

    auto again = handlers::DecodeMessageRequest(Encode(*req).dump());
    if (!again || !Same(*req, *again)) FUZZ_FAIL();
    CheckBotID(req->botId);
  });
  return 0;
}

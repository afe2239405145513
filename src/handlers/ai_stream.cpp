// The widget's event stream: event payloads and serialised writes.
#include <string>
#include <string_view>

#include "handlers/ai.hpp"
#include "logger/format.hpp"

namespace handlers {

void SSEStream::WriteFrame(std::string_view frame) {
  std::lock_guard<std::mutex> lock(mu_);
  // A failed write means the visitor has gone; generation carries on so the
  // turn is still recorded.
  (void)w_.Write(frame);
  (void)w_.Flush();
}

void SSEStream::PlainLine(std::string_view text) {
  std::string frame;
  frame.reserve(text.size() + 8);
  frame.append("data: ").append(text).append("\n\n");
  WriteFrame(frame);
}

std::string formatSSEPayload(std::string_view eventType, std::string_view message,
                             std::string_view toolName) {
  std::string out;
  out.reserve(eventType.size() + toolName.size() + message.size() + 40);
  out.append("{\"type\":\"").append(eventType).append("\"");
  if (!toolName.empty()) out.append(",\"tool\":\"").append(toolName).append("\"");
  out.append(",\"message\":").append(logger::Quote(message)).append("}");
  return out;
}

void streamSSE(SSEStream& stream, std::string_view eventType, std::string_view message,
               std::string_view toolName) {
  stream.WriteFrame("data: " + formatSSEPayload(eventType, message, toolName) + "\n\n");
}

}  // namespace handlers

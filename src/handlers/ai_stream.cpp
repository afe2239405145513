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

namespace {

// One event carrying `data`: each of its lines as its own "data: " line, then
// the blank line that ends the event. An event-stream client ends a line at
// CR, LF or CRLF and joins the data lines with LF, so it reads the text back
// whole, blank lines included (a CR comes back as LF).
std::string EventFrame(std::string_view data) {
  std::string frame;
  frame.reserve(data.size() + 8);
  size_t start = 0;
  for (;;) {
    const size_t end = data.find_first_of("\r\n", start);
    frame.append("data: ").append(data.substr(start, end - start)).push_back('\n');
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  frame.push_back('\n');
  return frame;
}

}  // namespace

void SSEStream::PlainLine(std::string_view text) { WriteFrame(EventFrame(text)); }

std::string formatSSEPayload(std::string_view eventType, std::string_view message,
                             std::string_view toolName) {
  std::string out;
  out.reserve(eventType.size() + toolName.size() + message.size() + 40);
  out.append("{\"type\":\"").append(eventType).append("\"");
  if (!toolName.empty()) out.append(",\"tool\":\"").append(toolName).append("\"");
  out.append(",\"message\":").append(logger::QuoteJSON(message)).append("}");
  return out;
}

void streamSSE(SSEStream& stream, std::string_view eventType, std::string_view message,
               std::string_view toolName) {
  stream.WriteFrame(EventFrame(formatSSEPayload(eventType, message, toolName)));
}

}  // namespace handlers

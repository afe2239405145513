// handlers/ai.hpp: answer generation for one chat turn, and the widget's
// event stream.
//
// GenerateAIResponseStream writes the whole answer to the chat request's
// response as Server-Sent Events and records the assistant's turn. The caller
// (the chat endpoint) sets the event-stream headers first and writes nothing
// itself. The call blocks until the answer is complete; model calls are not
// tied to the visitor's connection, so a visitor who leaves does not stop
// generation or recording. Safe to call from many request threads at once.
//
//   std::vector<handlers::AIMessage> conv{{"system", sys}, {"user", text}};
//   w.Header().Set("Content-Type", "text/event-stream");
//   handlers::GenerateAIResponseStream(w, conv, *bot, chatID, bot->ID,
//                                      coreTools, optionalTools);
//
// SSEStream is one response's event channel: every event (write + flush) is
// emitted under its lock, so tool tasks running side by side never interleave
// their events. Write failures are ignored: the visitor may have gone.
//
//   handlers::SSEStream events(w);
//   handlers::streamSSE(events, "engagement", "Thinking...", "thinking");
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/bot.hpp"
#include "http/types.hpp"

namespace handlers {

// One conversation entry: Role is "system", "user" or "assistant".
struct AIMessage {
  std::string Role;
  std::string Content;
};

// Produces the bot's answer to one chat turn. `messages` starts with the
// system entry and ends with the visitor's new text (role "user").
void GenerateAIResponseStream(http::ResponseWriter& w, const std::vector<AIMessage>& messages,
                              const db::Bot& bot, const std::string& chatID, std::int64_t botID,
                              const std::vector<std::string>& coreTools,
                              const std::vector<std::string>& optionalTools);

// Removes the reasoning block that recording appends to an assistant turn
// ("\n\n<thinking>\n...</thinking>"): the text before the first "<thinking>"
// joined to the text after the first "</thinking>", trimmed. Texts missing
// either tag come back unchanged. Used on history before it reaches the model.
std::string stripThinkingTags(std::string_view text);

// The event channel of one response. Thread-safe.
class SSEStream {
 public:
  explicit SSEStream(http::ResponseWriter& w) : w_(w) {}
  SSEStream(const SSEStream&) = delete;
  SSEStream& operator=(const SSEStream&) = delete;

  // Writes `frame` as it is and flushes, both under the lock. Failures are
  // ignored.
  void WriteFrame(std::string_view frame);
  // "data: " + text + "\n\n", not JSON (the direct fallback's error lines).
  // A text of several lines gets one "data: " line per line, so that an
  // event-stream client reads it back as one event.
  void PlainLine(std::string_view text);

  http::ResponseWriter& Writer() { return w_; }

 private:
  http::ResponseWriter& w_;
  std::mutex mu_;  // guards writes and flushes on w_
};

// The JSON payload of one event, members in this order and without spaces:
//   {"type":"<type>","tool":"<tool>","message":<message>}
// with the "tool" member only when toolName is not empty. type and tool are
// fixed identifiers and inserted as they are; message is written by
// logger::QuoteJSON (the %q literal wherever that is JSON), so every payload
// parses as JSON and gives back the text (invalid UTF-8 as U+FFFD).
std::string formatSSEPayload(std::string_view eventType, std::string_view message,
                             std::string_view toolName);

// Writes one event ("data: " + payload + "\n\n"; the payload is one line) and
// flushes at once.
void streamSSE(SSEStream& stream, std::string_view eventType, std::string_view message,
               std::string_view toolName = "");

}  // namespace handlers

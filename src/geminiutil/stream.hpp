// geminiutil/stream.hpp: incremental readers for the two framings of
// streamGenerateContent. Bytes go in as they arrive, cut anywhere; complete
// payloads come out.
//
// SSEReader (alt=sse): CRLF and CR count as LF; an event ends at a blank
// line; "data:" lines (with or without the space) are joined with "\n";
// "event:", "id:", "retry:" and ":" comment lines are ignored. An event made
// of lines without a field name (the API's bare, pretty-printed error object
// sent mid-stream) is handed over as its raw text with Event::data false.
//
// JSONObjectReader (streamed JSON array, or any run of JSON objects): cuts out
// each top-level {...}, skipping white space, '[', ',' and ']' between them;
// braces inside strings (escapes included) do not count. An element garbled
// on the way (cut short, unbalanced) is handed over as its text up to the
// next separator or closing bracket at the start of a line, where the API's
// framing puts them; the elements after it still come out whole.
//
// Not thread-safe; one reader per stream.
//
//   geminiutil::SSEReader sse;
//   for (auto& ev : sse.Feed(bytes)) handle(ev.payload);
//   for (auto& ev : sse.Finish()) handle(ev.payload);   // at end of body
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace geminiutil {

class SSEReader {
 public:
  struct Event {
    std::string payload;  // joined data lines, or the raw text of a non-data event
    bool data = true;     // false: the event had no "data:" line
  };
  // Consumes bytes; returns every event completed by them, in order.
  std::vector<Event> Feed(std::string_view bytes);
  // End of body: whatever is pending counts as a last event (if not blank).
  std::vector<Event> Finish();

 private:
  void TakeLine(std::string_view line, std::vector<Event>& out);
  void EndEvent(std::vector<Event>& out);

  std::string line_;  // the current, unfinished line
  bool last_cr_ = false;
  std::vector<std::string> data_;
  std::string raw_;   // lines without a field name, joined with "\n"
  bool any_data_ = false;
};

class JSONObjectReader {
 public:
  // Consumes bytes; returns every complete top-level object, as its text.
  std::vector<std::string> Feed(std::string_view bytes);
  // Text of an object begun but not finished (for logging a cut-off body).
  const std::string& Pending() const { return cur_; }
  // Whether the bytes so far end a whole body: no object unfinished and every
  // enclosing array closed (a body without one has only the first to judge).
  bool Complete() const { return depth_ == 0 && arrays_ <= 0; }

 private:
  std::string cur_;
  int depth_ = 0;
  int arrays_ = 0;  // enclosing arrays opened and not yet closed
  bool line_start_ = false;  // the last byte was a line feed
  bool separator_ = false;   // inside an object: a line began with ','

  bool in_string_ = false;
  bool escape_ = false;
};

}  // namespace geminiutil

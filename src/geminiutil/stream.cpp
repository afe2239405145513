// geminiutil/stream.cpp: SSE and JSON-object stream readers.
#include "geminiutil/stream.hpp"

namespace geminiutil {

std::vector<SSEReader::Event> SSEReader::Feed(std::string_view bytes) {
  std::vector<Event> out;
  for (char ch : bytes) {
    // The flag survives between calls, so a CRLF split over two blocks ends one line; a second,
    // empty line would close the event too early.
    if (ch == '\n' && last_cr_) {  // the LF of a CRLF: its line already ended at the CR
      last_cr_ = false;
      continue;
    }
    last_cr_ = (ch == '\r');
    if (ch == '\r' || ch == '\n') {
      TakeLine(line_, out);
      line_.clear();
    } else {
      line_.push_back(ch);
    }
  }
  return out;
}

std::vector<SSEReader::Event> SSEReader::Finish() {
  std::vector<Event> out;
  // A last line without a line break is still taken, then the open event is closed, so the reader
  // starts fresh afterwards.
  if (!line_.empty()) {
    TakeLine(line_, out);
    line_.clear();
  }
  EndEvent(out);
  last_cr_ = false;
  return out;
}

void SSEReader::TakeLine(std::string_view line, std::vector<Event>& out) {
  if (line.empty()) {
    EndEvent(out);
    return;
  }
  if (line.front() == ':') return;  // comment / keep-alive
  std::string_view field = line;
  std::string_view value;
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    // Only one space is dropped; further ones belong to the value.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (colon != std::string_view::npos && field == "data") {
    data_.emplace_back(value);
    any_data_ = true;
    return;
  }
  // A JSON line such as "code": 503 also has a colon, but its field name includes the quotes, so
  // it is kept as raw text.
  if (colon != std::string_view::npos && (field == "event" || field == "id" || field == "retry")) return;
  // Not an SSE field: part of a bare object (the API's mid-stream error).
  if (!raw_.empty()) raw_.push_back('\n');
  raw_.append(line);
}

void SSEReader::EndEvent(std::vector<Event>& out) {
  // An empty "data:" line still makes an event, while repeated blank lines make none. If both
  // kinds of text were gathered, the data event comes first.
  if (any_data_) {
    std::string joined;
    for (std::size_t i = 0; i < data_.size(); ++i) {
      if (i) joined.push_back('\n');
      joined += data_[i];
    }
    out.push_back(Event{std::move(joined), true});
  }
  if (!raw_.empty()) out.push_back(Event{std::move(raw_), false});
  data_.clear();
  raw_.clear();
  any_data_ = false;
}

namespace {
// The text of a garbled object up to where the next element begins, without
// the separator it ran into.
std::string GarbledPart(std::string text) {
  while (!text.empty() && (text.back() == ',' || text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\r' || text.back() == '\n')) {
    text.pop_back();
  }
  return text;
}
}  // namespace

std::vector<std::string> JSONObjectReader::Feed(std::string_view bytes) {
  std::vector<std::string> out;
  for (char ch : bytes) {
    // The streamed array puts every separator and its closing bracket at the
    // start of a line, where nothing inside a pretty-printed element ever
    // stands (and a raw line break never stands inside a string): met inside
    // an object, they mean that object was garbled. It is handed over as it
    // is (it will not decode) and the reading goes on with the next one.
    const bool lineStart = line_start_;
    line_start_ = ch == '\n';
    if (depth_ > 0) {
      if (lineStart && ch == ',') {
        separator_ = true;
      } else if (separator_ && ch == '{') {
        out.push_back(GarbledPart(std::move(cur_)));
        cur_.assign(1, ch);
        depth_ = 1;
        in_string_ = escape_ = separator_ = false;
        continue;
      } else if (separator_ && ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') {
        separator_ = false;
      } else if (lineStart && ch == ']') {
        out.push_back(GarbledPart(std::move(cur_)));
        cur_.clear();
        depth_ = 0;
        in_string_ = escape_ = false;
        --arrays_;
        continue;
      }
    }
    if (depth_ == 0) {
      if (ch == '{') {
        depth_ = 1;
        cur_.assign(1, ch);
      } else if (ch == '[') {
        ++arrays_;
      } else if (ch == ']') {
        --arrays_;
      }
      // white space and ',' between objects are skipped
      continue;
    }
    cur_.push_back(ch);
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (ch == '\\') {
        escape_ = true;
      } else if (ch == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (ch == '"') {
      in_string_ = true;
    } else if (ch == '{') {
      ++depth_;
    } else if (ch == '}') {
      if (--depth_ == 0) {
        out.push_back(std::move(cur_));
        cur_.clear();
      }
    }
  }
  return out;
}

}  // namespace geminiutil

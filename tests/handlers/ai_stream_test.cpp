// The widget event stream: payload shapes, quoting, framing as a standard
// event-stream client reads it, serialised writes.
#include <gtest/gtest.h>

#include <ostream>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai_test_support.hpp"
#include "handlers/ai.hpp"
#include "http/recorder.hpp"

namespace handlers {
namespace {

// The event-stream interpretation of an HTML user agent (EventSource): lines
// end at CRLF, LF or CR; "field: value" with one leading space dropped from
// the value; every "data" field adds its value and a line feed; an empty line
// dispatches the event without its last line feed; a comment (":...") and
// unknown fields are ignored; an unfinished event at the end is dropped.
struct ClientEvent {
  std::string type = "message";
  std::string data;
};

std::vector<ClientEvent> ReadEventStream(std::string_view body) {
  std::vector<ClientEvent> out;
  if (body.starts_with("\xef\xbb\xbf")) body.remove_prefix(3);
  std::string type, data;
  auto line_field = [&](std::string_view line) {
    if (line.empty()) {
      if (!data.empty()) {
        data.pop_back();
        out.push_back({type.empty() ? "message" : type, data});
      }
      type.clear();
      data.clear();
      return;
    }
    if (line.front() == ':') return;
    std::string_view field = line, value;
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      field = line.substr(0, colon);
      value = line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "event") type = value;
    if (field == "data") data.append(value).push_back('\n');
  };
  size_t start = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\n' && body[i] != '\r') continue;
    line_field(body.substr(start, i - start));
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return out;  // text after the last line end is an unfinished line
}

// The payloads the widget's own reader (static/widget.js, readStream) takes
// from the body: records split at a blank line followed by "data:" or ":",
// then each record's "data:" lines (one optional blank after the colon)
// joined with newlines.
std::vector<std::string> WidgetRecords(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = pos;
    for (;;) {
      end = body.find("\n\n", end);
      if (end == std::string::npos) break;
      std::string_view next = std::string_view(body).substr(end + 2);
      if (next.empty() || next.starts_with("data:") || next.starts_with(":")) break;
      end += 1;
    }
    std::string r = body.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? body.size() : end + 2;
    std::vector<std::string> lines;
    for (size_t at = 0; at <= r.size();) {
      size_t nl = r.find('\n', at);
      if (nl == std::string::npos) nl = r.size();
      std::string_view line = std::string_view(r).substr(at, nl - at);
      if (line.starts_with("data: ")) lines.emplace_back(line.substr(6));
      else if (line.starts_with("data:")) lines.emplace_back(line.substr(5));
      at = nl + 1;
    }
    if (lines.empty()) continue;
    std::string joined = lines[0];
    for (size_t i = 1; i < lines.size(); ++i) joined += "\n" + lines[i];
    out.push_back(std::move(joined));
  }
  return out;
}

struct PayloadCase {
  const char* name;
  std::string type, message, tool;
  std::string want;
};
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class PayloadTest : public testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadTest, FormatsMembersInOrderWithoutSpaces) {
  const auto& c = GetParam();
  EXPECT_EQ(formatSSEPayload(c.type, c.message, c.tool), c.want);
}

const PayloadCase kPayloadCases[] = {
    {"WithTool", "engagement", "Let me look...", "qdrant_text",
     R"({"type":"engagement","tool":"qdrant_text","message":"Let me look..."})"},
    {"WithoutTool", "ai_response", "Hi", "", R"({"type":"ai_response","message":"Hi"})"},
    {"EmptyMessage", "tool_result", "", "thinking", R"({"type":"tool_result","tool":"thinking","message":""})"},
    {"Escapes", "ai_response", "a\"b\\c\nd\te\r", "", R"({"type":"ai_response","message":"a\"b\\c\nd\te\r"})"},
    {"RawUTF8", "ai_response", "Caf\xC3\xA9 \xF0\x9F\x98\x80", "",
     "{\"type\":\"ai_response\",\"message\":\"Caf\xC3\xA9 \xF0\x9F\x98\x80\"}"},
    {"ControlAndInvalidBytes", "ai_response", std::string("\x01\a\v\x7f\xff", 5), "",
     "{\"type\":\"ai_response\",\"message\":\"\\u0001\\u0007\\u000b\\u007f\xef\xbf\xbd\"}"},
    {"NewerEmoji", "ai_response", "\xf0\x9f\xab\xa9", "",  // U+1FAE9
     R"({"type":"ai_response","message":"\ud83e\udee9"})"},
    {"NonBreakingSpace", "ai_response", "a\xC2\xA0" "b", "", R"({"type":"ai_response","message":"a\u00a0b"})"},
};

INSTANTIATE_TEST_SUITE_P(Shapes, PayloadTest, testing::ValuesIn(kPayloadCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(StreamSSETest, PayloadWithQuotesBackslashNewlineRoundTripsThroughJSON) {
  const std::string text = "He said \"hi\" \\ then\nleft\ttab";
  auto parsed = nlohmann::json::parse(formatSSEPayload("ai_response", text, ""));
  EXPECT_EQ(parsed["message"], text);
  EXPECT_FALSE(parsed.contains("tool"));
}

// Every payload reaches a standard client as one event whose JSON gives back
// the model's text (bytes that are not UTF-8 as U+FFFD).
struct RoundTripCase {
  const char* name;
  std::string text;
  std::string decoded;
};
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RoundTripTest : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, StandardClientParsesTheModelsText) {
  const auto& c = GetParam();
  http::ResponseRecorder w;
  SSEStream events(w);
  streamSSE(events, "ai_response", c.text);
  streamSSE(events, "engagement", c.text, "qdrant_text");
  const auto got = ReadEventStream(w.Body());
  ASSERT_EQ(got.size(), 2u) << w.Body();
  for (const auto& ev : got) {
    const auto j = nlohmann::json::parse(ev.data, nullptr, false);
    ASSERT_TRUE(j.is_object()) << ev.data;
    EXPECT_EQ(j["message"], c.decoded);
  }
  EXPECT_EQ(nlohmann::json::parse(got[0].data, nullptr, false)["type"], "ai_response");
  EXPECT_EQ(nlohmann::json::parse(got[1].data, nullptr, false)["tool"], "qdrant_text");
}

const RoundTripCase kRoundTripCases[] = {
    {"BellAndVerticalTab", "ring\a here\vthere", "ring\a here\vthere"},
    {"Delete", "a\x7f" "b", "a\x7f" "b"},
    {"NewerEmoji", "new \xf0\x9f\xab\xa9!", "new \xf0\x9f\xab\xa9!"},
    {"FlagOfEngland",
     "\xf0\x9f\x8f\xb4\xf3\xa0\x81\xa7\xf3\xa0\x81\xa2\xf3\xa0\x81\xa5\xf3\xa0\x81\xae\xf3\xa0\x81\xa7\xf3\xa0\x81\xbf",
     "\xf0\x9f\x8f\xb4\xf3\xa0\x81\xa7\xf3\xa0\x81\xa2\xf3\xa0\x81\xa5\xf3\xa0\x81\xae\xf3\xa0\x81\xa7\xf3\xa0\x81\xbf"},
    {"PrivateUse", "\xee\x80\x80 \xf3\xb0\x80\x80", "\xee\x80\x80 \xf3\xb0\x80\x80"},
    {"InvalidUTF8", "caf\xe9 \xe2\x82", "caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd"},
    {"MarkdownWithBlankLines", "# Title\n\nline\r\n\n- item\n", "# Title\n\nline\r\n\n- item\n"},
    {"LineAndParagraphSeparators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\xe2\x80\xa8" "b\xe2\x80\xa9"},
};

INSTANTIATE_TEST_SUITE_P(Texts, RoundTripTest, testing::ValuesIn(kRoundTripCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(StreamSSETest, WritesOneFrameAndFlushes) {
  http::ResponseRecorder w;
  SSEStream events(w);
  streamSSE(events, "engagement", "Thinking...", "thinking");
  ASSERT_EQ(w.Writes().size(), 1u);
  EXPECT_EQ(w.Writes()[0],
            "data: {\"type\":\"engagement\",\"tool\":\"thinking\",\"message\":\"Thinking...\"}\n\n");
  EXPECT_EQ(w.Flushes(), 1);
}

TEST(StreamSSETest, PlainLineIsNotJSON) {
  http::ResponseRecorder w;
  SSEStream events(w);
  events.PlainLine("AI service is not configured.");
  EXPECT_EQ(w.Body(), "data: AI service is not configured.\n\n");
  EXPECT_EQ(w.Flushes(), 1);
}

// A plain text of several lines goes out as one "data:" line per line, so
// a standard client rebuilds it whole (blank lines included).
TEST(StreamSSETest, PlainLinesOfSeveralLinesStayOneEvent) {
  http::ResponseRecorder w;
  SSEStream events(w);
  events.PlainLine("# Title\n\nSecond\n\n");
  events.PlainLine("");
  EXPECT_EQ(w.Writes().size(), 2u);
  EXPECT_EQ(w.Writes()[0], "data: # Title\ndata: \ndata: Second\ndata: \ndata: \n\n");
  EXPECT_EQ(w.Flushes(), 2);
  const auto got = ReadEventStream(w.Body());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "# Title\n\nSecond\n\n");
  EXPECT_EQ(got[1].data, "");
}

TEST(StreamSSETest, WriteFailureIsIgnored) {
  http::ResponseRecorder w;
  SSEStream events(w);
  w.Disconnect();
  streamSSE(events, "ai_response", "x");
  streamSSE(events, "ai_response", "xy");
  EXPECT_EQ(w.WriteCalls(), 2);
  EXPECT_EQ(w.Body(), "");
}

// Events from concurrent tool tasks must arrive whole: each Write() carries
// exactly one frame and no frame is split or merged.
TEST(StreamSSETest, ConcurrentEventsStayWhole) {
  http::ResponseRecorder w;
  SSEStream events(w);
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&events, t] {
      for (int i = 0; i < 50; ++i) {
        streamSSE(events, "tool_result", "", "tool" + std::to_string(t));
      }
    });
  }
  for (auto& t : tasks) t.join();
  const std::string body = w.Body();
  size_t frames = 0;
  for (size_t pos = 0; pos < body.size();) {
    auto end = body.find("\n\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string frame = body.substr(pos, end - pos);
    ASSERT_TRUE(frame.starts_with("data: {"));
    auto parsed = nlohmann::json::parse(frame.substr(6));
    EXPECT_EQ(parsed["type"], "tool_result");
    ++frames;
    pos = end + 2;
  }
  EXPECT_EQ(frames, 400u);
}

// The canned test stream reaches both a standard client and the widget's
// reader as nine growing Markdown texts, blank lines and all.
using CannedStreamTest = testing_support::GenerationTest;

TEST_F(CannedStreamTest, ReachesAStandardClientAndTheWidgetWhole) {
  env.testStream = true;
  Generate({{"system", "S"}, {"user", "Q"}, {"assistant", "Earlier"}});

  std::vector<std::string> want;
  std::string text;
  for (const auto& chunk : cannedMarkdownChunks()) want.push_back(text += chunk);
  ASSERT_EQ(want.size(), 9u);

  const auto got = ReadEventStream(w.Body());
  ASSERT_EQ(got.size(), want.size()) << w.Body();
  const auto records = WidgetRecords(w.Body());
  ASSERT_EQ(records.size(), want.size()) << w.Body();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].data, want[i]);
    EXPECT_EQ(records[i], want[i]);
  }
  EXPECT_NE(want.back().find("\n\n> This is a blockquote.\n\n---\n\nWant to try the contact form? "
                                "[Send us a message](#contact-form)\n\nThank you!"), std::string::npos);
}

}  // namespace
}  // namespace handlers

// The widget event stream: payload shapes, quoting, serialised writes.
#include <gtest/gtest.h>

#include <ostream>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "handlers/ai.hpp"
#include "http/recorder.hpp"

namespace handlers {
namespace {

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
    {"ControlAndInvalidBytes", "ai_response", std::string("\x01\a\xff", 3), "",
     R"({"type":"ai_response","message":"\x01\a\xff"})"},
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

}  // namespace
}  // namespace handlers

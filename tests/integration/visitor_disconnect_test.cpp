// A visitor who leaves while the answer streams: generation goes on to the
// end and the assistant's turn is still recorded, whole; the service keeps
// serving.
#include <gtest/gtest.h>

#include "http/raw_client.hpp"
#include "integration/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;

// The first value hangs up straight after sending, without reading. The other two wait for the
// first answer event, then either just close or call Reset() before closing.
enum class Leave { before_any_byte, after_first_piece, reset_after_first_piece };

struct DisconnectCase {
  std::string name;
  Leave leave;
  bool tools;  // through the answer with tool results instead of the direct request
};

// gtest prints a failing parameter through this operator, so messages show the case name instead
// of raw bytes.
std::ostream& operator<<(std::ostream& o, const DisconnectCase& c) { return o << c.name; }

class VisitorDisconnectTest : public ::testing::TestWithParam<DisconnectCase> {
 protected:
  void SetUp() override { ITEST_REQUIRE_DB(mdb_); }
  itest::MariaDB& mdb_ = itest::SharedMariaDB();
  itest::Upstreams up_;
};

// Content-Length counts the bytes of the dumped JSON, so the body is serialized once and that same
// string is both measured and sent.
std::string RawTurn(const nlohmann::json& body) {
  const std::string b = body.dump();
  return "POST /api/ai-chat/message HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Origin: http://localhost\r\nContent-Length: " +
         std::to_string(b.size()) + "\r\n\r\n" + b;
}

TEST_P(VisitorDisconnectTest, AssistantTurnIsStillRecorded) {
  const DisconnectCase& c = GetParam();
  itest::ServiceProcess svc(mdb_, up_);
  ASSERT_TRUE(svc.Start());
  // Only the tools case gets a text knowledge base, which leads its turn through a tool result
  // before the answer.
  const auto bot = itest::SeedBot(mdb_.Pool(), {.texts = c.tools});
  up_.AddDemoKnowledge(bot);
  up_.EditBrain([](itest::Brain& b) {
    // The spaces sit inside the pieces, because the recorded message is expected to be their plain
    // concatenation, "One two three four five."
    b.stream_reply = [](const fakes::GeminiRequest&) -> std::optional<fakes::GeminiReply> {
      return fakes::GeminiReply::Texts({"One ", "two ", "three ", "four ", "five."}).Delay(250ms);
    };
  });

  const std::string chat = itest::NewChatID(c.name);
  {
    httptest::RawConn conn(svc.Port());
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Send(RawTurn(itest::TurnBody(bot, chat, "Count to five"))));
    if (c.leave != Leave::before_any_byte) {
      auto head = conn.ReadHead();
      ASSERT_TRUE(head);
      EXPECT_EQ(head->status, 200);
      // Seeing the event type in the stream proves that the answer has begun, so the visitor
      // leaves in the middle of it.
      ASSERT_TRUE(conn.ReadUntil("\"ai_response\""));
      if (c.leave == Leave::reset_after_first_piece) conn.Reset();
    }
  }  // closed

  // The answer needs about a second more; it is recorded in full.
  std::vector<itest::LogRow> rows;
  // No client is left to see the turn end, so the chat log is polled. The lambda fills rows by
  // reference, which keeps the last read for the checks below.
  EXPECT_TRUE(itest::WaitFor(
      [&] {
        rows = itest::ChatLog(mdb_.Pool(), chat);
        return rows.size() >= 2;
      },
      10s));
  // This must stay an ASSERT: after a timeout rows may hold fewer than two entries, and the lines
  // below index both.
  ASSERT_EQ(itest::Roles(rows), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(rows[0].message, "Count to five");
  EXPECT_EQ(rows[1].message, "One two three four five.");
  EXPECT_GT(rows[1].completionTokens, 0);

  // Without this the next turn would get the five pieces again instead of the default "Happy to
  // help."
  up_.EditBrain([](itest::Brain& b) { b.stream_reply = nullptr; });
  auto next = itest::PostTurn(svc.Port(), itest::TurnBody(bot, itest::NewChatID(c.name), "Still there?"));
  EXPECT_EQ(next.status, 200) << next.Describe();
  EXPECT_EQ(next.LastAnswer(), "Happy to help.");
  EXPECT_TRUE(svc.Alive());
}

INSTANTIATE_TEST_SUITE_P(
    Leaving, VisitorDisconnectTest,
    ::testing::Values(DisconnectCase{"before_any_byte", Leave::before_any_byte, false},
                      DisconnectCase{"after_first_piece", Leave::after_first_piece, false},
                      DisconnectCase{"reset_after_first_piece", Leave::reset_after_first_piece, false},
                      DisconnectCase{"after_first_piece_with_tools", Leave::after_first_piece, true}),
    [](const ::testing::TestParamInfo<DisconnectCase>& i) { return i.param.name; });

}  // namespace

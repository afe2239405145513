// Hostile and broken HTTP against the running service: malformed requests,
// oversized heads and bodies, invalid UTF-8 wherever text enters, slow and
// half-closed clients. Each must get a sensible answer (or a closed
// connection) and the service must go on serving everybody else.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "http/raw_client.hpp"
#include "integration/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using httptest::RawConn;

class BadInputTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    itest::MariaDB& mdb = itest::SharedMariaDB();
    if (!mdb.Ok()) return;
    up_ = new itest::Upstreams();
    svc_ = new itest::ServiceProcess(mdb, *up_);
    started_ = svc_->Start();
    if (started_) bot_ = itest::SeedBot(mdb.Pool(), {});
  }
  static void TearDownTestSuite() {
    if (svc_) svc_->ExpectNoSecrets();
    delete svc_;
    delete up_;
    svc_ = nullptr;
    up_ = nullptr;
  }
  void SetUp() override {
    ITEST_REQUIRE_DB(itest::SharedMariaDB());
    ASSERT_TRUE(started_) << started_.message();
  }
  // Everybody else is still served, and the process still runs.
  void TearDown() override {
    ASSERT_TRUE(svc_->Alive()) << "the service died:\n" << svc_->Stderr();
    auto [status, body] = itest::Get(svc_->Port(), "/static/widget.css");
    EXPECT_EQ(status, 200) << body;
  }
  static unsigned short Port() { return svc_->Port(); }

  static std::string ChatPost(const std::string& body, const std::string& extra_headers = "") {
    return "POST /api/ai-chat/message HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  static std::string TurnJSON(const std::string& chat_id_literal, const std::string& content_literal) {
    return R"({"botId":")" + std::to_string(bot_) + R"(","chatId":)" + chat_id_literal +
           R"(,"messages":[{"role":"user","content":)" + content_literal + "}]}";
  }

  static inline itest::Upstreams* up_ = nullptr;
  static inline itest::ServiceProcess* svc_ = nullptr;
  static inline testing::AssertionResult started_ = testing::AssertionFailure() << "not started";
  static inline std::int64_t bot_ = 0;
};

struct RawCase {
  std::string name;
  std::function<std::string()> request;
  int status;          // expected status
  std::string body;    // expected body ("" = not checked)
  bool closes = true;  // the server closes the connection after answering
};

std::ostream& operator<<(std::ostream& o, const RawCase& c) { return o << c.name; }

class RawRequestTest : public BadInputTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawRequestTest, AnsweredSensibly) {
  const RawCase& c = GetParam();
  RawConn conn(Port());
  ASSERT_TRUE(conn.Connected());
  conn.Send(c.request());  // the server may refuse before taking all of it
  auto res = conn.ReadResponse();
  ASSERT_TRUE(res) << "no answer";
  EXPECT_EQ(res->status, c.status) << res->body;
  if (!c.body.empty()) {
    EXPECT_EQ(res->body, c.body);
  }
  if (res->status >= 400) {
    EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
  }
  if (c.closes) {
    EXPECT_TRUE(conn.ServerClosed());
  }
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

const std::string kBadUTF8 = "\xff\xfe\xc3\x28";  // stray bytes and a broken two-byte sequence

INSTANTIATE_TEST_SUITE_P(
    Requests, RawRequestTest,
    ::testing::Values(
        RawCase{"garbage_request_line", [] { return std::string("HELLO THERE\r\n\r\n"); }, 400, ""},
        RawCase{"request_line_without_version", [] { return std::string("GET /\r\n\r\n"); }, 400, ""},
        RawCase{"unknown_version", [] { return std::string("GET / HTTP/7.3\r\nHost: x\r\n\r\n"); }, 400, ""},
        RawCase{"header_without_colon", [] { return std::string("GET / HTTP/1.1\r\nHost x\r\n\r\n"); }, 400, ""},
        RawCase{"nul_in_target", [] { return "GET /st\0atic HTTP/1.1\r\nHost: x\r\n\r\n"s; }, 400, ""},
        RawCase{"nul_in_header_value",
                [] { return "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s; }, 400, ""},
        RawCase{"bad_content_length",
                [] { return std::string("POST /api/ai-chat/message HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n"); },
                400, ""},
        RawCase{"oversized_header_field",
                [] { return "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + Repeat('a', 70 * 1024) + "\r\n\r\n"; }, 431, ""},
        RawCase{"too_many_header_fields",
                [] {
                  std::string r = "GET / HTTP/1.1\r\nHost: x\r\n";
                  for (int i = 0; i < 3000; ++i) r += "X-H" + std::to_string(i) + ": " + Repeat('v', 20) + "\r\n";
                  return r + "\r\n";
                },
                431, ""},
        RawCase{"oversized_target", [] { return "GET /" + Repeat('p', 70 * 1024) + " HTTP/1.1\r\nHost: x\r\n\r\n"; },
                431, ""},
        // The head announces 2 MiB; the answer comes before any body byte.
        RawCase{"oversized_body_by_length",
                [] {
                  return std::string("POST /api/ai-chat/message HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                     "Content-Length: 2097152\r\n\r\n");
                },
                413, "Request body too large\n"},
        RawCase{"oversized_body_chunked",
                [] {
                  return "POST /api/ai-chat/message HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "100000\r\n" + Repeat('x', 0x100000) + "\r\n10\r\n" + Repeat('y', 16) + "\r\n0\r\n\r\n";
                },
                413, "Request body too large\n"},
        // Invalid UTF-8 in JSON text is no JSON: refused as an undecodable body.
        RawCase{"invalid_utf8_in_json_chat_id",
                [] { return BadInputTest::ChatPost(BadInputTest::TurnJSON("\"" + kBadUTF8 + "\"", "\"Hi\"")); }, 400,
                "Invalid request body\n", false},
        RawCase{"invalid_utf8_in_json_message",
                [] { return BadInputTest::ChatPost(BadInputTest::TurnJSON("\"c1\"", "\"Hi " + kBadUTF8 + "\"")); }, 400,
                "Invalid request body\n", false},
        RawCase{"lone_surrogate_escape_in_json",
                [] { return BadInputTest::ChatPost(BadInputTest::TurnJSON("\"c1\"", R"("Hi \ud800 there")")); }, 400,
                "Invalid request body\n", false},
        RawCase{"invalid_utf8_in_json_key",
                [] {
                  return BadInputTest::ChatPost("{\"" + kBadUTF8 + "\":1," + BadInputTest::TurnJSON("\"c1\"", "\"Hi\"").substr(1));
                },
                400, "Invalid request body\n", false},
        RawCase{"invalid_utf8_in_bot_id",
                [] { return BadInputTest::ChatPost(R"({"botId":")" + kBadUTF8 + R"(","chatId":"c","messages":[{"role":"user","content":"x"}]})"); },
                400, "Invalid request body\n", false},
        // Raw and percent-encoded invalid UTF-8 in targets and query values.
        RawCase{"invalid_utf8_raw_in_static_path",
                [] { return "GET /static/" + kBadUTF8 + ".js HTTP/1.1\r\nHost: x\r\n\r\n"; }, 404, "", false},
        RawCase{"invalid_utf8_escaped_in_static_path",
                [] { return std::string("GET /static/%FF%FE%C3%28.js HTTP/1.1\r\nHost: x\r\n\r\n"); }, 404, "", false}),
    [](const ::testing::TestParamInfo<RawCase>& i) { return i.param.name; });

// Invalid UTF-8 in query values and headers of the pages and the chat
// endpoint: whatever the status, the answer is complete and well-formed.
struct LooseCase {
  std::string name;
  std::function<std::string()> request;
};
std::ostream& operator<<(std::ostream& o, const LooseCase& c) { return o << c.name; }

class LooseRequestTest : public BadInputTest, public ::testing::WithParamInterface<LooseCase> {};

TEST_P(LooseRequestTest, GetsACompleteAnswer) {
  RawConn conn(Port(), 15s);
  ASSERT_TRUE(conn.Connected());
  ASSERT_TRUE(conn.Send(GetParam().request()));
  auto res = conn.ReadResponse();
  ASSERT_TRUE(res) << "no complete answer";
  EXPECT_GE(res->status, 200);
  EXPECT_LT(res->status, 600);
  EXPECT_NE(res->status, 500) << res->body;
  if (!res->body.empty()) {
    EXPECT_FALSE(res->Header("Content-Type").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LooseRequestTest,
    ::testing::Values(
        LooseCase{"iframe_escaped_bad_utf8_bot_id",
                  [] { return std::string("GET /iframe?botId=%FF%FE%C3%28 HTTP/1.1\r\nHost: x\r\n\r\n"); }},
        LooseCase{"iframe_raw_bad_utf8_query", [] { return "GET /iframe?botId=1&x=" + kBadUTF8 + " HTTP/1.1\r\nHost: x\r\n\r\n"; }},
        LooseCase{"iframe_real_bot_bad_utf8_referer",
                  [] {
                    return "GET /iframe?botId=" + std::to_string(BadInputTest::bot_) +
                           " HTTP/1.1\r\nHost: x\r\nReferer: http://" + kBadUTF8 + "/\r\n\r\n";
                  }},
        LooseCase{"iframe_real_bot_bad_utf8_forwarded_host",
                  [] {
                    return "GET /iframe?botId=" + std::to_string(BadInputTest::bot_) +
                           " HTTP/1.1\r\nHost: x\r\nX-Forwarded-Host: " + kBadUTF8 + "\r\nX-Forwarded-Proto: " + kBadUTF8 +
                           "\r\n\r\n";
                  }},
        LooseCase{"testbot_bad_utf8_query", [] { return "GET /testbot?botId=%FF" + kBadUTF8 + " HTTP/1.1\r\nHost: x\r\n\r\n"; }},
        LooseCase{"conversion_bad_utf8_values",
                  [] {
                    const std::string b = R"({"chatId":")" + kBadUTF8 + R"(","conversionType":"phone)" + kBadUTF8 + "\"}";
                    return "POST /api/ai-chat/track-conversion HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
                  }},
        LooseCase{"chat_options_bad_utf8_origin",
                  [] {
                    return "OPTIONS /api/ai-chat/message HTTP/1.1\r\nHost: x\r\nOrigin: http://" + kBadUTF8 + "\r\n\r\n";
                  }},
        // A real turn whose only oddity is the Origin header.
        LooseCase{"chat_turn_bad_utf8_origin",
                  [] {
                    return BadInputTest::ChatPost(BadInputTest::TurnJSON("\"" + itest::NewChatID("origin") + "\"", "\"Hi\""),
                                                  "Origin: http://" + kBadUTF8 + "\r\n");
                  }}),
    [](const ::testing::TestParamInfo<LooseCase>& i) { return i.param.name; });

// Climbing out of static/ with dot segments, plain or escaped: at most a
// redirect to the cleaned path, which is not a file of static/.
TEST_F(BadInputTest, DotSegmentsNeverLeaveTheStaticDirectory) {
  for (const std::string target :
       {"/static/../../../../etc/passwd", "/static/..%2F..%2F..%2Fetc%2Fpasswd", "/static/%2E%2E/%2E%2E/etc/passwd",
        "/static/....//....//etc/passwd", "/static/..\\..\\etc\\passwd"}) {
    RawConn conn(Port());
    ASSERT_TRUE(conn.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto res = conn.ReadResponse();
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->body.find("root:"), std::string::npos) << target;
    if (res->status == 301) {
      const std::string to = res->Header("Location");
      auto [status, body] = itest::Get(Port(), to.empty() || to[0] != '/' ? "/" + to : to);
      EXPECT_EQ(status, 404) << target << " -> " << to;
      EXPECT_EQ(body.find("root:"), std::string::npos) << target;
    } else {
      EXPECT_TRUE(res->status == 400 || res->status == 404) << target << ": " << res->status;
    }
  }
}

// A client that trickles its request a few bytes at a time is served in the
// end, and nobody waits for it meanwhile.
TEST_F(BadInputTest, SlowClientIsServedAndDelaysNobody) {
  const std::string req = "GET /static/widget.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  RawConn slow(Port(), 10s);
  ASSERT_TRUE(slow.Connected());
  std::atomic<bool> sent_all{false};
  std::thread trickle([&] {
    for (size_t i = 0; i < req.size(); i += 3) {
      slow.Send(req.substr(i, 3));
      std::this_thread::sleep_for(60ms);
    }
    sent_all = true;
  });
  std::this_thread::sleep_for(100ms);
  auto [status, body] = itest::Get(Port(), "/static/widget.css");
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(sent_all.load()) << "another client was served only after the slow one";
  trickle.join();
  auto res = slow.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, body);
}

// Many clients that open a connection and send half a head, then nothing.
TEST_F(BadInputTest, StalledHeadsDoNotBlockOthers) {
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 64; ++i) {
    stalled.push_back(std::make_unique<RawConn>(Port()));
    ASSERT_TRUE(stalled.back()->Connected());
    stalled.back()->Send("POST /api/ai-chat/message HTTP/1.1\r\nHost: x\r\nContent-Le");
  }
  for (int i = 0; i < 5; ++i) {
    auto [status, body] = itest::Get(Port(), "/static/widget.css");
    EXPECT_EQ(status, 200) << body;
  }
  stalled.clear();  // all of them vanish at once
}

// A body cut off by the client: nothing is stored, nothing hangs.
TEST_F(BadInputTest, BodyCutOffByTheClient) {
  const std::string chat = itest::NewChatID("cut");
  const std::string full = ChatPost(TurnJSON("\"" + chat + "\"", "\"Hello\""));
  {
    RawConn conn(Port());
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Send(full.substr(0, full.size() - 10)));
    conn.ShutdownWrite();
    // Either an error answer or a plain close; never a turn.
    auto res = conn.ReadResponse();
    if (res) {
      EXPECT_EQ(res->status, 400) << res->body;
    }
  }
  {
    RawConn conn(Port());
    ASSERT_TRUE(conn.Send(full.substr(0, full.size() - 10)));
    conn.Reset();
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(itest::ChatLog(itest::SharedMariaDB().Pool(), chat).empty());
}

// A client that sends its whole request and then closes its sending side
// still gets the whole answer: a static file, and a whole chat turn.
TEST_F(BadInputTest, HalfClosedClientGetsTheWholeAnswer) {
  {
    RawConn conn(Port());
    ASSERT_TRUE(conn.Send("GET /static/widget.css HTTP/1.1\r\nHost: x\r\n\r\n"));
    conn.ShutdownWrite();
    auto res = conn.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->body.empty());
  }
  const std::string chat = itest::NewChatID("halfclosed");
  RawConn conn(Port(), 10s);
  ASSERT_TRUE(conn.Send(ChatPost(TurnJSON("\"" + chat + "\"", "\"Hello\""), "Origin: http://localhost\r\n")));
  conn.ShutdownWrite();
  auto res = conn.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const auto events = itest::ParseSSE(res->body);
  ASSERT_FALSE(events.empty()) << res->body;
  EXPECT_EQ(events.back().type, "ai_response");
  EXPECT_EQ(events.back().message, "Happy to help.");
  EXPECT_EQ(itest::Roles(itest::ChatLog(itest::SharedMariaDB().Pool(), chat)),
            (std::vector<std::string>{"user", "assistant"}));
}

// Half a head and then the sending side closed: the connection ends.
TEST_F(BadInputTest, HalfClosedInsideTheHeadEndsTheConnection) {
  RawConn conn(Port());
  ASSERT_TRUE(conn.Send("GET /static/widget.css HTTP/1.1\r\nHost: x\r\nX-Par"));
  conn.ShutdownWrite();
  auto res = conn.ReadResponse();
  if (res) {
    EXPECT_EQ(res->status, 400);
  }
  EXPECT_TRUE(conn.ServerClosed());
}

}  // namespace

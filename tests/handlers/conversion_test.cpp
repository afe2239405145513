#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/testdb.hpp"
#include "handlers/chat.hpp"
#include "handlers/conversion.hpp"
#include "handlers/limits.hpp"
#include "http/raw_client.hpp"
#include "http/recorder.hpp"
#include "http/server.hpp"
#include "logger/logger.hpp"

namespace {

// Builds the request by hand, without headers or a client address; tests that need an address add
// it themselves.
http::Request Post(std::string body, std::string method = "POST") {
  http::Request r;
  r.method = std::move(method);
  r.target = r.path = "/api/ai-chat/track-conversion";
  r.body = std::move(body);
  return r;
}

// Joins the five counters of a chat in a fixed order, so "0,0,0,2,0" means two booking clicks.
// CONCAT_WS leaves out NULLs, so a counter that is NULL would shorten the text and fail the
// comparison.
std::string Counters(const std::string& chat) {
  return testdb::Scalar(
      "SELECT CONCAT_WS(',', phone_number_clicks, whatsapp_number_clicks, email_address_clicks, "
      "booking_button_clicks, form_submit) FROM aiChatBotConversions WHERE chatId = ?",
      {db::Param::Text(chat)});
}

class TrackConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the truncation, which already needs the database.
    VELTO_REQUIRE_DB();
    testdb::Truncate();
  }
};

struct RejectCase {
  const char* name;
  const char* method;
  const char* body;
  int status;
  // Without the line feed that ends the body; the test adds it.
  const char* text;
  const char* logLine;  // error line, prefix
};

// Takes the database set-up from the fixture and the row from the parameter interface, so the
// tables are cleared for each row.
class TrackConversionRejectTest : public TrackConversionTest,
                                  public ::testing::WithParamInterface<RejectCase> {};

TEST_P(TrackConversionRejectTest, PlainTextErrorAndNothingCounted) {
  const RejectCase& c = GetParam();
  // Opened before the handler runs, since it has to see the lines written during the call.
  logger::LogCapture capture;
  http::ResponseRecorder w;
  handlers::ServeConversionTrack({}, w, Post(c.body, c.method));
  EXPECT_EQ(w.Status(), c.status);
  EXPECT_EQ(w.Body(), std::string(c.text) + "\n");
  EXPECT_EQ(w.HeaderFields().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.HeaderFields().Get("X-Content-Type-Options"), "nosniff");
  // Refusals carry no CORS header either, so a browser won't let a page of another origin read
  // them.
  EXPECT_FALSE(w.HeaderFields().Has("Access-Control-Allow-Origin"));
  // Looks for a part of a line, because decoding errors go on with details that the table leaves
  // out.
  EXPECT_TRUE(capture.Contains(logger::Level::error, c.logLine)) << capture.Dump();
  // Expected for refused methods too: the call is logged whatever becomes of it.
  EXPECT_TRUE(capture.Has(logger::Level::info, std::string("📊 Conversion tracking API called: ") +
                                                   c.method + " /api/ai-chat/track-conversion"));
  EXPECT_EQ(testdb::Scalar("SELECT COUNT(*) FROM aiChatBotConversions"), "0");
}

// The rows also fix the order of the checks: method, decoding, chatId, then conversionType. With
// both fields empty the answer is about chatId. A null body or null chatId decodes and then counts
// as missing, while a number already fails in decoding. Types are compared with case, and OPTIONS
// is refused like GET.
const RejectCase kRejects[] = {
    {"Get", "GET", "", 405, "Method not allowed", "❌ Invalid method for conversion tracking: GET"},
    {"Options", "OPTIONS", "", 405, "Method not allowed",
     "❌ Invalid method for conversion tracking: OPTIONS"},
    {"NotJSON", "POST", "chatId=1", 400, "Invalid request body", "❌ Error decoding conversion track request: "},
    {"Empty", "POST", "", 400, "Invalid request body", "❌ Error decoding conversion track request: "},
    {"Array", "POST", "[]", 400, "Invalid request body", "❌ Error decoding conversion track request: "},
    {"NumberChatID", "POST", R"({"chatId":5,"conversionType":"form_submit"})", 400,
     "Invalid request body", "❌ Error decoding conversion track request: "},
    {"ObjectType", "POST", R"({"chatId":"c","conversionType":{}})", 400, "Invalid request body",
     "❌ Error decoding conversion track request: "},
    {"BothEmpty", "POST", R"({"chatId":"","conversionType":""})", 400, "chatId is required",
     "❌ Missing chatId in conversion track request"},
    {"NullBody", "POST", "null", 400, "chatId is required",
     "❌ Missing chatId in conversion track request"},
    {"NullChatID", "POST", R"({"chatId":null,"conversionType":"form_submit"})", 400,
     "chatId is required", "❌ Missing chatId in conversion track request"},
    {"NoType", "POST", R"({"chatId":"c"})", 400, "conversionType is required",
     "❌ Missing conversionType in conversion track request"},
    {"CaseDiffers", "POST", R"({"chatId":"c","conversionType":"Form_Submit"})", 400,
     "Invalid conversionType", "Invalid conversionType: Form_Submit"},
    {"Unknown", "POST", R"({"chatId":"c","conversionType":"clicks"})", 400, "Invalid conversionType",
     "Invalid conversionType: clicks"},
};

INSTANTIATE_TEST_SUITE_P(Requests, TrackConversionRejectTest, ::testing::ValuesIn(kRejects),
                         [](const auto& p) { return std::string(p.param.name); });

// The JSON reader would stop at the NUL and count the object before it.
TEST_F(TrackConversionTest, GarbageAfterANulByteIsRefused) {
  // The part before the NUL is a complete, valid report, so accepting it would show up as a row in
  // the table.
  http::ResponseRecorder w;
  handlers::ServeConversionTrack(
      {}, w, Post(std::string(R"({"chatId":"c","conversionType":"form_submit"})") + '\0' + "x"));
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(testdb::Scalar("SELECT COUNT(*) FROM aiChatBotConversions"), "0");
}

// The same report sent twice counts twice; there is no check for repeats. The botId in the body is
// accepted and doesn't get in the way.
TEST_F(TrackConversionTest, ValidReportsCountEveryTime) {
  const std::string body =
      R"({"chatId":"chat-9","conversionType":"booking_button_clicks","botId":"7"})";
  for (int i = 1; i <= 2; ++i) {
    // A new capture for each round, so the lines of the first report can't satisfy the checks of
    // the second.
    logger::LogCapture capture;
    http::ResponseRecorder w;
    handlers::ServeConversionTrack({}, w, Post(body));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.HeaderFields().Get("Content-Type"), "application/json");
    // Compared byte for byte, including the order of the keys and the final line feed.
    EXPECT_EQ(w.Body(), "{\"message\":\"Conversion tracked successfully\",\"success\":true}\n");
    EXPECT_TRUE(capture.Has(logger::Level::info,
                            "📊 Conversion tracking request: chatID=chat-9, type=booking_button_clicks"));
    EXPECT_TRUE(capture.Has(logger::Level::info,
                            "🔄 Calling db.IncrementConversion for chatID=chat-9, type=booking_button_clicks"));
    EXPECT_TRUE(capture.Has(logger::Level::info,
                            "✅ Conversion tracking completed successfully: chatID=chat-9, "
                            "type=booking_button_clicks"));
    // The first round finds no row for this chat and must end at 1, the second raises the same row
    // to 2; the other counters stay 0.
    EXPECT_EQ(Counters("chat-9"), "0,0,0," + std::to_string(i) + ",0");
  }
}

TEST_F(TrackConversionTest, CountingFailureIs500) {
  ASSERT_TRUE(testdb::Exec("RENAME TABLE aiChatBotConversions TO aiChatBotConversionsOff"));
  logger::LogCapture capture;
  http::ResponseRecorder w;
  handlers::ServeConversionTrack({}, w, Post(R"({"chatId":"c","conversionType":"form_submit"})"));
  ASSERT_TRUE(testdb::Exec("RENAME TABLE aiChatBotConversionsOff TO aiChatBotConversions"));
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), "Error tracking conversion\n");
  // The test database has the unique key: the count is one upsert.
  EXPECT_TRUE(capture.Contains(logger::Level::error,
                               "❌ Error incrementing conversion: error creating conversion record: "))
      << capture.Dump();
}

// Reports spend the same budget per client as chat turns: over it, 429 with
// the wait, and nothing is counted. Other clients go on.
TEST_F(TrackConversionTest, SharesTheClientTurnBudgetWithTheChatEndpoint) {
  // A clock set by hand. The limiter's lambda captures it by reference, so changing now moves the
  // limiter's time without any waiting.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  handlers::RateLimiter perClient(2, 100, [&] { return now; });
  handlers::ChatDeps chat = handlers::DefaultChatDeps();
  // Both endpoints point to the same limiter object, which is what makes the budget common; it is
  // declared first and so outlives both sets of deps.
  chat.clientLimiter = &perClient;
  chat.botLimiter = nullptr;
  handlers::ConversionDeps deps{.clientLimiter = &perClient};
  const std::string body = R"({"chatId":"shared-1","conversionType":"form_submit"})";
  // Takes the request by value and sets the client address, which decides whose budget is spent.
  auto from = [](http::Request r, const char* ip) {
    r.client_ip = ip;
    return r;
  };

  // A chat turn that can't be decoded is enough to spend from the budget, and it ends there with a
  // 400.
  http::Request turn = Post("{not json");
  turn.target = turn.path = "/api/ai-chat/message";
  http::ResponseRecorder spent;
  handlers::ServeChatMessage(chat, spent, from(turn, "203.0.113.9"));
  EXPECT_EQ(spent.Status(), 400);  // decoded after the budget was spent

  // The second and last request the budget of 2 allows: one chat turn plus one report.
  http::ResponseRecorder first;
  handlers::ServeConversionTrack(deps, first, from(Post(body), "203.0.113.9"));
  EXPECT_EQ(first.Status(), 200);
  http::ResponseRecorder refused;
  handlers::ServeConversionTrack(deps, refused, from(Post(body), "203.0.113.9"));
  EXPECT_EQ(refused.Status(), 429);
  EXPECT_EQ(refused.Body(), "Too many requests, please wait a moment\n");
  // The wait in seconds; moving the clock by exactly this much further down lets the client in
  // again.
  EXPECT_EQ(refused.HeaderFields().Get("Retry-After"), "30");
  EXPECT_EQ(refused.HeaderFields().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(refused.HeaderFields().Has("Access-Control-Allow-Origin"));
  // Still 1, so the refused report was stopped before counting.
  EXPECT_EQ(Counters("shared-1"), "0,0,0,0,1");

  // A different address has a budget of its own, though its report goes to the same chat and
  // raises the same counter.
  http::ResponseRecorder other;
  handlers::ServeConversionTrack(deps, other, from(Post(body), "198.51.100.4"));
  EXPECT_EQ(other.Status(), 200);
  now += std::chrono::seconds(30);
  http::ResponseRecorder later;
  handlers::ServeConversionTrack(deps, later, from(Post(body), "203.0.113.9"));
  EXPECT_EQ(later.Status(), 200);
  // The first, the other client's and the later report; the refused one is missing from the sum.
  EXPECT_EQ(Counters("shared-1"), "0,0,0,0,3");
}

// A chat id or conversion type with CR/LF used to write a forged line of its
// own into the production log.
struct ForgeCase {
  const char* name;
  std::string chatId;
  std::string type;
  std::string line;  // an info or error line that must be written as is
  // Also decides the expected status, 200 or 400, and whether the table holds one row or none.
  bool counted;
};
void PrintTo(const ForgeCase& c, std::ostream* os) { *os << c.name; }

class TrackConversionLogTest : public TrackConversionTest,
                               public ::testing::WithParamInterface<ForgeCase> {};

TEST_P(TrackConversionLogTest, VisitorValuesAreEscaped) {
  const ForgeCase& c = GetParam();
  logger::LogCapture capture;
  http::ResponseRecorder w;
  // dump() writes control characters as JSON escapes, so the body is valid and the handler decodes
  // them back to the real bytes.
  handlers::ServeConversionTrack(
      {}, w, Post(nlohmann::json{{"chatId", c.chatId}, {"conversionType", c.type}}.dump()));
  EXPECT_EQ(w.Status(), c.counted ? 200 : 400);
  bool found = false;
  for (const auto& line : capture.Lines()) {
    // Applies to all captured lines, not just the expected one: a raw CR, LF or escape byte in any
    // of them fails the test.
    EXPECT_EQ(line.message.find_first_of("\r\n\x1b"), std::string::npos) << line.message;
    // Collected over the loop, because one request writes several lines and the expected one may
    // be anywhere among them.
    found |= line.message == c.line;
  }
  EXPECT_TRUE(found) << capture.Dump();
  EXPECT_EQ(testdb::Scalar("SELECT COUNT(*) FROM aiChatBotConversions"), c.counted ? "1" : "0");
}

// A chat id may contain such characters and is still counted; only its form in the log changes. A
// type must match a known name exactly, so "form_submit" with a line feed and more text behind it
// is refused.
const ForgeCase kForgeCases[] = {
    {"ChatIDWithCRLF", "a\r\nERROR: 2025/01/01 00:00:00 forged", "form_submit",
     "✅ Conversion tracking completed successfully: chatID=a\\r\\nERROR: 2025/01/01 00:00:00 "
     "forged, type=form_submit",
     true},
    {"ChatIDWithTerminalEscape", "\x1b[2Jgone", "phone_number_clicks",
     "📊 Conversion tracking request: chatID=\\x1b[2Jgone, type=phone_number_clicks", true},
    {"TypeWithLF", "c", "form_submit\nERROR: 2025/01/01 00:00:00 forged",
     "Invalid conversionType: form_submit\\nERROR: 2025/01/01 00:00:00 forged", false},
};

INSTANTIATE_TEST_SUITE_P(Forgeries, TrackConversionLogTest, ::testing::ValuesIn(kForgeCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The endpoint behind the real server: the answers as the widget sees them.
TEST_F(TrackConversionTest, OverHTTP) {
  http::Server server(handlers::HandleConversionTrack);
  // Port 0 lets the system choose a free port, which is why the client asks the server for the
  // number afterwards.
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  // Serve keeps its thread busy until Stop is called, so it can't run on the thread of the test.
  std::thread serving([&] { (void)server.Serve(); });

  const std::string ok = R"({"chatId":"wire-1","conversionType":"phone_number_clicks"})";
  httptest::RawConn c(server.Port());
  for (int i = 1; i <= 2; ++i) {  // one keep-alive connection, counted twice
    ASSERT_TRUE(c.Send("POST /api/ai-chat/track-conversion HTTP/1.1\r\nHost: t\r\n"
                       "Content-Type: application/json\r\nContent-Length: " +
                       std::to_string(ok.size()) + "\r\n\r\n" + ok));
    auto got = c.ReadResponse();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->Header("Content-Type"), "application/json");
    EXPECT_EQ(got->body, "{\"message\":\"Conversion tracked successfully\",\"success\":true}\n");
    EXPECT_FALSE(got->Has("Access-Control-Allow-Origin"));
  }
  EXPECT_EQ(Counters("wire-1"), "2,0,0,0,0");

  // Sent over the same connection as the reports, and so is the broken body below: an error answer
  // must leave the connection usable for the next request.
  ASSERT_TRUE(c.Send("OPTIONS /api/ai-chat/track-conversion HTTP/1.1\r\nHost: t\r\n"
                     "Origin: https://shop.example\r\n\r\n"));
  auto options = c.ReadResponse();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 405);
  EXPECT_EQ(options->body, "Method not allowed\n");
  EXPECT_EQ(options->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(options->Header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(options->Has("Access-Control-Allow-Origin"));

  // The JSON is cut short but Content-Length matches the bytes sent, so the HTTP request is
  // complete and the 400 comes from decoding the body.
  const std::string bad = "{\"chatId\":";
  ASSERT_TRUE(c.Send("POST /api/ai-chat/track-conversion HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                     std::to_string(bad.size()) + "\r\n\r\n" + bad));
  auto invalid = c.ReadResponse();
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->status, 400);
  EXPECT_EQ(invalid->body, "Invalid request body\n");

  // Must come before the join, which would otherwise wait for a Serve that doesn't return.
  server.Stop();
  serving.join();
}

}  // namespace

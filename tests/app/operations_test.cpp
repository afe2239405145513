// The operations side of the app: the listener address, the health and readiness answers, and the route observers that feed the
// metrics.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/health.hpp"
#include "app/observe.hpp"
#include "app/startup.hpp"
#include "http/recorder.hpp"
#include "logger/logger.hpp"
#include "metrics/metrics.hpp"

namespace {


// ---------------------------------------------------------------- settings

TEST(ListenAddressTest, JoinsHostAndPort) {
  EXPECT_EQ(app::ListenAddress("", "8080"), ":8080");
  EXPECT_EQ(app::ListenAddress("127.0.0.1", "8080"), "127.0.0.1:8080");
  EXPECT_EQ(app::ListenAddress("::1", "8080"), "[::1]:8080");
  EXPECT_EQ(app::ListenAddress("[::1]", "8080"), "[::1]:8080");
}

TEST(ListenOnTest, BindsTheHostAndReportsBadAddresses) {
  http::Server server([](http::ResponseWriter&, const http::Request&) {});
  // Port 0 lets the system choose a free port, so the test can't collide with a running service.
  EXPECT_TRUE(app::ListenOn(server, "127.0.0.1:0"));
  http::Server bad([](http::ResponseWriter&, const http::Request&) {});
  auto st = app::ListenOn(bad, ":http");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "listen tcp :http: address http: invalid port");
  st = app::ListenOn(bad, "not-an-ip:0");
  ASSERT_FALSE(st);
  // rfind with position 0 matches at the start only, so this checks the prefix and leaves the rest
  // of the address error open.
  EXPECT_EQ(st.error().message.rfind("listen tcp not-an-ip:0: address: ", 0), 0u) << st.error().message;
}

// ---------------------------------------------------------------- health

http::Request Probe(const char* method, const char* path) {
  // Both path and target are filled; there is no query, so they are the same.
  http::Request r;
  r.method = method;
  r.path = path;
  r.target = path;
  return r;
}

TEST(HealthTest, HealthzAnswersOkWithoutCaching) {
  http::ResponseRecorder w;
  app::HealthzHandler()(w, Probe("GET", "/healthz"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "ok\n");
  EXPECT_EQ(w.HeaderFields().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.HeaderFields().Get("Cache-Control"), "no-store");

  http::ResponseRecorder post;
  app::HealthzHandler()(post, Probe("POST", "/healthz"));
  EXPECT_EQ(post.Status(), 405);
  EXPECT_EQ(post.HeaderFields().Get("Allow"), "GET, HEAD");
}

TEST(HealthTest, ReadyzFollowsThePingAndLogsOnlyChanges) {
  // The callback below captures this variable by reference, so assigning to it changes what the
  // next probe finds.
  common::Status answer = common::Ok();
  int pings = 0;
  auto ready = app::ReadyzHandler([&] {
    ++pings;
    return answer;
  });
  // Created before the first probe so that its log lines, if there were any, would be counted as
  // well.
  logger::LogCapture log;
  // Each call is one request with its own recorder; the status and body come back as a pair.
  auto probe = [&] {
    http::ResponseRecorder w;
    ready(w, Probe("GET", "/readyz"));
    EXPECT_EQ(w.HeaderFields().Get("Cache-Control"), "no-store");
    return std::make_pair(w.Status(), w.Body());
  };
  EXPECT_EQ(probe(), std::make_pair(200, std::string("ready\n")));
  answer = common::Unavailable("Can't connect to server on '127.0.0.1' (115)");
  EXPECT_EQ(probe(), std::make_pair(503, std::string("not ready\n")));
  // The second failure in a row gives the same answer but no further log line.
  EXPECT_EQ(probe(), std::make_pair(503, std::string("not ready\n")));
  answer = common::Ok();
  EXPECT_EQ(probe(), std::make_pair(200, std::string("ready\n")));
  // One ping for each of the four probes: the answer is not reused from an earlier one.
  EXPECT_EQ(pings, 4);
  const auto lines = log.Lines();
  // Four probes, two changes: ready to not ready and back. The ready answer at the start is not
  // logged.
  ASSERT_EQ(lines.size(), 2u) << log.Dump();
  EXPECT_EQ(lines[0].message, "Not ready: Can't connect to server on '127.0.0.1' (115)");
  EXPECT_EQ(lines[1].message, "Ready again: the database answers");
}

// Last in this binary that reads readiness: draining never ends.
TEST(HealthTest, ReadyzIsNotReadyWhileDrainingEvenWithTheDatabaseUp) {
  int pings = 0;
  auto ready = app::ReadyzHandler([&] {
    ++pings;
    return common::Ok();
  });
  app::MarkDraining();
  http::ResponseRecorder w;
  ready(w, Probe("GET", "/readyz"));
  EXPECT_EQ(w.Status(), 503);
  EXPECT_EQ(w.Body(), "not ready\n");
  // Draining is decided before the database is asked, so the callback is not run.
  EXPECT_EQ(pings, 0);
  http::ResponseRecorder h;
  app::HealthzHandler()(h, Probe("GET", "/healthz"));
  EXPECT_EQ(h.Status(), 200);
}

// ---------------------------------------------------------------- observers

double Turns(const char* outcome, const char* mode) {
  return metrics::ValueForTest("velto_chat_turns_total", {{"outcome", outcome}, {"mode", mode}});
}
double Requests(const char* route, const char* code) {
  return metrics::ValueForTest("velto_http_requests_total", {{"route", route}, {"code", code}});
}

TEST(ObserveTest, StreamedTurnIsCountedTimedAndItsStreamGauged) {
  // Starts at -1 so that a handler that did not run can't pass for a gauge reading.
  double streams_during = -1;
  auto chat = app::ObservedTurns("/api/ai-chat/message", [&](http::ResponseWriter& w, const http::Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("data: {}\n\n");
    w.Flush();
    // Read inside the handler, since the stream is counted as open only while it runs.
    streams_during = metrics::ValueForTest("velto_event_streams_open");
    metrics::TurnAnswered(metrics::TurnMode::automatic);
  });
  // Metrics are global to the process and other tests add to them, so the values are read first
  // and the checks look at the difference.
  const double answered = Turns("answered", "automatic");
  const double ok = Requests("/api/ai-chat/message", "2xx");
  const double first = metrics::ValueForTest("velto_chat_first_event_seconds");
  const double whole = metrics::ValueForTest("velto_chat_turn_duration_seconds");
  const double streams_before = metrics::ValueForTest("velto_event_streams_open");
  http::ResponseRecorder w;
  chat(w, Probe("POST", "/api/ai-chat/message"));
  EXPECT_EQ(w.Body(), "data: {}\n\n");
  EXPECT_EQ(Turns("answered", "automatic"), answered + 1);
  EXPECT_EQ(Requests("/api/ai-chat/message", "2xx"), ok + 1);
  // The two time metrics are checked by a rise of one, so ValueForTest has to give the number of
  // observations for them, not the seconds.
  EXPECT_EQ(metrics::ValueForTest("velto_chat_first_event_seconds"), first + 1);
  EXPECT_EQ(metrics::ValueForTest("velto_chat_turn_duration_seconds"), whole + 1);
  EXPECT_EQ(streams_during, streams_before + 1);
  EXPECT_EQ(metrics::ValueForTest("velto_event_streams_open"), streams_before);
}

struct RefusedCase {
  const char* name;
  int status;
  const char* outcome;
  const char* code;
};

class ObservedRefusalTest : public testing::TestWithParam<RefusedCase> {};

// The handler reports no outcome itself, so the turn is counted from the status of its answer: 429
// becomes rate_limited with mode none and falls into the 4xx class of requests.
TEST_P(ObservedRefusalTest, CountsTheTurnByItsAnswer) {
  const RefusedCase& c = GetParam();
  auto chat = app::ObservedTurns("/api/ai-chat/message", [&](http::ResponseWriter& w, const http::Request&) {
    http::Error(w, "no", c.status);
  });
  const double turns = Turns(c.outcome, "none");
  const double reqs = Requests("/api/ai-chat/message", c.code);
  const double first = metrics::ValueForTest("velto_chat_first_event_seconds");
  http::ResponseRecorder w;
  chat(w, Probe("POST", "/api/ai-chat/message"));
  EXPECT_EQ(Turns(c.outcome, "none"), turns + 1);
  EXPECT_EQ(Requests("/api/ai-chat/message", c.code), reqs + 1);
  EXPECT_EQ(metrics::ValueForTest("velto_chat_first_event_seconds"), first) << "an error body is no event";
}

INSTANTIATE_TEST_SUITE_P(Answers, ObservedRefusalTest,
                         testing::Values(RefusedCase{"Origin", 403, "origin_refused", "4xx"},
                                         RefusedCase{"RateLimit", 429, "rate_limited", "4xx"},
                                         RefusedCase{"BadBody", 400, "bad_request", "4xx"},
                                         RefusedCase{"BotLookupFailed", 500, "failed", "5xx"}),
                         [](const testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// An OPTIONS request raises the request counter but leaves the failed turns as they were, though
// the handler reports no turn.
TEST(ObserveTest, PreflightIsNoTurnAndCancelPassesThrough) {
  bool saw_cancel = false;
  auto chat = app::ObservedTurns("/api/ai-chat/message", [&](http::ResponseWriter& w, const http::Request&) {
    saw_cancel = w.Cancelled();
    w.WriteHeader(200);
  });
  const double failed = Turns("failed", "none");
  const double ok = Requests("/api/ai-chat/message", "2xx");
  http::ResponseRecorder w;
  chat(w, Probe("OPTIONS", "/api/ai-chat/message"));
  EXPECT_EQ(Turns("failed", "none"), failed);
  EXPECT_EQ(Requests("/api/ai-chat/message", "2xx"), ok + 1);

  http::ResponseRecorder cancelled;
  // Set on the recorder, and seen by the handler through the writer that the observer hands to it.
  cancelled.Cancel();
  chat(cancelled, Probe("OPTIONS", "/api/ai-chat/message"));
  EXPECT_TRUE(saw_cancel);
}

// Requests are grouped by the route label given to Observed, not by the path asked for: /x is
// counted under /.
TEST(ObserveTest, OtherRoutesCountByStatusClass) {
  auto page = app::Observed("/iframe", [](http::ResponseWriter& w, const http::Request&) {
    w.Write("<p>");  // implicit 200
  });
  auto missing = app::Observed("/", [](http::ResponseWriter& w, const http::Request&) {
    http::Error(w, "404 page not found", 404);
  });
  const double ok = Requests("/iframe", "2xx"), nf = Requests("/", "4xx");
  http::ResponseRecorder a, b;
  page(a, Probe("GET", "/iframe"));
  missing(b, Probe("GET", "/x"));
  EXPECT_EQ(Requests("/iframe", "2xx"), ok + 1);
  EXPECT_EQ(Requests("/", "4xx"), nf + 1);
}

}  // namespace

/*
 * Runs http::Do against a small server started inside the test and checks what the caller gets
 * back. Without on_data the reply body is collected in the result; with it the pieces go to the
 * callback and the body stays empty. A callback that returns false ends the call. Do fails on
 * connection trouble, a timeout or such an abort, whereas a reply with an error status such as 503
 * is a success that carries the status.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_server.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ClientTest, PostsBodyAndHeadersAndReadsReply) {
  fakes::FakeServer up([](const fakes::FakeRequest& r, fakes::Responder& out) {
    // Returns the body and one header of the request, so a single exchange checks both directions.
    // Header names are looked up without regard to case: X-Test is read as x-test.
    out.Reply(201, "echo:" + r.body, "text/plain", {{"X-Seen", r.Header("x-test")}});
  });
  http::ClientRequest req{.method = "POST", .url = up.BaseURL() + "/p?q=1", .body = "hello"};
  req.headers = {{"Content-Type", "application/json"}, {"X-Test", "yes"}, {"api-key", ""}};
  auto res = http::Do(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "echo:hello");
  EXPECT_EQ(res->Header("x-seen"), "yes");
  ASSERT_TRUE(up.WaitForRequests(1, 1s));
  const auto got = up.Requests().front();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/p?q=1");
  EXPECT_EQ(got.Header("content-type"), "application/json");
  EXPECT_TRUE(got.Header("expect").empty());
  // An empty header value is still sent: some peers require the field.
  bool has_api_key = false;
  // Walks the raw list, because Header() gives an empty text for a missing field too, as the
  // expect check above relies on.
  for (const auto& [k, v] : got.headers) has_api_key |= (k == "api-key" && v.empty());
  EXPECT_TRUE(has_api_key);
}

TEST(ClientTest, StreamsPiecesAsTheyArrive) {
  fakes::FakeServer up([](const fakes::FakeRequest&, fakes::Responder& out) {
    out.StartStream(200, "text/event-stream");
    for (int i = 0; i < 3; ++i) {
      out.Send("data: " + std::to_string(i) + "\n\n");
      fakes::SleepUnlessStopping(out, 100ms);
    }
  });
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::string all;
  http::ClientRequest req{.url = up.BaseURL() + "/s"};
  req.on_data = [&](std::string_view piece) {
    arrivals.push_back(std::chrono::steady_clock::now());
    all += piece;
    return true;
  };
  auto res = http::Do(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(all, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_TRUE(res->body.empty());
  // Sends and pieces need not match one to one, as TCP may join or split them; two arrivals are
  // enough to measure a gap.
  ASSERT_GE(arrivals.size(), 2u);
  // The first and third send are about 200 ms apart; 150 ms leaves room for jitter, while a reply
  // held back to the end would give a gap near zero.
  EXPECT_GE(arrivals.back() - arrivals.front(), 150ms);  // not buffered to the end
}

TEST(ClientTest, ErrorsSayWhatHappened) {
  // A port nobody listens on.
  unsigned short dead_port;
  {
    // Obtains a port and is destroyed at the end of the block, so nothing listens there when the
    // request goes out.
    fakes::FakeServer tmp([](const fakes::FakeRequest&, fakes::Responder&) {});
    dead_port = tmp.Port();
  }
  auto refused = http::Do({.url = "http://127.0.0.1:" + std::to_string(dead_port) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, common::Code::unavailable);
  EXPECT_NE(refused.error().message.find("Couldn't connect to server"), std::string::npos);

  fakes::FakeServer slow([](const fakes::FakeRequest&, fakes::Responder& out) {
    // Ten times the client's timeout of 200 ms, so the reply comes too late.
    fakes::SleepUnlessStopping(out, 2s);
    out.Reply(200, "late");
  });
  auto timed_out = http::Do({.url = slow.BaseURL() + "/", .timeout = 200ms});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, common::Code::deadline_exceeded);
  EXPECT_NE(timed_out.error().message.find("timed out"), std::string::npos);
}

TEST(ClientTest, StallGuardEndsASilentStream) {
  fakes::FakeServer up([](const fakes::FakeRequest&, fakes::Responder& out) {
    out.StartStream(200, "text/event-stream");
    out.Send("data: first\n\n");
    // Silent with the connection open. The 500 ms stall limit has to end the call in under 5 s,
    // well before the server would.
    fakes::SleepUnlessStopping(out, 10s);
  });
  std::string got;
  http::ClientRequest req{.url = up.BaseURL() + "/", .stall_timeout = 500ms};
  req.on_data = [&](std::string_view p) {
    got += p;
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  auto res = http::Do(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, common::Code::deadline_exceeded);
  EXPECT_EQ(got, "data: first\n\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  up.Stop();
}

TEST(ClientTest, ResetMidStreamIsAnError) {
  fakes::FakeServer up([](const fakes::FakeRequest&, fakes::Responder& out) {
    out.StartStream(200, "text/event-stream");
    out.Send("data: partial\n\n");
    // The status was 200 and data had been sent, yet the call must fail; otherwise a caller would
    // take the cut-off reply for a complete one.
    out.Reset();
  });
  http::ClientRequest req{.url = up.BaseURL() + "/"};
  req.on_data = [](std::string_view) { return true; };
  auto res = http::Do(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, common::Code::unavailable);
}

TEST(ClientTest, CallerCanAbortAStream) {
  fakes::FakeServer up([](const fakes::FakeRequest&, fakes::Responder& out) {
    out.StartStream(200, "text/plain");
    while (out.Send("x")) fakes::SleepUnlessStopping(out, 10ms);
  });
  http::ClientRequest req{.url = up.BaseURL() + "/"};
  // Refuses the first piece. The server sends until a Send fails, so the abort is what ends this
  // stream.
  req.on_data = [](std::string_view) { return false; };
  auto res = http::Do(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "aborted by caller");
}

// A streaming caller learns the status before the body, once, also when
// there is no body; refusing the status ends the call before any body byte.
TEST(ClientTest, StatusIsToldOnceBeforeTheFirstBodyByte) {
  fakes::FakeServer up([](const fakes::FakeRequest& r, fakes::Responder& out) {
    if (r.path == "/empty") {
      out.Reply(204, "");
      return;
    }
    out.StartStream(503, "application/json");
    out.Send("{\"error\":");
    fakes::SleepUnlessStopping(out, 50ms);
    out.Send("{}}");
  });
  std::vector<std::string> seen;  // "status N" and "data D" in call order
  http::ClientRequest req{.url = up.BaseURL() + "/stream"};
  req.on_status = [&](long status) {
    seen.push_back("status " + std::to_string(status));
    return true;
  };
  req.on_data = [&](std::string_view piece) {
    seen.push_back("data " + std::string(piece));
    return true;
  };
  auto res = http::Do(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 503);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), "status 503");
  std::string body;
  // After the first entry only data may follow. substr(5) drops the "data " tag, so the pieces
  // join to the body however they were split.
  for (size_t i = 1; i < seen.size(); ++i) {
    ASSERT_TRUE(seen[i].starts_with("data ")) << seen[i];
    body += seen[i].substr(5);
  }
  EXPECT_EQ(body, "{\"error\":{}}");

  seen.clear();
  req.url = up.BaseURL() + "/empty";
  res = http::Do(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(seen, std::vector<std::string>{"status 204"});

  seen.clear();
  req.url = up.BaseURL() + "/stream";
  req.on_status = [&](long status) {
    seen.push_back("status " + std::to_string(status));
    return false;
  };
  res = http::Do(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "aborted by caller");
  EXPECT_EQ(seen, std::vector<std::string>{"status 503"});
}

// Request threads come and go; the connection made by one is used by the next.
TEST(ClientTest, ConnectionOfOneThreadIsReusedByTheNext) {
  fakes::FakeServer up([](const fakes::FakeRequest&, fakes::Responder& out) { out.Reply(200, "ok"); });
  for (int i = 0; i < 3; ++i) {
    // Joined before the next one starts, so a single idle connection can serve all three. It must
    // outlive the thread that made it: with one connection per thread the count would be 3.
    std::thread([&] { ASSERT_TRUE(http::Do({.url = up.BaseURL() + "/"})); }).join();
  }
  EXPECT_EQ(up.RequestCount(), 3u);
  EXPECT_EQ(up.ConnectionCount(), 1u);
}

TEST(ClientTest, ConcurrentCallsFromManyThreads) {
  fakes::FakeServer up([](const fakes::FakeRequest& r, fakes::Responder& out) { out.Reply(200, r.path); });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Unique to thread and round and echoed as the body, so a reply delivered to the wrong
        // call is not counted; 16 times 10 gives 160.
        const std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto res = http::Do({.url = up.BaseURL() + path});
        if (res && res->body == path) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
}

}  // namespace

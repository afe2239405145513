// Server::Drain: the listener closes at once, idle connections go, requests
// in flight and requests already sent are served with "Connection: close",
// handlers past the grace time are cancelled, and those that ignore it are
// cut after the wrap-up time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "http/raw_client.hpp"
#include "http/server.hpp"

namespace {

using namespace std::chrono_literals;

// Looks at cond first and then about every 5 ms; a condition already true returns at once, and
// false means the limit has passed.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class DrainTest : public testing::Test {
 protected:
  void Start(http::Handler h) {
    server_ = std::make_unique<http::Server>(std::move(h));
    // Port 0 lets the system choose a free port, which is read back below. If listening fails,
    // Start returns before the thread exists.
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0));
    port_ = server_->Port();
    serve_ = std::thread([this] { served_ = server_->Serve(); });
  }
  // Stop comes first, since Serve must return before the join can. serve_ may never have started,
  // or a test may have joined it itself, hence the check.
  void TearDown() override {
    if (server_) server_->Stop();
    if (serve_.joinable()) serve_.join();
  }
  // Drain on a thread of its own; the report arrives through the future.
  std::future<http::Server::DrainReport> DrainAsync(std::chrono::milliseconds grace,
                                                    std::chrono::milliseconds wrap_up = 5s) {
    // launch::async forces a separate thread, so the test can go on acting as the client during
    // the drain. The future's destructor waits for Drain to end, so a test that leaves early does
    // not reach TearDown with it still running.
    return std::async(std::launch::async, [=, this] { return server_->Drain(grace, wrap_up); });
  }

  std::unique_ptr<http::Server> server_;
  std::thread serve_;
  // Written by the serve thread; read it only after joining serve_.
  common::Status served_;
  unsigned short port_ = 0;
};

// HTTP/1.1 keeps the connection open when no Connection header is sent, which the idle test needs.
const char* kGet = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";

TEST_F(DrainTest, RequestInFlightCompletesWhileNewConnectionsAreRefused) {
  std::atomic<bool> release{false};
  Start([&](http::ResponseWriter& w, const http::Request&) {
    WaitUntil([&] { return release.load(); });
    w.Write("done");
  });
  httptest::RawConn busy(port_);
  ASSERT_TRUE(busy.Send(kGet));
  // Shows only that the connection was accepted, not that the handler has started; the sleep
  // allows for the rest.
  ASSERT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 1; }));
  std::this_thread::sleep_for(50ms);  // the handler is running

  auto drained = DrainAsync(10s);
  serve_.join();  // the listener closed: Serve returned
  EXPECT_TRUE(served_);
  httptest::RawConn late(port_);
  EXPECT_FALSE(late.Connected()) << "a new connection was accepted while draining";

  release = true;
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(busy.ServerClosed());
  ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
  const auto report = drained.get();
  EXPECT_EQ(report.connections, 1u);
  EXPECT_EQ(report.cancelled, 0u);
  EXPECT_EQ(report.cut, 0u);
  EXPECT_EQ(report.left, 0u);
}

TEST_F(DrainTest, IdleKeepAliveConnectionIsClosedAtOnce) {
  Start([](http::ResponseWriter& w, const http::Request&) { w.Write("hi"); });
  httptest::RawConn idle(port_);
  ASSERT_TRUE(idle.Send(kGet));
  auto first = idle.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_NE(first->Header("Connection"), "close");  // kept alive, now idle

  // The grace time is 30 s and the wait below only 5 s, so a drain that let idle connections use
  // up the grace time would fail.
  auto drained = DrainAsync(30s);
  ASSERT_EQ(drained.wait_for(5s), std::future_status::ready) << "an idle connection held the drain";
  EXPECT_TRUE(idle.ServerClosed());
  EXPECT_EQ(drained.get().left, 0u);
}

TEST_F(DrainTest, RequestAlreadySentBeforeTheDrainIsServed) {
  Start([](http::ResponseWriter& w, const http::Request& r) { w.Write("served " + r.path); });
  // Accepted, and its request on the wire, but maybe not read yet.
  httptest::RawConn c(port_);
  // Without this the connection could still sit unaccepted in the listen queue, where closing the
  // listener would drop it along with its request.
  ASSERT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 1; }));
  ASSERT_TRUE(c.Send(kGet));
  auto drained = DrainAsync(5s);
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "served /x");
  ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
}

TEST_F(DrainTest, StreamPastTheGraceTimeIsCancelledAndEndsCleanly) {
  std::atomic<int> pieces{0};
  Start([&](http::ResponseWriter& w, const http::Request&) {
    // Left alone the loop lasts 500 times 20 ms, about 10 s, so fewer than 500 pieces show that
    // Cancelled() ended it.
    for (int i = 0; i < 500 && !w.Cancelled(); ++i) {
      w.Write("piece\n");
      w.Flush();
      ++pieces;
      std::this_thread::sleep_for(20ms);
    }
    w.Write("ended\n");
  });
  httptest::RawConn c(port_);
  ASSERT_TRUE(c.Send(kGet));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  ASSERT_TRUE(WaitUntil([&] { return server_->OpenStreams() == 1; }));

  const auto started = std::chrono::steady_clock::now();
  auto drained = DrainAsync(300ms);
  ASSERT_TRUE(c.ReadUntil("ended\n")) << "the handler was not told to end";
  // A chunk of length zero ends a chunked HTTP/1.1 body; a client that does not see it has to
  // treat the reply as incomplete.
  EXPECT_TRUE(c.ReadUntil("0\r\n\r\n")) << "the stream did not end with its last chunk";
  EXPECT_TRUE(c.ServerClosed());
  ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
  const auto report = drained.get();
  // The handler must not be cancelled before its 300 ms of grace are over.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_LT(pieces.load(), 500);
  EXPECT_EQ(report.streams, 1u);
  EXPECT_EQ(report.cancelled, 1u);
  EXPECT_EQ(report.cut, 0u);
  EXPECT_EQ(report.left, 0u);
  EXPECT_EQ(server_->OpenStreams(), 0u);
}

TEST_F(DrainTest, HandlerIgnoringTheCancelIsCutAfterTheWrapUpTime) {
  std::atomic<bool> write_failed{false};
  Start([&](http::ResponseWriter& w, const http::Request&) {
    // Sends the head with no body yet, so ReadHead below can return.
    w.Flush();
    // Ignores Cancelled(); only a failed write ends it.
    for (int i = 0; i < 1000; ++i) {
      if (!w.Write("x") || !w.Flush()) {
        write_failed = true;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  httptest::RawConn c(port_);
  ASSERT_TRUE(c.Send(kGet));
  ASSERT_TRUE(c.ReadHead());
  // The cancel is due after about 100 ms and the cut about 200 ms later. Uncut, the handler would
  // go on writing for about 10 s, longer than the 5 s allowed below.
  auto drained = DrainAsync(100ms, 200ms);
  ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
  const auto report = drained.get();
  EXPECT_EQ(report.cancelled, 1u);
  EXPECT_EQ(report.cut, 1u);
  EXPECT_EQ(report.left, 0u);
  EXPECT_TRUE(write_failed.load());
}

}  // namespace

#include "http/server.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/raw_client.hpp"

namespace {

using namespace std::chrono_literals;
using httptest::RawConn;

// A one-shot signal between the test and a handler thread.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  testing::AssertionResult Wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_for(lock, limit, [&] { return open_; })) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "gate not opened within " << limit.count() << " ms";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A server on a free loopback port serving `handler` (replaceable per test).
class ServerTest : public testing::Test {
 protected:
  void Start(http::ServerOptions options = {}) {
    server_ = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, const http::Request& r) { handler_(w, r); }, options);
    auto st = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(st) << st.error().message;
    serve_ = std::thread([this] { served_ = server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (serve_.joinable()) serve_.join();
  }
  unsigned short Port() const { return server_->Port(); }

  http::Handler handler_ = [](http::ResponseWriter& w, const http::Request&) { w.Write("ok"); };
  std::unique_ptr<http::Server> server_;
  std::thread serve_;
  common::Status served_;
};

constexpr const char* kGet = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";

TEST_F(ServerTest, BufferedResponseGetsContentLengthAndSniffedType) {
  handler_ = [](http::ResponseWriter& w, const http::Request&) {
    w.Write("<!DOCTYPE html><html>");
    w.Write("</html>");
  };
  Start();
  RawConn c(Port());
  ASSERT_TRUE(c.Send(kGet));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Length"), "28");
  EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(r->Has("Transfer-Encoding"));
  EXPECT_EQ(r->body, "<!DOCTYPE html><html></html>");
}

TEST_F(ServerTest, HandlerTypeAndStatusAreKeptAndErrorIsPlainText) {
  handler_ = [](http::ResponseWriter& w, const http::Request&) {
    w.Header().Set("Access-Control-Allow-Origin", "https://a.example");
    http::Error(w, "Bot not found", 404);
  };
  Start();
  RawConn c(Port());
  ASSERT_TRUE(c.Send(kGet));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_EQ(r->body, "Bot not found\n");
}

TEST_F(ServerTest, RequestFieldsReachTheHandler) {
  http::Request seen;
  handler_ = [&](http::ResponseWriter& w, const http::Request& r) {
    seen = r;
    w.Write("x");
  };
  Start();
  RawConn c(Port());
  ASSERT_TRUE(c.Send("POST /a%20b/c?botId=7&chat-id=x%2By+z HTTP/1.1\r\nHost: svc.example\r\n"
                     "X-Forwarded-Proto: https\r\nContent-Length: 5\r\n\r\nhello"));
  ASSERT_TRUE(c.ReadResponse());
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/a%20b/c?botId=7&chat-id=x%2By+z");
  EXPECT_EQ(seen.path, "/a b/c");
  EXPECT_EQ(seen.raw_query, "botId=7&chat-id=x%2By+z");
  EXPECT_EQ(seen.Query("botId"), "7");
  EXPECT_EQ(seen.Query("chat-id"), "x+y z");
  EXPECT_EQ(seen.Query("missing"), "");
  EXPECT_EQ(seen.host, "svc.example");
  EXPECT_EQ(seen.Header("x-forwarded-proto"), "https");
  EXPECT_EQ(seen.body, "hello");
  EXPECT_EQ(seen.version, 11);
  EXPECT_FALSE(seen.tls);
  EXPECT_TRUE(seen.remote_addr.starts_with("127.0.0.1:")) << seen.remote_addr;
  EXPECT_EQ(seen.client_ip, "127.0.0.1");
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsIncludingPipelinedOnes) {
  std::atomic<int> n{0};
  handler_ = [&](http::ResponseWriter& w, const http::Request& r) {
    w.Write(r.path + "#" + std::to_string(++n));
  };
  Start();
  RawConn c(Port());
  ASSERT_TRUE(c.Send("GET /one HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto a = c.ReadResponse();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "/one#1");
  ASSERT_TRUE(c.Send("GET /two HTTP/1.1\r\nHost: t\r\n\r\nGET /three HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto b = c.ReadResponse();
  auto d = c.ReadResponse();
  ASSERT_TRUE(b && d);
  EXPECT_EQ(b->body, "/two#2");
  EXPECT_EQ(d->body, "/three#3");
  ASSERT_TRUE(c.Send("GET /last HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  auto e = c.ReadResponse();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Header("Connection"), "close");
  EXPECT_TRUE(c.ServerClosed());
}

TEST_F(ServerTest, FlushedResponseStreamsChunksAsTheyAreWritten) {
  Gate first_read;
  handler_ = [&](http::ResponseWriter& w, const http::Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("data: one\n\n");
    w.Flush();
    // The second event is written only after the client has the first.
    ASSERT_TRUE(first_read.Wait());
    w.Write("data: two\n\n");
    w.Flush();
  };
  Start();
  RawConn c(Port());
  ASSERT_TRUE(c.Send(kGet));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_FALSE(head->Has("Content-Length"));
  EXPECT_EQ(c.ReadChunk(), "data: one\n\n");
  first_read.Open();
  EXPECT_EQ(c.ReadChunk(), "data: two\n\n");
  EXPECT_EQ(c.ReadChunk(), "");  // the last chunk: the handler returned
  // The connection stays usable.
  handler_ = [](http::ResponseWriter& w, const http::Request&) { w.Write("again"); };
  ASSERT_TRUE(c.Send(kGet));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "again");
}

TEST_F(ServerTest, HTTP10StreamIsUnchunkedAndEndsWithTheConnection) {
  handler_ = [](http::ResponseWriter& w, const http::Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("data: a\n\n");
    w.Flush();
    w.Write("data: b\n\n");
  };
  Start();
  RawConn c(Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "HTTP/1.0");
  EXPECT_FALSE(r->Has("Transfer-Encoding"));
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_EQ(r->body, "data: a\n\ndata: b\n\n");
}

TEST_F(ServerTest, HTTP10KeepAliveIsHonouredForBufferedResponses) {
  Start();
  RawConn c(Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto a = c.ReadResponse();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Header("Connection"), "keep-alive");
  EXPECT_EQ(a->body, "ok");
  ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
  auto b = c.ReadResponse();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Header("Connection"), "close");
  EXPECT_TRUE(c.ServerClosed());
}

TEST_F(ServerTest, HeadGetsTheLengthButNoBody) {
  Start();
  RawConn c(Port());
  ASSERT_TRUE(c.Send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.ReadResponse(/*head_request=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Length"), "2");
  // Nothing but the next answer follows on the connection.
  ASSERT_TRUE(c.Send(kGet));
  auto next = c.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");
}

TEST_F(ServerTest, EmptyHandlerAnswers200WithEmptyBody) {
  handler_ = [](http::ResponseWriter&, const http::Request&) {};
  Start();
  RawConn c(Port());
  ASSERT_TRUE(c.Send(kGet));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Length"), "0");
  EXPECT_FALSE(r->Has("Content-Type"));
}

TEST_F(ServerTest, ExpectContinueGetsInterimAnswerBeforeTheBody) {
  std::string body;
  handler_ = [&](http::ResponseWriter& w, const http::Request& r) {
    body = r.body;
    w.Write("got");
  };
  Start();
  RawConn c(Port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.ReadHead();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("abc"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got");
  EXPECT_EQ(body, "abc");
}

// Requests the server must refuse, each followed by a closed connection.
struct BadRequestCase {
  const char* name;
  std::string request;
  int status;
  std::string body;
};

class ServerBadRequestTest : public ServerTest, public testing::WithParamInterface<BadRequestCase> {};

TEST_P(ServerBadRequestTest, IsAnsweredAndTheConnectionCloses) {
  bool called = false;
  handler_ = [&](http::ResponseWriter& w, const http::Request&) {
    called = true;
    w.Write("ok");
  };
  http::ServerOptions options;
  options.max_header_bytes = 4096;
  options.max_body_bytes = 1024;
  Start(options);
  RawConn c(Port());
  ASSERT_TRUE(c.Send(GetParam().request));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, GetParam().status);
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->body, GetParam().body);
  EXPECT_TRUE(c.ServerClosed());
  EXPECT_FALSE(called);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ServerBadRequestTest,
    testing::Values(
        BadRequestCase{"HeaderTooLarge",
                       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
                       431, "Request Header Fields Too Large\n"},
        // Declared too large: refused before the body is sent at all.
        BadRequestCase{"BodyTooLargeByLength",
                       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n", 413,
                       "Request body too large\n"},
        BadRequestCase{"BodyTooLargeChunked",
                       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                           std::string(2048, 'b') + "\r\n0\r\n\r\n",
                       413, "Request body too large\n"},
        BadRequestCase{"GarbageRequestLine", "HELLO THERE\r\n\r\n", 400, "Bad Request\n"},
        BadRequestCase{"BadHeaderField", "GET / HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n", 400,
                       "Bad Request\n"},
        BadRequestCase{"BrokenPercentEscape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400,
                       "Bad Request\n"},
        BadRequestCase{"RelativeTarget", "GET iframe HTTP/1.1\r\nHost: t\r\n\r\n", 400,
                       "Bad Request\n"},
        BadRequestCase{"MissingHost", "GET / HTTP/1.1\r\n\r\n", 400,
                       "Bad Request: missing required Host header\n"}),
    [](const testing::TestParamInfo<BadRequestCase>& i) { return std::string(i.param.name); });

TEST_F(ServerTest, ClientLeavingMidStreamMakesWritesFail) {
  Gate streaming, closed, done;
  std::atomic<bool> write_failed{false};
  std::atomic<bool> later_write{true};
  handler_ = [&](http::ResponseWriter& w, const http::Request&) {
    w.Write("data: start\n\n");
    w.Flush();
    streaming.Open();
    EXPECT_TRUE(closed.Wait());
    // The first writes may still land in the socket buffer; a later one fails.
    const std::string event = "data: " + std::string(1000, 'x') + "\n\n";
    for (int i = 0; i < 100000 && !write_failed; ++i) {
      if (!w.Write(event) || !w.Flush()) write_failed = true;
    }
    later_write = w.Write("data: after\n\n");
    done.Open();
  };
  Start();
  {
    RawConn c(Port());
    ASSERT_TRUE(c.Send(kGet));
    ASSERT_TRUE(c.ReadHead());
    ASSERT_TRUE(streaming.Wait());
    c.Reset();
  }
  closed.Open();
  ASSERT_TRUE(done.Wait(10s));
  EXPECT_TRUE(write_failed);
  EXPECT_FALSE(later_write);
}

TEST_F(ServerTest, ConnectionsBeyondTheCapGetServerBusy) {
  Gate inside, release;
  handler_ = [&](http::ResponseWriter& w, const http::Request&) {
    inside.Open();
    EXPECT_TRUE(release.Wait());
    w.Write("served");
  };
  http::ServerOptions options;
  options.max_connections = 1;
  Start(options);

  RawConn first(Port());
  ASSERT_TRUE(first.Send(kGet));
  ASSERT_TRUE(inside.Wait());

  RawConn second(Port());
  ASSERT_TRUE(second.Send(kGet));
  auto busy = second.ReadResponse();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "Server busy\n");
  EXPECT_EQ(busy->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(second.ServerClosed());

  release.Open();
  auto ok = first.ReadResponse();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "served");
  first.Close();

  // Once the first connection is gone there is room again.
  handler_ = [](http::ResponseWriter& w, const http::Request&) { w.Write("room"); };
  for (int attempt = 0; attempt < 200 && server_->OpenConnections() > 0; ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  RawConn third(Port());
  ASSERT_TRUE(third.Send(kGet));
  auto r = third.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "room");
}

TEST_F(ServerTest, HandlerExceptionEndsOnlyItsConnection) {
  handler_ = [](http::ResponseWriter& w, const http::Request& r) {
    if (r.path == "/boom") throw std::runtime_error("boom");
    w.Write("fine");
  };
  Start();
  RawConn bad(Port());
  ASSERT_TRUE(bad.Send("GET /boom HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(bad.ServerClosed());

  RawConn good(Port());
  ASSERT_TRUE(good.Send(kGet));
  auto r = good.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

TEST_F(ServerTest, ConnectionThreadsUseTheConfiguredStack) {
  std::size_t stack = 0;
  handler_ = [&](http::ResponseWriter& w, const http::Request&) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    w.Write("ok");
  };
  http::ServerOptions options;
  options.thread_stack_bytes = 192 * 1024;
  Start(options);
  RawConn c(Port());
  ASSERT_TRUE(c.Send(kGet));
  ASSERT_TRUE(c.ReadResponse());
  EXPECT_GE(stack, 192u * 1024);
  // Not the 8 MiB default. (The C library may hand out a somewhat larger
  // cached stack of an earlier thread; sanitizer builds use 4x.)
  EXPECT_LT(stack, 8u * 1024 * 1024);
}

TEST_F(ServerTest, StopClosesIdleConnectionsAndEndsServe) {
  Start();
  RawConn c(Port());
  ASSERT_TRUE(c.Send(kGet));
  ASSERT_TRUE(c.ReadResponse());
  server_->Stop();
  serve_.join();
  EXPECT_TRUE(served_) << served_.error().message;
  EXPECT_TRUE(c.ServerClosed());
  EXPECT_EQ(server_->OpenConnections(), 0u);
}

TEST(ServerListenTest, PortInUseIsAnError) {
  http::Server first([](http::ResponseWriter&, const http::Request&) {});
  ASSERT_TRUE(first.Listen("127.0.0.1", 0));
  http::Server second([](http::ResponseWriter&, const http::Request&) {});
  auto st = second.Listen("127.0.0.1", first.Port());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: Address already in use");
}

TEST(ServerListenTest, ListenAndServeReturnsTheListenerError) {
  http::Server first([](http::ResponseWriter&, const http::Request&) {});
  ASSERT_TRUE(first.Listen("", 0));
  const std::string port = std::to_string(first.Port());
  auto st = http::ListenAndServe(":" + port, [](http::ResponseWriter&, const http::Request&) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "listen tcp :" + port + ": bind: Address already in use");
}

struct SniffCase {
  const char* name;
  std::string data;
  std::string type;
};

class DetectContentTypeTest : public testing::TestWithParam<SniffCase> {};

TEST_P(DetectContentTypeTest, Detects) {
  EXPECT_EQ(http::DetectContentType(GetParam().data), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, DetectContentTypeTest,
    testing::Values(
        SniffCase{"Doctype", "<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
        SniffCase{"LeadingBlanksLowerCase", " \n\t<html lang=en>", "text/html; charset=utf-8"},
        SniffCase{"Comment", "<!-- x -->", "text/html; charset=utf-8"},
        SniffCase{"TagNeedsTerminator", "<bogus>", "text/plain; charset=utf-8"},
        SniffCase{"Xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        SniffCase{"PlainText", "hello, world", "text/plain; charset=utf-8"},
        SniffCase{"Utf8Text", "gr\xc3\xbc\xc3\x9f dich", "text/plain; charset=utf-8"},
        SniffCase{"Empty", "", "text/plain; charset=utf-8"},
        SniffCase{"Json", "{\"a\":1}", "text/plain; charset=utf-8"},
        SniffCase{"Png", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
        SniffCase{"Gif", "GIF89a...", "image/gif"},
        SniffCase{"Jpeg", "\xff\xd8\xff\xe0", "image/jpeg"},
        SniffCase{"Pdf", "%PDF-1.7", "application/pdf"},
        SniffCase{"Webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        SniffCase{"Woff2", "wOF2....", "font/woff2"},
        SniffCase{"Gzip", "\x1f\x8b\x08\0", "application/x-gzip"},
        SniffCase{"Binary", std::string("ab\0\x01", 4), "application/octet-stream"}),
    [](const testing::TestParamInfo<SniffCase>& i) { return std::string(i.param.name); });

}  // namespace

#include "http/server.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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
  // Notifies while still holding the lock, so a waiter cannot leave Wait and destroy the gate
  // before notify_all has finished. The flag stays set, so an Open that comes before Wait is not
  // lost.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns an AssertionResult so that EXPECT_TRUE can print the time limit on failure. The
  // predicate covers both spurious wake-ups and a gate that is already open.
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
  // The lambda looks up handler_ at each call instead of copying it, which is what lets a test
  // replace the handler while the server runs.
  void Start(http::ServerOptions options = {}) {
    server_ = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, const http::Request& r) { handler_(w, r); }, options);
    // Port 0 lets the system pick a free port. Listening happens before the thread starts, so
    // Port() is valid and clients can connect as soon as Start returns, even if Serve has not yet
    // accepted.
    auto st = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(st) << st.error().message;
    // served_ is written by this thread, so read it only after joining serve_.
    serve_ = std::thread([this] { served_ = server_->Serve(); });
  }
  // Stop must come before join, since Serve runs until it is stopped. The joinable check covers a
  // failed Listen and a test that has joined already. The test body's locals are gone by now, so a
  // handler that captured them by reference must be done before the body ends.
  void TearDown() override {
    if (server_) server_->Stop();
    if (serve_.joinable()) serve_.join();
  }
  unsigned short Port() const { return server_->Port(); }

  http::Handler handler_ = [](http::ResponseWriter& w, const http::Request&) { w.Write("ok"); };
  // Declared after handler_ and so destroyed before it, because the lambda inside the server calls
  // handler_.
  std::unique_ptr<http::Server> server_;
  std::thread serve_;
  common::Status served_;
};

// The Host field is needed: without it an HTTP/1.1 request is answered with 400.
constexpr const char* kGet = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";

TEST_F(ServerTest, BufferedResponseGetsContentLengthAndSniffedType) {
  handler_ = [](http::ResponseWriter& w, const http::Request&) {
    // Without a Flush both writes are held back and joined, so the length is known when the head
    // goes out: 21 + 7 = 28 bytes.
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
    // Error sets its own type and nosniff and adds a newline to the text, but keeps fields that
    // were set before it.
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
  // Must succeed before seen is examined: the answer proves that the handler has made its copy.
  ASSERT_TRUE(c.ReadResponse());
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/a%20b/c?botId=7&chat-id=x%2By+z");
  EXPECT_EQ(seen.path, "/a b/c");
  EXPECT_EQ(seen.raw_query, "botId=7&chat-id=x%2By+z");
  EXPECT_EQ(seen.Query("botId"), "7");
  // Decoding turns %2B into a plus and a bare plus into a space, so "x%2By+z" reads "x+y z".
  // target and raw_query stay as sent, while path is decoded.
  EXPECT_EQ(seen.Query("chat-id"), "x+y z");
  EXPECT_EQ(seen.Query("missing"), "");
  EXPECT_EQ(seen.host, "svc.example");
  EXPECT_EQ(seen.Header("x-forwarded-proto"), "https");
  EXPECT_EQ(seen.body, "hello");
  EXPECT_EQ(seen.version, 11);
  EXPECT_FALSE(seen.tls);
  // remote_addr carries the client's port, which the system chose, so only the start can be
  // compared; client_ip has no port.
  EXPECT_TRUE(seen.remote_addr.starts_with("127.0.0.1:")) << seen.remote_addr;
  EXPECT_EQ(seen.client_ip, "127.0.0.1");
}

// The host is what the Host field says: an absolute-form target names no
// host of its own (a request without Host could otherwise point the pages
// at any site), and its path is the request's path.
TEST_F(ServerTest, HostIsTheHostFieldOnly) {
  struct Row {
    const char* name;
    const char* request;
    const char* host;
  };
  const Row rows[] = {
      {"AbsoluteWithoutHost", "GET http://evil.example/testbot?x=1 HTTP/1.0\r\n\r\n", ""},
      {"AbsoluteWithHost", "GET https://evil.example/testbot?x=1 HTTP/1.1\r\nHost: svc.example\r\n\r\n",
       "svc.example"},
  };
  http::Request seen;
  handler_ = [&](http::ResponseWriter& w, const http::Request& r) {
    seen = r;
    w.Write("x");
  };
  Start();
  for (const Row& row : rows) {
    seen = {};
    RawConn c(Port());
    ASSERT_TRUE(c.Send(row.request)) << row.name;
    ASSERT_TRUE(c.ReadResponse()) << row.name;
    EXPECT_EQ(seen.host, row.host) << row.name;
    EXPECT_EQ(seen.path, "/testbot") << row.name;
    EXPECT_EQ(seen.Query("x"), "1") << row.name;
  }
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
  // Both requests leave in one Send, so the second is already waiting while the first is served.
  // The counter in the bodies shows that the answers keep the order of the requests.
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
  // True only if nothing follows the last body, so it checks the close and the absence of stray
  // bytes together.
  EXPECT_TRUE(c.ServerClosed());
}

TEST_F(ServerTest, FlushedResponseStreamsChunksAsTheyAreWritten) {
  // Without this gate a server that held back both events until the handler returned would pass as
  // well.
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
  // Arrives while the handler is blocked on the gate, which proves that Flush really sends.
  EXPECT_EQ(c.ReadChunk(), "data: one\n\n");
  first_read.Open();
  EXPECT_EQ(c.ReadChunk(), "data: two\n\n");
  EXPECT_EQ(c.ReadChunk(), "");  // the last chunk: the handler returned
  // The connection stays usable.
  handler_ = [](http::ResponseWriter& w, const http::Request&) { w.Write("again"); };
  ASSERT_TRUE(c.Send(kGet));
  // The swap of handler_ above is race-free because the final empty chunk was read first: the
  // earlier handler had returned.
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
  // HTTP/1.0 has no chunked coding, so a flushed body of unknown length can be ended just by
  // closing the connection. ReadResponse finds neither framing field and reads until the close.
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
  // The older version closes by default and stays open only when asked to. That works here because
  // the buffered answer has a Content-Length; the second request does not ask, and its connection
  // closes.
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
  // Without the flag the client would wait for the two bytes that Content-Length announces and
  // that a HEAD answer never carries.
  auto r = c.ReadResponse(/*head_request=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Length"), "2");
  // Nothing but the next answer follows on the connection.
  ASSERT_TRUE(c.Send(kGet));
  // Body bytes sent by mistake would sit in front of this status line and spoil it.
  auto next = c.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");
}

TEST_F(ServerTest, EmptyHandlerAnswers200WithEmptyBody) {
  // Writes nothing, so there is no data to sniff and Content-Type must be missing, not guessed.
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
  // Read with ReadHead, as the interim answer has no body. The three bytes are still unsent, so a
  // server that waited for them first would let this read run out of patience.
  auto interim = c.ReadHead();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("abc"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got");
  EXPECT_EQ(body, "abc");
}

// `n` header fields after Host (so n + 1 in all).
std::string ManyFields(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
  return out;
}

// One chunk of a chunked body with an extension.
std::string Chunk(const std::string& data, const std::string& extension) {
  char size[16];
  // Chunk sizes are hexadecimal. "abc" with the extension "1" yields the size line "3;x=1", then
  // the data and its own CRLF.
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + ";x=" + extension + "\r\n" + data + "\r\n";
}

// Requests the server must refuse, each followed by a closed connection.
struct BadRequestCase {
  const char* name;
  std::string request;
  int status;
  std::string body;
};

// googletest finds this by argument-dependent lookup and prints the name; otherwise it would dump
// the raw object in its messages.
void PrintTo(const BadRequestCase& c, std::ostream* os) { *os << c.name; }

// ServerTest is a testing::Test already, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ServerBadRequestTest : public ServerTest, public testing::WithParamInterface<BadRequestCase> {};

TEST_P(ServerBadRequestTest, IsAnsweredAndTheConnectionCloses) {
  bool called = false;
  handler_ = [&](http::ResponseWriter& w, const http::Request&) {
    called = true;
    w.Write("ok");
  };
  http::ServerOptions options;
  // Small limits let requests of a few kilobytes cross them.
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
  // Read after the server has closed the connection. It also covers the cases with a second
  // request behind the refused one: if those bytes were taken for a request, the handler would
  // run.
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
                       "Bad Request: missing required Host header\n"},
        // Two sites named, and hops that could each pick another.
        BadRequestCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: t\r\nhost: evil.example\r\n\r\n", 400,
                       "Bad Request: more than one Host header\n"},
        BadRequestCase{"FoldedField", "GET / HTTP/1.1\r\nHost: t\r\nX-A: 1\r\n\tTransfer-Encoding: chunked\r\n\r\n",
                       400, "Bad Request\n"},
        BadRequestCase{"BlankBeforeFirstField", "GET / HTTP/1.1\r\n Host: t\r\n\r\n", 400, "Bad Request\n"},
        BadRequestCase{"TooManyHeaderFields", "GET / HTTP/1.1\r\nHost: t\r\n" + ManyFields(100) + "\r\n",
                       431, "Request Header Fields Too Large\n"},
        // A coding we do not implement must not leave the body to be read as
        // the next request (the one after the blank line here).
        BadRequestCase{"TransferEncodingXchunked",
                       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n" +
                           std::string(kGet),
                       501, "Not Implemented: unsupported Transfer-Encoding\n"},
        BadRequestCase{"TransferEncodingChunkedIdentity",
                       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n" +
                           std::string(kGet),
                       501, "Not Implemented: unsupported Transfer-Encoding\n"},
        BadRequestCase{"TransferEncodingGzipChunked",
                       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                       "3\r\nabc\r\n0\r\n\r\n",
                       501, "Not Implemented: unsupported Transfer-Encoding\n"},
        BadRequestCase{"TransferEncodingEmpty",
                       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: \r\n\r\n" + std::string(kGet),
                       400, "Bad Request: invalid Transfer-Encoding\n"},
        BadRequestCase{"TransferEncodingInHTTP10",
                       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                       400, "Bad Request: invalid Transfer-Encoding\n"},
        // Chunk extensions and trailers count against the head's limit.
        BadRequestCase{"ChunkExtensionTooLarge",
                       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3;e=" +
                           std::string(8000, 'e') + "\r\nabc\r\n0\r\n\r\n",
                       431, "Request Header Fields Too Large\n"},
        BadRequestCase{"ChunkExtensionsAddUp",
                       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           Chunk("abc", std::string(1500, 'e')) + Chunk("def", std::string(1500, 'e')) +
                           Chunk("ghi", std::string(1500, 'e')) + "0\r\n\r\n",
                       431, "Request Header Fields Too Large\n"},
        BadRequestCase{"TrailerTooLarge",
                       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
                       "0\r\nX-T: " + std::string(8000, 't') + "\r\n\r\n",
                       431, "Request Header Fields Too Large\n"},
        BadRequestCase{"HeadAndTrailerAddUp",
                       "POST / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2500, 'h') +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " +
                           std::string(2000, 't') + "\r\n\r\n",
                       431, "Request Header Fields Too Large\n"}),
    [](const testing::TestParamInfo<BadRequestCase>& i) { return std::string(i.param.name); });

TEST_F(ServerTest, ClientLeavingMidStreamMakesWritesFail) {
  Gate streaming, closed, done;
  std::atomic<bool> write_failed{false};
  // Starts as true, so the false expected at the end can only come from the handler.
  std::atomic<bool> later_write{true};
  handler_ = [&](http::ResponseWriter& w, const http::Request&) {
    w.Write("data: start\n\n");
    w.Flush();
    streaming.Open();
    // Holds the handler until the client is gone, so the writes below meet a dead connection.
    EXPECT_TRUE(closed.Wait());
    // The first writes may still land in the socket buffer; a later one fails.
    const std::string event = "data: " + std::string(1000, 'x') + "\n\n";
    // Each event is 1008 bytes, so the loop ends after about 100 MB even if no write ever fails,
    // and the test fails instead of hanging.
    for (int i = 0; i < 100000 && !write_failed; ++i) {
      if (!w.Write(event) || !w.Flush()) write_failed = true;
    }
    // Checks that failure is lasting: once a write has failed, later ones must fail too.
    later_write = w.Write("data: after\n\n");
    done.Open();
  };
  Start();
  {
    RawConn c(Port());
    ASSERT_TRUE(c.Send(kGet));
    ASSERT_TRUE(c.ReadHead());
    ASSERT_TRUE(streaming.Wait());
    // Sends a reset rather than a normal end. After a normal end the server could take the client
    // for one that has just finished sending.
    c.Reset();
  }
  closed.Open();
  // Also keeps the gates and flags alive until the handler has stopped using them; done.Open() is
  // its last act.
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
  // The first connection is now inside the handler and certainly counted, so the second is over
  // the cap of 1.
  ASSERT_TRUE(inside.Wait());

  RawConn second(Port());
  ASSERT_TRUE(second.Send(kGet));
  // Arrives while the sole handler is still blocked, so the refusal does not wait for a free slot
  // or for the handler.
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
  // The server notices the close on its own thread, so the test polls, up to 200 times 10 ms,
  // before it connects again; otherwise the third client could be refused too.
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
  // False if even one byte came back, so this shows that a throwing handler ends the connection
  // with no answer at all.
  EXPECT_TRUE(bad.ServerClosed());

  RawConn good(Port());
  ASSERT_TRUE(good.Send(kGet));
  auto r = good.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

TEST_F(ServerTest, ConnectionThreadsUseTheConfiguredStack) {
  // Starts at 0, so the lower bound below fails if the handler never stored a size.
  std::size_t stack = 0;
  handler_ = [&](http::ResponseWriter& w, const http::Request&) {
    pthread_attr_t attr;
    // A GNU extension that reads the attributes of the running thread; called inside the handler,
    // it measures the connection's thread and not the test's.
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
  // After this answer the connection is kept alive and idle, the state in which Stop has to close
  // it without waiting for another request.
  ASSERT_TRUE(c.ReadResponse());
  server_->Stop();
  // Joined here so that served_ can be read. TearDown calls Stop a second time, which must be
  // harmless, and skips the join.
  serve_.join();
  EXPECT_TRUE(served_) << served_.error().message;
  EXPECT_TRUE(c.ServerClosed());
  EXPECT_EQ(server_->OpenConnections(), 0u);
}

TEST_F(ServerTest, ChunkedRequestWithinTheLimitsIsServedWithoutItsTrailers) {
  http::Request seen;
  handler_ = [&](http::ResponseWriter& w, const http::Request& r) {
    seen = r;
    w.Write("ok");
  };
  Start();
  RawConn c(Port());
  // Host, 98 extra fields and Transfer-Encoding make exactly 100, the most that is accepted; one
  // more gets 431 in the table above. Of the two chunks, the first has an extension, which must
  // not leak into the body.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\n" + ManyFields(98) +
                     "Transfer-Encoding: chunked\r\n\r\n" + Chunk("abc", "1") + "3\r\ndef\r\n"
                     "0\r\nX-Trailer: late\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(seen.body, "abcdef");
  EXPECT_EQ(seen.headers.All().size(), 100u);  // the limit, trailers not among them
  EXPECT_FALSE(seen.headers.Has("X-Trailer"));
  // A trailer arrives after the head has been judged. Merged into the fields, this one would look
  // like a proxy's statement about the client.
  EXPECT_FALSE(seen.headers.Has("X-Forwarded-For"));
}

// Sends one byte of `text` every `gap` from its own thread until it is all
// sent, the server stops taking it, or the sender is destroyed.
class Trickle {
 public:
  // The connection must outlive this object. The test may read from it meanwhile, because Send
  // uses just the descriptor and reading does not change that.
  Trickle(RawConn& c, std::string text, std::chrono::milliseconds gap)
      : thread_([&c, text = std::move(text), gap, this] {
          for (char ch : text) {
            if (stop_ || !c.Send(std::string(1, ch))) return;
            std::this_thread::sleep_for(gap);
          }
        }) {}
  // Waits at most about one gap for the thread to see the flag. Tests put the object in an inner
  // block so that sending has ended before they check for the close.
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_: members are initialised in this order, and the new thread reads the
  // flag at once.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The order is head, body, idle, write. Tests shorten the limit they examine and leave the others
// at seconds, so a quick close can be put down to that one.
http::ServerOptions WithTimeouts(std::chrono::milliseconds header, std::chrono::milliseconds body,
                                 std::chrono::milliseconds idle, std::chrono::milliseconds write) {
  http::ServerOptions o;
  o.timeouts = {header, body, idle, write};
  return o;
}

TEST_F(ServerTest, HeadNotCompleteInTimeGets408AndTheConnectionCloses) {
  bool called = false;
  handler_ = [&](http::ResponseWriter&, const http::Request&) { called = true; };
  // The trickle would last 10 s, and its 100 ms gaps are well below the 400 ms limit. A timer
  // restarted by each byte would never fire; one deadline for the whole head does.
  Start(WithTimeouts(400ms, 10s, 10s, 10s));
  RawConn c(Port());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n"));
  {
    // A byte every 100 ms: the connection never idles, the head never ends.
    Trickle slow(c, std::string(100, 'a'), 100ms);
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_EQ(r->body, "Request Timeout\n");
  }
  // Far below the 10 s of the trickle, yet roomy enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(c.ServerClosed());
  EXPECT_FALSE(called);
}

TEST_F(ServerTest, ConnectionThatSendsNothingIsClosedWithoutAnswer) {
  Start(WithTimeouts(300ms, 10s, 10s, 10s));
  RawConn c(Port());
  const auto t0 = std::chrono::steady_clock::now();
  auto rest = c.ReadToClose();
  // Nothing was asked, so nothing is answered: the close comes with no bytes, whereas a head that
  // was begun gets 408.
  ASSERT_TRUE(rest) << "still open after the head time limit";
  EXPECT_EQ(*rest, "");
  // t0 is taken after the connection is made, when part of the 300 ms may have passed, hence the
  // lower bound of 250.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
}

TEST_F(ServerTest, BodyNotCompleteInTimeGets408) {
  bool called = false;
  handler_ = [&](http::ResponseWriter&, const http::Request&) { called = true; };
  Start(WithTimeouts(10s, 400ms, 10s, 10s));
  RawConn c(Port());
  // The head is complete, so from here on the body limit applies. 100 bytes at 100 ms each would
  // need 10 s against the 400 ms allowed.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n"));
  const auto t0 = std::chrono::steady_clock::now();
  {
    Trickle slow(c, std::string(100, 'b'), 100ms);
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(c.ServerClosed());
  EXPECT_FALSE(called);
}

TEST_F(ServerTest, IdleKeptAliveConnectionIsClosed) {
  Start(WithTimeouts(10s, 10s, 300ms, 10s));
  RawConn c(Port());
  ASSERT_TRUE(c.Send(kGet));
  ASSERT_TRUE(c.ReadResponse());
  const auto t0 = std::chrono::steady_clock::now();
  // The client waits up to 5 s per read, longer than the 3 s bound below, so a server that kept
  // the connection open would fail both checks.
  EXPECT_TRUE(c.ServerClosed());
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3s);
}

TEST_F(ServerTest, HeadTimeOfALaterRequestCountsFromItsFirstByte) {
  Start(WithTimeouts(300ms, 10s, 5s, 10s));
  RawConn c(Port());
  ASSERT_TRUE(c.Send(kGet));
  ASSERT_TRUE(c.ReadResponse());
  // Twice the head limit of 300 ms but far below the idle limit of 5 s, so the outcome depends on
  // when the head's clock starts. Counted from the previous answer, the next request would be late
  // before its first byte.
  std::this_thread::sleep_for(600ms);  // idle, longer than the head may take
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n"));
  // The head is split so that its clock is really running, with 100 ms of the 300 used.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.Send("Host: t\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, ClientThatStopsReadingEndsTheConnectionAndFailsWrites) {
  Gate failed;
  std::atomic<bool> later_write{true};
  handler_ = [&](http::ResponseWriter& w, const http::Request&) {
    const std::string piece(64 * 1024, 'x');
    for (int i = 0; i < 4096; ++i) {  // 256 MiB at most: far beyond any socket buffer
      if (!w.Write(piece) || !w.Flush()) {
        // Stored before the gate opens, so the test thread reads the final value.
        later_write = w.Write("more");
        failed.Open();
        return;
      }
    }
  };
  // The client takes the head and then stops, so the socket buffers fill up and a write blocks.
  // The 300 ms limit has to end that, or the handler's thread would be held for as long as the
  // client likes.
  Start(WithTimeouts(10s, 10s, 10s, 300ms));
  RawConn c(Port());
  ASSERT_TRUE(c.Send(kGet));
  ASSERT_TRUE(c.ReadHead());
  // ... and nothing more is read.
  ASSERT_TRUE(failed.Wait(10s));
  EXPECT_FALSE(later_write);
}

TEST_F(ServerTest, SlowButSteadyReaderGetsTheWholeAnswer) {
  // The answer has to be much larger than the socket buffers, so that the server really is held
  // back by the reader's pauses.
  constexpr std::size_t kPiece = 64 * 1024, kPieces = 128;  // 8 MiB
  std::atomic<bool> write_failed{false};
  handler_ = [&](http::ResponseWriter& w, const http::Request&) {
    const std::string piece(kPiece, 'y');
    for (std::size_t i = 0; i < kPieces; ++i) {
      if (!w.Write(piece) || !w.Flush()) {
        write_failed = true;
        return;
      }
    }
  };
  // The 250 ms must bound a stall, not the whole answer; a total limit would cut this one off
  // partway through.
  Start(WithTimeouts(10s, 10s, 10s, 250ms));
  RawConn c(Port());
  ASSERT_TRUE(c.Send(kGet));
  ASSERT_TRUE(c.ReadHead());
  // Pauses shorter than the write limit, adding up to ten times it.
  std::size_t got = 0;
  for (std::size_t i = 0;; ++i) {
    auto chunk = c.ReadChunk();
    ASSERT_TRUE(chunk) << "cut after " << got << " bytes";
    if (chunk->empty()) break;
    got += chunk->size();
    // With 128 chunks this pauses 32 times for 80 ms, about 2.6 s in all, while no single pause
    // comes near the limit.
    if (i % 4 == 3) std::this_thread::sleep_for(80ms);
  }
  EXPECT_EQ(got, kPiece * kPieces);
  EXPECT_FALSE(write_failed);
}

TEST_F(ServerTest, ConnectionsBeyondThePerAddressCapGetServerBusyThatAddressAlone) {
  http::ServerOptions options;
  options.max_connections_per_ip = 2;
  Start(options);
  // Leaves the connection open after the answer, so a connection that was served goes on holding
  // its slot.
  auto served = [&](RawConn& c) {
    if (!c.Send(kGet)) return false;
    auto r = c.ReadResponse();
    return r && r->status == 200;
  };
  // On the heap so that it can be closed midway while b stays open.
  auto a = std::make_unique<RawConn>(Port());
  RawConn b(Port());
  ASSERT_TRUE(served(*a));
  ASSERT_TRUE(served(b));

  RawConn third(Port());
  ASSERT_TRUE(third.Send(kGet));
  auto busy = third.ReadResponse();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "Server busy\n");
  EXPECT_TRUE(third.ServerClosed());

  RawConn other(Port(), 5s, "127.0.0.2");
  EXPECT_TRUE(served(other));

  a.reset();  // room again for the first address
  // Waits until b and other are the only two left; before that, the server may still count the
  // closed connection against the first address.
  for (int i = 0; i < 200 && server_->OpenConnections() > 2; ++i) std::this_thread::sleep_for(10ms);
  RawConn again(Port());
  EXPECT_TRUE(served(again));
}

TEST_F(ServerTest, TrustedProxyIsNotCappedAndNamesTheClient) {
  // Handlers run on connection threads, so the shared vector needs a lock.
  std::mutex mu;
  std::vector<std::string> clients;
  handler_ = [&](http::ResponseWriter& w, const http::Request& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      clients.push_back(r.client_ip);
    }
    w.Write("ok");
  };
  http::ServerOptions options;
  options.max_connections_per_ip = 1;
  options.trusted_proxies = *http::TrustedProxies::Parse("127.0.0.1");
  Start(options);
  const std::string forwarded =
      "GET / HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 198.51.100.1, 203.0.113.9\r\n\r\n";
  // Keeps the proxy's connections open together. Three at once under a cap of 1 show that a
  // trusted peer is exempt, not merely quick to leave.
  std::vector<std::unique_ptr<RawConn>> proxy;
  for (int i = 0; i < 3; ++i) {
    proxy.push_back(std::make_unique<RawConn>(Port()));
    ASSERT_TRUE(proxy.back()->Send(forwarded));
    auto r = proxy.back()->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << "proxy connection " << i;
  }
  // A peer that is not trusted is its own client, and capped.
  RawConn direct(Port(), 5s, "127.0.0.2");
  ASSERT_TRUE(direct.Send(forwarded));
  auto r = direct.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  RawConn second(Port(), 5s, "127.0.0.2");
  ASSERT_TRUE(second.Send(forwarded));
  auto busy = second.ReadResponse();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);

  std::lock_guard<std::mutex> lock(mu);
  // The proxy's requests give the right-most untrusted hop, and the direct one gives its own
  // address despite the field it sent. There is no fifth entry because the refused request never
  // reached the handler.
  EXPECT_EQ(clients, (std::vector<std::string>{"203.0.113.9", "203.0.113.9", "203.0.113.9",
                                               "127.0.0.2"}));
}

TEST(ServerListenTest, PortInUseIsAnError) {
  http::Server first([](http::ResponseWriter&, const http::Request&) {});
  ASSERT_TRUE(first.Listen("127.0.0.1", 0));
  http::Server second([](http::ResponseWriter&, const http::Request&) {});
  // first is still listening, so its actual port is taken for certain; a fixed number might be
  // free or busy by chance.
  auto st = second.Listen("127.0.0.1", first.Port());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: Address already in use");
}

TEST(ServerListenTest, ListenAndServeReturnsTheListenerError) {
  http::Server first([](http::ResponseWriter&, const http::Request&) {});
  ASSERT_TRUE(first.Listen("", 0));
  const std::string port = std::to_string(first.Port());
  // Would block in serving if the bind succeeded, so returning at all is part of the check. The
  // message keeps the address as written, with an empty host before the colon.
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

// "<bogus>" begins like a <b> tag, but the next character is neither a blank nor ">", so it is
// plain text. JSON has no signature and falls back to text too. The strings with an explicit
// length contain zero bytes that would otherwise cut them short; in Binary that zero byte is what
// rules out text.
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

// fakes/fake_server.hpp: a loopback HTTP/1.1 server for stand-ins of outside
// services. Binds 127.0.0.1 on a free port, serves every connection on its own
// thread, records every request, and answers through a callback that can
// reply at once, stream a chunked body slowly, stall, or reset the connection.
//
//   fakes::FakeServer up([](const fakes::FakeRequest& r, fakes::Responder& out) {
//     out.Reply(503, R"({"error":{"code":503}})");
//   });
//   auto got = client.Call(up.BaseURL() + "/v1/x");
//   ASSERT_TRUE(up.WaitForRequests(1, 2s));
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fakes {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;   // raw text after '?'
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string Header(std::string_view name) const;  // case-insensitive, "" when absent
  std::string QueryValue(std::string_view key) const;  // URL-decoded first value
};

// How the callback answers one request. Use Reply() once, or StartStream()
// then Send() any number of times; Reset() drops the connection at once (RST).
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void Reply(int status, std::string_view body,
                     std::string_view content_type = "application/json",
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) = 0;
  virtual bool StartStream(int status, std::string_view content_type,
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) = 0;
  // One chunk, written and flushed at once. False when the client is gone.
  virtual bool Send(std::string_view data) = 0;
  virtual void Reset() = 0;
  // Closes the connection in good order (FIN) without ending the body: a
  // streamed body lacks its last chunk, as when a proxy drops the upstream.
  virtual void Hangup() = 0;
  // True once Stop() began; long-running callbacks should return soon.
  virtual bool Stopping() const = 0;
};

using FakeHandler = std::function<void(const FakeRequest&, Responder&)>;

class FakeServer {
 public:
  explicit FakeServer(FakeHandler handler, unsigned short port = 0);
  ~FakeServer();  // Stop()
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string BaseURL() const;
  unsigned short Port() const { return port_; }
  void SetHandler(FakeHandler handler);

  std::vector<FakeRequest> Requests() const;
  // TCP connections accepted so far.
  size_t ConnectionCount() const;
  size_t RequestCount() const;
  void ClearRequests();
  testing::AssertionResult WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Closes the listener and every open connection, joins the threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

// Sleeps up to d, waking early when the responder is stopping. Returns false
// when it woke early.
bool SleepUnlessStopping(const Responder& out, std::chrono::milliseconds d);

}  // namespace fakes

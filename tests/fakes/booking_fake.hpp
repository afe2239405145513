// fakes/booking_fake.hpp: a loopback stand-in for the availability proxy in
// front of Nightsbridge (POST /nb-availability.php).
//
// Answers like the proxy: a JSON body {"success": ..., "error": ..., "data": ...}
// (any HTTP status; the service reads only the body) or plain text. By
// default it checks the request: other paths give 404 text, a method other
// than POST 405, a body that is not JSON or lacks one of bbid, startdate,
// enddate, key, people gives {"success":false,"error":{"message":...}}, a
// wrong key {"success":false,"error":"Invalid API key"}; otherwise
// {"success":true,"data":{...}} with a short availability summary for the
// dates asked. Scripted replies (FIFO) replace the default answer. Every
// request is recorded with its decoded body. Thread-safe.
//
//   fakes::BookingProxyFake proxy;                 // key "test-nb-key"
//   proxy.Push({200, R"({"success":false,"error":{"code":7}})"});
//   tools::NightsbridgeOptions o{.BaseURL = proxy.BaseURL()};
//   ... run the tool ...
//   EXPECT_EQ(proxy.Requests()[0].body["startdate"], "2026-03-01");
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_server.hpp"

namespace fakes {

struct BookingReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

struct BookingRequest {
  std::string method;
  std::string path;
  std::string content_type;
  nlohmann::json body;  // null when not JSON
  std::string raw_body;
};

class BookingProxyFake {
 public:
  explicit BookingProxyFake(std::string key = "test-nb-key", unsigned short port = 0);

  std::string BaseURL() const { return server_.BaseURL(); }
  unsigned short Port() const { return server_.Port(); }

  void Push(BookingReply reply);
  std::vector<BookingRequest> Requests() const;
  testing::AssertionResult WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    return server_.WaitForRequests(n, timeout);
  }

  // The default answer for a well-formed request.
  static nlohmann::json AvailabilityData(const nlohmann::json& request);

 private:
  void Handle(const FakeRequest& r, Responder& out);

  std::string key_;
  mutable std::mutex mu_;
  std::vector<BookingReply> queue_;       // guarded by mu_
  std::vector<BookingRequest> requests_;  // guarded by mu_
  FakeServer server_;                     // last: stops before the members above go
};

}  // namespace fakes

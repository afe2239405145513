// http/recorder.hpp: an in-memory ResponseWriter for tests. Records the
// status, the header fields, every Write() and every Flush() in order, and can
// pretend the client has gone (writes then fail) or that it cannot stream.
// Thread-safe.
//
//   http::ResponseRecorder w;
//   handler(w, request);
//   EXPECT_EQ(w.Status(), 200);
//   EXPECT_EQ(w.Body(), "hello\n");
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/types.hpp"

namespace http {

class ResponseRecorder : public ResponseWriter {
 public:
  explicit ResponseRecorder(bool can_flush = true) : can_flush_(can_flush) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_ == 0) status_ = 200;
    ++write_calls_;
    if (gone_after_ >= 0 && static_cast<int>(writes_.size()) >= gone_after_) gone_ = true;
    if (gone_) return false;
    writes_.emplace_back(data);
    body_.append(data);
    if (cancel_after_ >= 0 && static_cast<int>(writes_.size()) >= cancel_after_) cancelled_ = true;
    return true;
  }
  bool Flush() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++flushes_;
    return !gone_;
  }
  bool CanFlush() const override { return can_flush_; }
  bool Cancelled() const override { return cancelled_.load(); }

  // The server asks the handler to end the response (a shutdown past its
  // grace time); writes still go through.
  void Cancel() { cancelled_ = true; }
  // Cancels once n writes have succeeded.
  void CancelAfterWrites(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    cancel_after_ = n;
  }

  // From now on writes are dropped and report failure, as for a visitor who left.
  void Disconnect() {
    std::lock_guard<std::mutex> lock(mu_);
    gone_ = true;
  }

  // The client leaves after n successful writes (mid-stream).
  void DisconnectAfterWrites(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    gone_after_ = n;
  }

  int Status() const {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }
  std::string Body() const {
    std::lock_guard<std::mutex> lock(mu_);
    return body_;
  }
  // The successful writes, one element per Write().
  std::vector<std::string> Writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  int WriteCalls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return write_calls_;
  }
  int Flushes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return flushes_;
  }
  const Headers& HeaderFields() const { return headers_; }

 private:
  const bool can_flush_;
  Headers headers_;
  mutable std::mutex mu_;
  int status_ = 0;                   // guarded by mu_
  std::string body_;                 // guarded by mu_
  std::vector<std::string> writes_;  // guarded by mu_
  int write_calls_ = 0;              // guarded by mu_
  int flushes_ = 0;                  // guarded by mu_
  bool gone_ = false;                // guarded by mu_
  int gone_after_ = -1;              // guarded by mu_; -1: never
  int cancel_after_ = -1;            // guarded by mu_; -1: never
  std::atomic<bool> cancelled_{false};
};

}  // namespace http

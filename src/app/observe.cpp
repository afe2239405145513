#include "app/observe.hpp"

#include <atomic>
#include <utility>

#include "metrics/metrics.hpp"

namespace app {
namespace {

// Passes everything through and notes the status, the first body bytes and
// the first flush. The handler's event writes may come from tool threads
// (serialised by its own lock), hence the atomics.
class ObservingWriter final : public http::ResponseWriter {
 public:
  ObservingWriter(http::ResponseWriter& w, bool turn) : w_(w), turn_(turn) {}
  ~ObservingWriter() override {
    if (streaming_) metrics::StreamClosed();
  }

  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    int none = 0;
    status_.compare_exchange_strong(none, status);
    w_.WriteHeader(status);
  }
  bool Write(std::string_view data) override {
    Started();
    if (turn_ && !data.empty() && !first_byte_.exchange(true) && Status() == 200) {
      metrics::FirstEvent(watch_.Elapsed());
    }
    return w_.Write(data);
  }
  bool Flush() override {
    Started();
    if (turn_ && !streaming_.exchange(true)) metrics::StreamOpened();
    return w_.Flush();
  }
  bool CanFlush() const override { return w_.CanFlush(); }
  bool Cancelled() const override { return w_.Cancelled(); }

  // What the server sends: the first status set, 200 when only a body came
  // or nothing at all.
  int Status() const {
    const int s = status_.load();
    return s == 0 ? 200 : s;
  }
  metrics::Seconds Elapsed() const { return watch_.Elapsed(); }

 private:
  void Started() {
    int none = 0;
    status_.compare_exchange_strong(none, 200);
  }

  http::ResponseWriter& w_;
  const bool turn_;
  const metrics::Stopwatch watch_;
  std::atomic<int> status_{0};
  std::atomic<bool> first_byte_{false};
  std::atomic<bool> streaming_{false};
};

}  // namespace

http::Handler Observed(std::string route, http::Handler handler) {
  return [route = std::move(route), handler = std::move(handler)](http::ResponseWriter& w,
                                                                   const http::Request& r) {
    ObservingWriter ow(w, /*turn=*/false);
    handler(ow, r);
    metrics::HTTPRequest(route, ow.Status());
  };
}

http::Handler ObservedTurns(std::string route, http::Handler handler) {
  return [route = std::move(route), handler = std::move(handler)](http::ResponseWriter& w,
                                                                   const http::Request& r) {
    if (r.method == "OPTIONS") {  // a pre-flight, not a turn
      ObservingWriter ow(w, /*turn=*/false);
      handler(ow, r);
      metrics::HTTPRequest(route, ow.Status());
      return;
    }
    metrics::TurnScope turn;
    ObservingWriter ow(w, /*turn=*/true);
    try {
      handler(ow, r);
    } catch (...) {  // the server ends the connection; the turn failed
      turn.Finish(500);
      metrics::HTTPRequest(route, 500);
      throw;
    }
    const int status = ow.Status();
    turn.Finish(status);
    if (status == 200) metrics::TurnDuration(ow.Elapsed());
    metrics::HTTPRequest(route, status);
  };
}

}  // namespace app

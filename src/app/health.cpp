/*
 * Builds the two probe handlers and holds the process-wide draining flag. Readiness checks the
 * method, then the flag, and runs the ping only while the flag is unset. Nothing here clears the
 * flag, so readiness stays at 503 once draining has begun.
 */
#include "app/health.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "logger/logger.hpp"

namespace app {
namespace {

std::atomic<bool> g_draining{false};

// False (and a 405) for methods a probe does not use.
bool ProbeMethod(http::ResponseWriter& w, const http::Request& r) {
  if (r.method == "GET" || r.method == "HEAD") return true;
  w.Header().Set("Allow", "GET, HEAD");
  w.Header().Set("Cache-Control", "no-store");
  http::Error(w, "Method not allowed", 405);
  return false;
}

void Answer(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Cache-Control", "no-store");
  http::Error(w, text, status);  // the plain-text answer: text + "\n", nosniff
}

}  // namespace

void MarkDraining() { g_draining = true; }
bool IsDraining() { return g_draining.load(); }

http::Handler HealthzHandler() {
  return [](http::ResponseWriter& w, const http::Request& r) {
    if (!ProbeMethod(w, r)) return;
    Answer(w, 200, "ok");
  };
}

http::Handler ReadyzHandler(std::function<common::Status()> ping) {
  struct State {
    std::function<common::Status()> ping;
    std::mutex mu;
    int last = 0;  // guarded by mu: 0 unknown, 1 ready, -1 not ready
  };
  // A mutex cannot be copied, so the state is shared: copies of the handler use the same lock and
  // the same last result.
  auto state = std::make_shared<State>();
  state->ping = std::move(ping);
  return [state](http::ResponseWriter& w, const http::Request& r) {
    if (!ProbeMethod(w, r)) return;
    std::string why;
    if (IsDraining()) {
      why = "shutting down";
    } else if (auto st = state->ping(); !st) {
      why = st.error().message;
    }
    const int now = why.empty() ? 1 : -1;
    {
      // Taken only after the ping has returned, so a slow ping does not hold up other probes at
      // the lock.
      std::lock_guard<std::mutex> lock(state->mu);
      if (now != state->last) {
        // A first success (last is 0) is silent, but a first failure is logged.
        if (now == 1 && state->last != 0) logger::Info("Ready again: the database answers");
        if (now == -1) logger::Error("Not ready: %s", why);
        state->last = now;
      }
    }
    if (now == 1) {
      Answer(w, 200, "ready");
    } else {
      Answer(w, 503, "not ready");
    }
  };
}

}  // namespace app

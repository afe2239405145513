#include "app/lifecycle.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "app/health.hpp"
#include "app/startup.hpp"
#include "db/pool.hpp"
#include "logger/logger.hpp"
#include "metrics/metrics.hpp"

namespace app {
namespace {

// The stop signals and SIGHUP, which only reopens the log file.
sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "a signal";
  }
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchStopSignals(std::function<void(int signal)> on_first) {
  std::thread([on_first = std::move(on_first)] {
    const sigset_t set = WatchedSignals();
    bool first = true;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) {
        logger::ReopenLogFile();
        logger::Info("Received SIGHUP: log file reopened");
        continue;
      }
      if (first) {
        first = false;
        std::thread(on_first, sig).detach();
        continue;
      }
      logger::Info("Received %s again: exiting at once", SignalName(sig));
      std::_Exit(128 + sig);
    }
  }).detach();
}

http::Server::DrainReport DrainService(http::Server& server, std::chrono::seconds grace, int signal) {
  // Comes before Drain so that readiness probes already see 503 while the drain runs.
  MarkDraining();
  logger::Info(
      "Received %s: draining %d connections with %d open streams; new connections are refused, "
      "grace time %d s",
      SignalName(signal), server.OpenConnections(), server.OpenStreams(), grace.count());
  const metrics::Stopwatch watch;
  const auto report = server.Drain(grace);
  logger::Info(
      "Drain finished after %.1f s: %d requests still running at the grace time were ended, "
      "%d connections cut, %d left running",
      watch.Elapsed().count(), report.cancelled, report.cut, report.left);
  return report;
}

http::Handler MetricsHandler(const http::Server& main) {
  return [&main](http::ResponseWriter& w, const http::Request& r) {
    if (r.path != "/metrics") {
      http::Error(w, "404 page not found", 404);
      return;
    }
    metrics::SetConnectionsOpen(main.OpenConnections());
    const db::Pool::Stats pool = db::DB().CurrentStats();
    metrics::SetPool(pool.open, pool.in_use, pool.waiting);
    metrics::SetLogWriteFailures(logger::LogWriteFailures());
    w.Header().Set("Content-Type", std::string(metrics::kContentType));
    w.Header().Set("Cache-Control", "no-store");
    w.Write(metrics::Render());
  };
}

std::unique_ptr<http::Server> StartMetricsListener(const std::string& addr, const http::Server& main) {
  if (addr.empty()) return nullptr;
  http::ServerOptions options;
  // Scrapers, not visitors: few connections, and idle ones give way. Held
  // idle connections (from a cluster network, say) close after a few seconds
  // and make room for a scrape at once; a scrape is never refused for them.
  options.max_connections = 64;
  options.max_connections_per_ip = 0;
  options.close_idle_when_full = true;
  options.timeouts.header = std::chrono::seconds(5);
  options.timeouts.idle = std::chrono::seconds(5);
  auto server = std::make_unique<http::Server>(MetricsHandler(main), options);
  if (auto st = ListenOn(*server, addr); !st) {
    logger::Error("Metrics listener error: %v", st.error());
    return nullptr;
  }
  logger::Info("Metrics on http://%s/metrics", addr);
  http::Server* s = server.get();
  std::thread([s] {
    if (auto st = s->Serve(); !st) logger::Error("Metrics listener error: %v", st.error());
  }).detach();
  return server;
}

}  // namespace app

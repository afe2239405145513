// app/lifecycle.hpp: the metrics listener, stopping on SIGTERM/SIGINT and
// reopening the log file on SIGHUP.
//
// Signals are never handled in signal context: BlockStopSignals() runs first
// in main, before any thread exists, so every thread inherits the blocked
// mask (SIGTERM, SIGINT and SIGHUP), and the one thread WatchStopSignals
// starts takes them with sigwait. The first stop signal runs `on_first` on a
// thread of its own; a second one ends the process at once (status 128 +
// the signal's number). SIGHUP, at any time, reopens the log file and does
// nothing else (one before the watcher runs waits for it).
//
//   app::BlockStopSignals();                       // first thing in main
//   ...
//   app::WatchStopSignals([&](int sig) { app::DrainService(server, grace, sig); ... });
//
// The metrics listener is an http::Server of its own answering GET /metrics
// (404 elsewhere) with metrics::Render(), after sampling the gauges that are
// read rather than counted (open connections of `main`, the database pool).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/server.hpp"

namespace app {

void BlockStopSignals();
void WatchStopSignals(std::function<void(int signal)> on_first);

// The drain of `server` after `signal`: readiness turns 503, one log line
// with the open connections and streams, Server::Drain with the grace time,
// one log line with what it did.
http::Server::DrainReport DrainService(http::Server& server, std::chrono::seconds grace, int signal);

// The /metrics answer; `main` is the service's own server.
http::Handler MetricsHandler(const http::Server& main);

// Listens on `addr` and serves MetricsHandler on a thread of its own. Returns
// nullptr when `addr` is empty (metrics off) or the listener cannot be
// opened; the latter is logged ("Metrics listener error: %v") and the
// service runs on without metrics.
std::unique_ptr<http::Server> StartMetricsListener(const std::string& addr, const http::Server& main);

}  // namespace app

// app/startup.hpp: the start-up steps before logging runs (run mode and the
// environment files) and the settings of the listener.
//
// Not thread-safe: called once from main before any other thread exists.
//
//   const std::string mode = app::ConfigureEnvironment();  // writes APP_ENV
//   logger::InitLogger();
//   logger::Info("Starting application in %s mode", mode);
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "http/server.hpp"

namespace app {

inline constexpr const char* kDevelopmentFile = ".env.development";
inline constexpr const char* kProductionFile = ".env.production";

struct ModeDecision {
  std::string mode;  // "development" or "production"
  std::string file;  // the file to load, "" for none
};

// Which file is loaded and which mode follows from the files present: the
// development file wins, then the production file, else no file and
// "development".
ModeDecision DecideMode(bool development_file_present, bool production_file_present);

// Probes both files in `dir` (a failed probe counts as missing), loads the
// chosen one without replacing variables already set (failures are passed
// over silently), sets APP_ENV to the mode and returns the mode.
std::string ConfigureEnvironment(const std::string& dir = ".");

// The listener's address for ListenOn: "HOST:PORT", ":PORT" without HOST,
// "[HOST]:PORT" for an IPv6 address.
std::string ListenAddress(const std::string& host, const std::string& port);

// METRICS_ADDR: "host:port" of the metrics listener; "127.0.0.1:9464" when
// unset, "" (set but empty) turns it off.
std::string MetricsAddress();

// SHUTDOWN_GRACE_SECONDS: how long open streams may run after a stop signal;
// 30 when unset, empty or not a whole number of seconds (0 allowed).
std::chrono::seconds ShutdownGrace();

// Binds and listens on addr ("host:port"; ":8080" means all interfaces).
// Errors read like ListenAndServe's: "listen tcp :8080: bind: Address
// already in use", "listen tcp :x: address x: invalid port".
common::Status ListenOn(http::Server& server, std::string_view addr);

// Listener settings from HTTP_MAX_CONNECTIONS (default 10000),
// HTTP_THREAD_STACK_KIB (256), HTTP_MAX_CONNECTIONS_PER_IP (256),
// HTTP_MAX_HEADER_FIELDS (100), HTTP_HEADER_TIMEOUT_SECONDS (10),
// HTTP_BODY_TIMEOUT_SECONDS (30), HTTP_IDLE_TIMEOUT_SECONDS (75),
// HTTP_WRITE_TIMEOUT_SECONDS (60) and TRUSTED_PROXIES (none); unset, empty,
// zero or non-numeric numbers keep the defaults. A TRUSTED_PROXIES that does
// not parse ends the process (logger::Fatal, status 1).
http::ServerOptions ServerOptionsFromEnv();

// Raises the soft limit of open files to the hard limit (one descriptor per
// open connection) and ignores SIGPIPE (a vanished visitor must not end the
// process).
void PrepareProcess();

}  // namespace app

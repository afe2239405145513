// app/startup.hpp: the start-up steps before logging runs (run mode and the
// environment files) and the opening of the listener.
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

// Binds and listens on addr ("host:port"; ":8080" means all interfaces).
// Errors read like ListenAndServe's: "listen tcp :8080: bind: Address
// already in use", "listen tcp :x: address x: invalid port".
common::Status ListenOn(http::Server& server, std::string_view addr);

// Raises the soft limit of open files to the hard limit (one descriptor per
// open connection) and ignores SIGPIPE (a vanished visitor must not end the
// process).
void PrepareProcess();

}  // namespace app

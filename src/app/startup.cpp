#include "app/startup.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>

#include "app/dotenv.hpp"
#include "logger/logger.hpp"

namespace app {
namespace {

bool Present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A positive decimal setting, or `fallback` when unset, empty or not one.
std::size_t PositiveSetting(const char* name, std::size_t fallback) {
  const std::string v = Getenv(name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  if (end == v.c_str() || *end != '\0' || n == 0 || v.front() == '-') return fallback;
  return static_cast<std::size_t>(n);
}

}  // namespace

ModeDecision DecideMode(bool development_file_present, bool production_file_present) {
  if (development_file_present) return {"development", kDevelopmentFile};
  if (production_file_present) return {"production", kProductionFile};
  return {"development", ""};
}

std::string ConfigureEnvironment(const std::string& dir) {
  const std::string base = dir.empty() || dir.ends_with('/') ? dir : dir + "/";
  const bool dev = Present(base + kDevelopmentFile);
  const bool prod = Present(base + kProductionFile);
  const ModeDecision decision = DecideMode(dev, prod);
  if (!decision.file.empty()) {
    (void)LoadDotenv(base + decision.file);  // a bad file is passed over silently
  }
  ::setenv("APP_ENV", decision.mode.c_str(), /*overwrite=*/1);
  return decision.mode;
}

std::string ListenPort() {
  const std::string port = Getenv("PORT");
  return port.empty() ? "8080" : port;
}

http::ServerOptions ServerOptionsFromEnv() {
  http::ServerOptions options;
  options.max_connections = PositiveSetting("HTTP_MAX_CONNECTIONS", options.max_connections);
  options.thread_stack_bytes =
      PositiveSetting("HTTP_THREAD_STACK_KIB", options.thread_stack_bytes / 1024) * 1024;
  options.max_connections_per_ip =
      PositiveSetting("HTTP_MAX_CONNECTIONS_PER_IP", options.max_connections_per_ip);
  options.max_header_fields = PositiveSetting("HTTP_MAX_HEADER_FIELDS", options.max_header_fields);
  auto seconds = [](const char* name, std::chrono::milliseconds fallback) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(fallback).count();
    return std::chrono::milliseconds(
        std::chrono::seconds(PositiveSetting(name, static_cast<std::size_t>(s))));
  };
  http::ConnectionTimeouts& t = options.timeouts;
  t.header = seconds("HTTP_HEADER_TIMEOUT_SECONDS", t.header);
  t.body = seconds("HTTP_BODY_TIMEOUT_SECONDS", t.body);
  t.idle = seconds("HTTP_IDLE_TIMEOUT_SECONDS", t.idle);
  t.write = seconds("HTTP_WRITE_TIMEOUT_SECONDS", t.write);
  // A proxy list that does not parse would silently trust nobody (or not
  // whom was meant): refuse to start instead.
  auto proxies = http::TrustedProxies::Parse(Getenv("TRUSTED_PROXIES"));
  if (!proxies) logger::Fatal("Invalid TRUSTED_PROXIES: %s", proxies.error().message);
  options.trusted_proxies = std::move(*proxies);
  return options;
}

void PrepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace app

/*
 * Prepares the process before it serves: picks the run mode from the environment files present,
 * reads listener and shutdown settings, and opens the listening address. ConfigureEnvironment has
 * to run before the readers, since they see only what the environment holds when they are called.
 * Numbers that do not parse fall back to defaults, while a bad port or proxy list is reported as
 * an error.
 */
#include "app/startup.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/env.hpp"
#include "app/dotenv.hpp"
#include "app/settings.hpp"
#include "logger/logger.hpp"

namespace app {
namespace {

// Any stat failure counts as absent, not only a missing file.
bool Present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A positive decimal setting, or `fallback` when unset, empty or not one.
std::size_t PositiveSetting(const char* name, std::size_t fallback) {
  return read::PositiveCountOr(common::Getenv(name), fallback);
}

}  // namespace

ModeDecision DecideMode(bool development_file_present, bool production_file_present) {
  // The development file wins when both exist. With neither, the empty file name tells
  // ConfigureEnvironment to load nothing.
  if (development_file_present) return {"development", kDevelopmentFile};
  if (production_file_present) return {"production", kProductionFile};
  return {"development", ""};
}

std::string ConfigureEnvironment(const std::string& dir) {
  // An empty dir stays empty, so the names resolve against the working directory; "conf" becomes
  // "conf/".
  const std::string base = dir.empty() || dir.ends_with('/') ? dir : dir + "/";
  const bool dev = Present(base + kDevelopmentFile);
  const bool prod = Present(base + kProductionFile);
  const ModeDecision decision = DecideMode(dev, prod);
  // Loading comes before APP_ENV is set, so the decided mode replaces an APP_ENV value from the
  // file.
  if (!decision.file.empty()) {
    (void)LoadDotenv(base + decision.file);  // a bad file is passed over silently
  }
  ::setenv("APP_ENV", decision.mode.c_str(), /*overwrite=*/1);
  return decision.mode;
}

std::string ListenAddress(const std::string& host, const std::string& port) {
  // An IPv6 host needs brackets to keep its colons apart from the port: "::1" and "8080" give
  // "[::1]:8080".
  if (host.find(':') != std::string::npos && !host.starts_with('[')) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string MetricsAddress() {
  // The default applies only when the variable is unset; one set to empty stays empty, which turns
  // metrics off.
  return common::LookupEnv("METRICS_ADDR").value_or("127.0.0.1:9464");
}

std::chrono::seconds ShutdownGrace() {
  const std::string v = common::Getenv("SHUTDOWN_GRACE_SECONDS");
  unsigned long n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be a number up to 86400, so "90s" gives 30 seconds. Zero is accepted here,
  // unlike in PositiveSetting.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n > 24 * 3600) {
    return std::chrono::seconds(30);
  }
  return std::chrono::seconds(n);
}

common::Status ListenOn(http::Server& server, std::string_view addr) {
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:8080" gives "[::1]" and "8080".
  // Without a colon the whole text is the port.
  const std::size_t colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? std::string_view() : addr.substr(0, colon);
  std::string_view port_text = colon == std::string_view::npos ? addr : addr.substr(colon + 1);
  unsigned port = 0;
  const auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The range check must precede the narrowing to unsigned short, which would turn 65537 into 1.
  // Port 0 passes.
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) {
    return common::InvalidArgument("listen tcp " + std::string(addr) + ": address " +
                                   std::string(port_text) + ": invalid port");
  }
  return server.Listen(host, static_cast<unsigned short>(port));
}

http::ServerOptions ServerOptionsFromEnv() {
  http::ServerOptions options;
  options.max_connections = PositiveSetting("HTTP_MAX_CONNECTIONS", options.max_connections);
  // The variable is in KiB but the option in bytes, so the default is divided first and the result
  // multiplied back.
  options.thread_stack_bytes =
      PositiveSetting("HTTP_THREAD_STACK_KIB", options.thread_stack_bytes / 1024) * 1024;
  options.max_connections_per_ip =
      PositiveSetting("HTTP_MAX_CONNECTIONS_PER_IP", options.max_connections_per_ip);
  options.max_header_fields = PositiveSetting("HTTP_MAX_HEADER_FIELDS", options.max_header_fields);
  auto seconds = [](const char* name, std::chrono::milliseconds fallback) {
    // Zero selects the fallback, so these variables cannot set a timeout to 0.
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
  auto proxies = http::TrustedProxies::Parse(common::Getenv("TRUSTED_PROXIES"));
  if (!proxies) logger::Fatal("Invalid TRUSTED_PROXIES: %s", proxies.error().message);
  options.trusted_proxies = std::move(*proxies);
  return options;
}

void PrepareProcess() {
  // Writing to a connection the peer has closed would otherwise end the process; ignored, the
  // write fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  // Each socket takes a descriptor, so the soft limit is raised to the hard one, which needs no
  // privilege.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace app

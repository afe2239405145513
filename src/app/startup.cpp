#include "app/startup.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>

#include "app/dotenv.hpp"

namespace app {
namespace {

// Any stat failure counts as absent, not only a missing file.
bool Present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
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

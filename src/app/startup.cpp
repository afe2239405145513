#include "app/startup.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "common/env.hpp"
#include "app/dotenv.hpp"
#include "app/settings.hpp"

namespace app {
namespace {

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

http::ServerOptions ServerOptionsFromEnv() {
  http::ServerOptions options;
  options.max_connections = PositiveSetting("HTTP_MAX_CONNECTIONS", options.max_connections);
  options.thread_stack_bytes =
      PositiveSetting("HTTP_THREAD_STACK_KIB", options.thread_stack_bytes / 1024) * 1024;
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

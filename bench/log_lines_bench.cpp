// Cost of one log line in production mode (file only), on 1 and 8 threads
// at once: wall time per line and lines/s. Writes into a temporary
// directory, removed afterwards.
//   build/release/bench/log_lines_bench [lines-per-thread]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 200000;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("log-lines-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);
  ::setenv("APP_ENV", "production", 1);
  logger::InitLogger();
  for (int threads : {1, 8}) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([lines, t] {
        for (int i = 0; i < lines; ++i) logger::Info("Bot ID: %d chat %s turn %d answered", 1234, "chat-abc", t * lines + i);
      });
    }
    for (auto& t : ts) t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double total = static_cast<double>(lines) * threads;
    std::printf("%d thread(s): %.0f lines in %.3f s: %.2f us/line wall, %.0f lines/s\n", threads, total, s,
                s * 1e6 / total, total / s);
  }
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}

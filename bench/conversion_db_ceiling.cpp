// conversion_db_ceiling: how many conversion counts the database itself takes,
// with the statements of /api/ai-chat/track-conversion issued by a tight loop
// over db::Pool, without HTTP in between. DB_* come from the environment
// (DB_MAX_OPEN_CONNS sizes the pool as in the service).
//
//   conversion_db_ceiling [--threads 64] [--seconds 10] [--chats 1000] [--mode statements|increment]
//
// statements: per event, on one borrowed connection, the existence count and
//   the increment of an existing chat's counter (the path every event but a
//   chat's first takes).
// increment:  per event, db::IncrementConversion itself (the same statements
//   plus its log lines, written to logs/ in the working directory; run with
//   APP_ENV=production as the service does).
// Chats are "bench-conv-1" .. "bench-conv-<chats>", picked at random with a
// random conversion type, as the wrk script does; the rows must exist.
// Prints events per second and the latency median and 99th percentile.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.hpp"
#include "db/conversions.hpp"
#include "db/pool.hpp"
#include "logger/logger.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int threads = 64;
  int seconds = 10;
  int chats = 1000;
  std::string mode = "statements";
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--threads") o.threads = std::atoi(v.c_str());
    else if (k == "--seconds") o.seconds = std::atoi(v.c_str());
    else if (k == "--chats") o.chats = std::atoi(v.c_str());
    else if (k == "--mode") o.mode = v;
    else { std::fprintf(stderr, "unknown option %s\n", k.c_str()); return 2; }
  }
  if (o.mode != "statements" && o.mode != "increment") {
    std::fprintf(stderr, "--mode is statements or increment\n");
    return 2;
  }

  logger::InitLogger();
  db::InitDB(app::LoadSettingsOrExit().database);  // the process-wide pool, as in the service
  db::Pool& pool = db::DB();

  // The statements IncrementConversion runs for an existing chat.
  const std::string count_sql = "SELECT COUNT(*) FROM aiChatBotConversions WHERE chatId = ?";
  std::vector<std::string> update_sql;
  for (auto t : db::kConversionTypes) {
    const std::string col(t);
    update_sql.push_back("UPDATE aiChatBotConversions SET " + col + " = " + col + " + 1 WHERE chatId = ?");
  }

  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> lat(o.threads);
  std::vector<std::thread> workers;
  const auto t0 = Clock::now();
  for (int w = 0; w < o.threads; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w * 7919 + 17));
      std::uniform_int_distribution<int> chat(1, o.chats);
      std::uniform_int_distribution<int> type(0, static_cast<int>(db::kConversionTypes.size()) - 1);
      while (!stop.load(std::memory_order_relaxed)) {
        const std::string id = "bench-conv-" + std::to_string(chat(rng));
        const int ty = type(rng);
        const auto start = Clock::now();
        bool ok = true;
        if (o.mode == "increment") {
          ok = static_cast<bool>(db::IncrementConversion(id, std::string(db::kConversionTypes[ty])));
        } else {
          auto lease = pool.Acquire();
          ok = static_cast<bool>(lease);
          if (ok) {
            auto rows = lease->Query(count_sql, {db::Param::Text(id)});
            ok = static_cast<bool>(rows);
            if (ok) {
              db::Row row;
              auto more = rows->Next(row);
              ok = more && *more && row.Int(0) && *row.Int(0) > 0;
            }
          }
          if (ok) ok = static_cast<bool>(lease->Exec(update_sql[ty], {db::Param::Text(id)}));
        }
        if (!ok) failures.fetch_add(1);
        lat[w].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  stop = true;
  for (auto& t : workers) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();

  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  const double p50 = Percentile(all, 0.5), p99 = Percentile(all, 0.99);
  std::printf("mode %s: %zu events in %.1f s with %d threads (pool %d): %.0f events/s  "
              "latency p50 %.2f ms  p99 %.2f ms  failed %ld\n",
              o.mode.c_str(), all.size(), wall, o.threads, pool.settings().max_open_conns,
              static_cast<double>(all.size()) / wall, p50, p99, failures.load());
  return failures.load() == 0 ? 0 : 1;
}

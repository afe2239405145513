// first_writes_bench: first writes of chats (the conversion count and the
// traffic-source row every chat's first turn stores), on the named-lock path
// and on the unique-key path, against the database DB_* name. The schema must
// have the keys of migrations/0003 for the keyed path; the lock path runs on
// any schema. On a cluster, run one copy per node at once (BENCH_RUN the
// same for both, so that they race on the same chats), as two instances.
//
//   first_writes_bench [--path locks|keyed] [--threads 16] [--seconds 5] [--per-chat 8]
//
// Each chat gets --per-chat conversion events from different threads and as
// many source saves (check, then save: the chat endpoint's order). Prints
// conversion events and source saves per second, and the server's statement
// count (Questions, server-wide: run it alone) per conversion event and per
// source save.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.hpp"
#include "db/chatlog.hpp"
#include "db/conversions.hpp"
#include "db/first_writes.hpp"
#include "db/pool.hpp"
#include "logger/logger.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long long Questions(db::Pool& pool) {
  auto g = pool.QueryOptionalText("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                  "WHERE VARIABLE_NAME = 'QUESTIONS'");
  return g && g->has_value() ? std::atoll((*g)->c_str()) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = "keyed";
  int threads = 16, seconds = 5, per_chat = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--path") path = v;
    if (k == "--threads") threads = std::atoi(v.c_str());
    if (k == "--seconds") seconds = std::atoi(v.c_str());
    if (k == "--per-chat") per_chat = std::atoi(v.c_str());
  }
  db::InitDB(app::LoadSettingsOrExit().database);
  db::UseFirstWritePath(path == "keyed" ? db::FirstWritePath{true, true} : db::FirstWritePath{});
  const char* given = std::getenv("BENCH_RUN");
  const std::string run = given ? given : std::to_string(::time(nullptr));

  // One pass of a phase: every thread works chats in step, so that per_chat
  // threads hit each fresh chat at about the same time.
  auto phase = [&](bool sources) {
    std::atomic<long> done{0}, failed{0};
    const long long q0 = Questions(db::DB());
    const auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        for (long n = 0; Clock::now() - start < std::chrono::seconds(seconds); ++n) {
          const std::string chat = "bench-fw-" + run + (sources ? "-s-" : "-c-") +
                                   std::to_string(n * (threads / per_chat + 1) + t / per_chat);
          bool ok = true;
          if (sources) {
            auto has = db::CheckChatSourceInfo(chat, 1);
            ok = has && (*has || db::SaveChatSourceInfo(chat, 1, nlohmann::json{{"source", "b"}}));
          } else {
            ok = static_cast<bool>(db::IncrementConversion(chat, "form_submit"));
          }
          ok ? ++done : ++failed;
        }
      });
    }
    for (auto& th : ts) th.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const long long q = Questions(db::DB()) - q0 - 1;
    std::printf("%s path=%s threads=%d: %.0f/s, failed %ld, statements each %.2f\n",
                sources ? "source saves" : "conversion events", path.c_str(), threads,
                static_cast<double>(done) / secs, failed.load(),
                done ? static_cast<double>(q) / static_cast<double>(done) : 0.0);
  };
  phase(false);
  phase(true);
  return 0;
}

// knowledge_tools_bench: latency and throughput of one knowledge-base tool run
// (qdrant_text) with the Qdrant and embeddings stand-ins answering at once and
// the embedding cache in the real database (DB_* from the environment).
//
//   knowledge_tools_bench [runs=200] [callers=50]
//
// Prints the median and 99th percentile of a cache-miss run (a new query text
// every time: endpoint call + cache insert + search) and of a cache-hit run
// (one cache lookup + search), then runs per second with `callers` threads.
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
#include "db/pool.hpp"
#include "fakes/embeddings_fake.hpp"
#include "fakes/qdrant_fake.hpp"
#include "rag/embeddings.hpp"
#include "rag/qdrant.hpp"
#include "tools/knowledge_tools.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void Report(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  std::printf("%-28s median %8.0f us   p99 %8.0f us   (%zu runs)\n", what, us[us.size() / 2],
              us[std::min(us.size() - 1, us.size() * 99 / 100)], us.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int callers = argc > 2 ? std::atoi(argv[2]) : 50;
  auto pool = db::Pool::Open(app::LoadSettingsOrExit().database);
  if (!pool) {
    std::fprintf(stderr, "cannot open the database: %s\n", pool.error().message.c_str());
    return 1;
  }
  fakes::QdrantFake qdrant;
  fakes::EmbeddingsFake azure("bench-key", 1536);
  std::vector<fakes::QdrantPoint> points;
  for (int i = 0; i < 5; ++i) {
    points.push_back(fakes::ScoredPoint(i, 0.9 - i * 0.1, {{"type", "faq"}, {"title", "Entry " + std::to_string(i)},
                                  {"content", "Some answer text of moderate length for entry " + std::to_string(i)}}));
  }
  const std::int64_t botID = 990000000 + std::random_device{}() % 1000000;
  qdrant.AddCollection("bench_" + std::to_string(botID) + "Text", points);

  rag::EmbeddingsSettings e;
  e.embeddingsModel = "bench-" + std::to_string(std::random_device{}());
  e.azureAPIKey = "bench-key";
  e.azureEndpoint = azure.EndpointURL();
  rag::SetEmbeddingsSettingsForTest(e);
  rag::QdrantSettings q;
  q.qdrantURL = qdrant.BaseURL();
  q.qdrantCollectionPrefix = "bench_";
  rag::SetQdrantSettingsForTest(q);

  db::Bot bot;
  bot.ID = botID;
  const tools::QdrantTextTool tool;

  std::vector<double> miss, hit;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto r = tool.Run("miss query " + std::to_string(i), {bot, **pool});
    miss.push_back(Micros(Clock::now() - t0));
    if (r.error) std::fprintf(stderr, "run failed: %s\n", r.error->message.c_str());
  }
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    tool.Run("miss query " + std::to_string(i % 10), {bot, **pool});
    hit.push_back(Micros(Clock::now() - t0));
  }
  Report("cache miss (endpoint+insert)", miss);
  Report("cache hit", hit);

  std::atomic<int> done{0}, failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < runs; ++i) {
        auto r = tool.Run("miss query " + std::to_string((c + i) % 10), {bot, **pool});
        (r.error ? failed : done)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%d callers (cache hits)       %8.0f runs/s   (%d runs, %d failed)\n", callers, done / secs,
              done.load(), failed.load());
  return failed ? 1 : 0;
}

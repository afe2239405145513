/*
 * Fixes a set of environment variables, calls app::LoadSettings once and checks that each value
 * reaches its own group. Variables given as nullopt stand for unset ones, whose fields must keep
 * their defaults. The guards have to be in place before the call, because the environment belongs
 * to the whole process.
 */
#include "app/settings.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.hpp"

namespace {

using support::ScopedEnv;

// One variable of every group lands in its place; unset ones keep the
// defaults their module gives them.
TEST(LoadSettingsTest, GathersEveryGroupFromTheEnvironment) {
  // Guards are held by pointer, so growth of the vector moves pointers and not guards, and they
  // last until the test ends.
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (auto [name, value] : std::vector<std::pair<const char*, std::optional<std::string>>>{
           {"PORT", "9191"},
           {"HOST", "127.0.0.5"},
           {"METRICS_ADDR", ""},  // set but empty: no metrics listener
           {"SHUTDOWN_GRACE_SECONDS", std::nullopt},
           {"DB_HOST", "db.internal"},
           {"DB_MAX_OPEN_CONNS", std::nullopt},
           {"HTTP_MAX_CONNECTIONS", "321"},
           {"HTTP_THREAD_STACK_KIB", std::nullopt},
           {"EMBEDDINGS_MODEL", "embed-small"},
           {"EMBEDDINGS_DIMENSIONS", std::nullopt},
           {"QDRANT_URL", "http://qdrant.internal:6333"},
           {"QDRANT_MIN_SCORE", "0.5"},
       })
    env.push_back(std::make_unique<ScopedEnv>(name, value));

  const app::Settings s = app::LoadSettings();
  EXPECT_EQ(s.port, "9191");
  EXPECT_EQ(s.host, "127.0.0.5");
  EXPECT_EQ(s.metricsAddress, "");
  EXPECT_EQ(s.shutdownGrace, std::chrono::seconds(30));
  EXPECT_EQ(s.database.host, "db.internal");
  // Compared with a default-constructed struct, so a new default needs no edit here; the 30
  // seconds and the 1536 are written out and do.
  EXPECT_EQ(s.database.max_open_conns, db::Settings{}.max_open_conns);
  EXPECT_EQ(s.server.max_connections, 321u);
  EXPECT_EQ(s.server.thread_stack_bytes, http::ServerOptions{}.thread_stack_bytes);
  EXPECT_EQ(s.embeddings.embeddingsModel, "embed-small");
  EXPECT_EQ(s.embeddings.embeddingsDimensions, 1536);
  EXPECT_EQ(s.qdrant.qdrantURL, "http://qdrant.internal:6333");
  EXPECT_DOUBLE_EQ(s.qdrant.qdrantMinScore, 0.5);
}

}  // namespace

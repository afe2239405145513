// app/settings.hpp: the settings read once at start-up, in one record.
//
// main() calls LoadSettings() once, after the environment file is loaded and
// logging has started (the readers log values they cannot parse), and hands
// each module its part: the database pool, retrieval, the listener. Nothing
// reads these variables again.
//
// Not here, because they are read anew at every use so that a changed
// environment takes effect at once: the run mode at each origin check
// (APP_ENV), the model and its key (GEMINI_MODEL, GOOGLE_API_KEY), the
// generation switches (ENABLE_AUTO_FUNCTION_CALLING, TEST_STREAM_MARKDOWN),
// the mail settings (SMTP_*, per message) and the availability proxy
// (NIGHTSBRIDGE_PROXY_*, per call). They go through common::Getenv. The
// request limits (CHAT_MAX_*, RATE_LIMIT_*) and BOT_CACHE_MAX_ENTRIES are
// still read by their modules, once, at first use.
//
// Adding a setting read at start-up:
//   - a value of start-up itself: one line in VELTO_STARTUP_SETTINGS below
//     (member, type, variable, how its text is read; the reading of the
//     empty text is the default);
//   - to a module that has a group here: one member (with its default) in
//     that module's record and one line in its reader (db::SettingsFromEnv,
//     ServerOptionsFromEnv, rag::EmbeddingsSettingsFromEnv,
//     rag::QdrantSettingsFromEnv);
//   - a new module's group: one member here and one line in LoadSettings().
// Every new setting also gets its line in docs/configuration.md.
//
//   const app::Settings settings = app::LoadSettings();
//   db::InitDB(settings.database);
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "db/pool.hpp"
#include "http/server.hpp"
#include "rag/embeddings.hpp"
#include "rag/qdrant.hpp"

namespace app {

// How a variable's text (empty when unset) becomes a value.
namespace read {
inline auto Text() {
  return [](const std::string& v) { return v; };
}
// The text, or `fallback` when it is empty.
inline auto TextOr(std::string fallback) {
  return [fallback = std::move(fallback)](const std::string& v) { return v.empty() ? fallback : v; };
}
// A positive decimal number, or `fallback` when empty, zero or not one.
std::size_t PositiveCountOr(const std::string& v, std::size_t fallback);
inline auto PositiveCount(std::size_t fallback) {
  return [fallback](const std::string& v) { return PositiveCountOr(v, fallback); };
}
}  // namespace read

// The values of start-up itself, one line each: member, type, variable, reading.
#define VELTO_STARTUP_SETTINGS(X)                                   \
  X(port, std::string, "PORT", read::TextOr("8080")) /* listening port */ \
  X(host, std::string, "HOST", read::Text())         /* "": all interfaces */ \
  X(dataDir, std::string, "DATA_DIR", read::Text())  /* "": see app::DataDirectory */

struct Settings {
#define VELTO_SETTING_MEMBER(member, type, variable, reading) type member = (reading)(std::string());
  VELTO_STARTUP_SETTINGS(VELTO_SETTING_MEMBER)
#undef VELTO_SETTING_MEMBER
  std::string metricsAddress = "127.0.0.1:9464";  // METRICS_ADDR (MetricsAddress: set but empty is off)
  std::chrono::seconds shutdownGrace{30};        // SHUTDOWN_GRACE_SECONDS (ShutdownGrace)
  db::Settings database;                // DB_USER, DB_PASSWORD, DB_HOST, DB_PORT, DB_NAME, DB_MAX_OPEN_CONNS
  http::ServerOptions server;           // HTTP_*, TRUSTED_PROXIES (ServerOptionsFromEnv)
  rag::EmbeddingsSettings embeddings;   // EMBEDDINGS_MODEL, EMBEDDINGS_DIMENSIONS, AZURE_API_KEY, AZURE_ENDPOINT
  rag::QdrantSettings qdrant;           // QDRANT_URL, QDRANT_API_KEY, QDRANT_COLLECTION_PREFIX, QDRANT_MIN_SCORE
};

// Reads every start-up setting from the environment as it is now.
Settings LoadSettings();

}  // namespace app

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
// (NIGHTSBRIDGE_PROXY_*, per call). They go through common::Getenv.
//
// Adding a setting read at start-up:
//   - to a module that has a group here: one member (with its default) in
//     that module's record and one line in its reader (db::SettingsFromEnv,
//     ServerOptionsFromEnv, rag::EmbeddingsSettingsFromEnv,
//     rag::QdrantSettingsFromEnv);
//   - a value of its own, or a new module's group: one member here (with its
//     default) and one line in LoadSettings().
// Every new setting also gets its line in docs/configuration.md.
//
//   const app::Settings settings = app::LoadSettings();
//   db::InitDB(settings.database);
#pragma once

#include <string>

#include "db/pool.hpp"
#include "http/server.hpp"
#include "rag/embeddings.hpp"
#include "rag/qdrant.hpp"

namespace app {

struct Settings {
  std::string port = "8080";            // PORT; "8080" when unset or empty
  db::Settings database;                // DB_USER, DB_PASSWORD, DB_HOST, DB_PORT, DB_NAME, DB_MAX_OPEN_CONNS
  http::ServerOptions server;           // HTTP_MAX_CONNECTIONS, HTTP_THREAD_STACK_KIB
  rag::EmbeddingsSettings embeddings;   // EMBEDDINGS_MODEL, EMBEDDINGS_DIMENSIONS, AZURE_API_KEY, AZURE_ENDPOINT
  rag::QdrantSettings qdrant;           // QDRANT_URL, QDRANT_API_KEY, QDRANT_COLLECTION_PREFIX, QDRANT_MIN_SCORE
};

// Reads every start-up setting from the environment as it is now.
Settings LoadSettings();

}  // namespace app

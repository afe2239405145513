// velto-chat: the chat widget backend. One process, no options; settings come
// from the environment (optionally from .env.development / .env.production).
#include <string>

#include "app/pages.hpp"
#include "app/routes.hpp"
#include "app/settings.hpp"
#include "app/startup.hpp"
#include "db/pool.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "logger/logger.hpp"
#include "rag/rag.hpp"
#include "tools/registry.hpp"

int main() {
  // Program-wide tables first: the tool registry (the bot cache and the
  // template functions are static tables of their modules).
  tools::RegisterDefaultTools();
  app::PrepareProcess();

  // Run mode from the environment files, published as APP_ENV.
  const std::string mode = app::ConfigureEnvironment();
  logger::InitLogger();
  logger::Info("Starting application in %s mode", mode);

  // Every start-up setting, read once; the rest are read where they are used.
  const app::Settings settings = app::LoadSettings();
  db::InitDB(settings.database);  // ends the process when the database cannot be reached
  rag::Init(settings.embeddings, settings.qdrant);

  http::Router router;
  app::RegisterStaticRoute(router);
  auto templates = app::LoadTemplatesOrExit();  // parse error: stderr, exit 1
  app::RegisterRoutes(router, app::ServiceHandlers(mode, templates));

  logger::Info("Server starting on :%s...", settings.port);
  const auto served = http::ListenAndServe(":" + settings.port, router.AsHandler(), settings.server);
  logger::Fatal("Server error: %v", served.error());
}

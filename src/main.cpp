// velto-chat: the chat widget backend. One process, no options; settings come
// from the environment (optionally from .env.development / .env.production).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "app/lifecycle.hpp"
#include "app/pages.hpp"
#include "app/routes.hpp"
#include "app/settings.hpp"
#include "app/startup.hpp"
#include "db/pool.hpp"
#include "email/outbox.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "rag/rag.hpp"
#include "tools/registry.hpp"

int main() {
  // Before any thread exists, so that SIGTERM and SIGINT reach only the
  // thread that waits for them.
  app::BlockStopSignals();

  // Program-wide tables first: the tool registry (the bot cache and the
  // template functions are static tables of their modules).
  tools::RegisterDefaultTools();
  app::PrepareProcess();

  // Run mode from the environment files, published as APP_ENV.
  const std::string mode = app::ConfigureEnvironment();
  // Every setting, read once, before logging starts (so that the logger's
  // own can be among them); a bad one stops the start once it runs.
  const auto loaded = app::LoadSettings();
  logger::InitLogger(loaded ? loaded->log : logger::LogSettings{});
  logger::Info("Starting application in %s mode", mode);
  if (!loaded) logger::Fatal("%s", loaded.error().message);  // exit 1, naming each
  const app::Settings& settings = *loaded;
  app::ApplySettings(settings);
  // Without its files the widget would look alive and do nothing: refuse.
  const std::string data_dir = app::DataDirectory(settings.dataDir);
  if (const auto missing = app::MissingWidgetFiles(data_dir); !missing.empty()) {
    std::string list;
    for (const auto& f : missing) list += (list.empty() ? "" : ", ") + f;
    const std::string line = "Widget files missing in " + data_dir + ": " + list +
                             " (static/vendor/ is made by scripts/vendor-widget; see docs/operations.md)";
    logger::Fatal("%s", line);  // on stderr too
  }
  logger::Info("Widget files from %s", data_dir);
  db::InitDB(settings.database);  // ends the process when the database cannot be reached
  rag::Init(settings.embeddings, settings.qdrant);

  http::Router router;
  app::RegisterStaticRoute(router, app::InDataDirectory(data_dir, "static"));
  auto templates = app::LoadTemplatesOrExit(app::InDataDirectory(data_dir, "templates"));  // stderr, exit 1
  app::RegisterRoutes(router, app::ServiceHandlers(mode, templates));

  const std::string addr = app::ListenAddress(settings.host, settings.port);
  http::Server server(router.AsHandler(), settings.server);
  if (auto st = app::ListenOn(server, addr); !st) logger::Fatal("Server error: %v", st.error());
  // Only once the port is ours: a failed bind never claims a start.
  logger::Info("Server starting on %s...", addr);
  const std::string& metrics_addr = settings.metricsAddress;
  metrics::SetEnabled(!metrics_addr.empty());  // nothing to show: nothing counted
  const auto metrics_server = app::StartMetricsListener(metrics_addr, server);

  // A stop signal drains: the listener closes (Serve returns), open answers
  // run for up to the grace time, then the process ends with status 0.
  const auto grace = settings.shutdownGrace;
  // Shared with the drain's thread, which may still be inside set_value when
  // this one wakes.
  auto drained = std::make_shared<std::promise<http::Server::DrainReport>>();
  app::WatchStopSignals([&server, grace, drained](int sig) {
    drained->set_value(app::DrainService(server, grace, sig));
  });
  email::StartContactOutbox(db::DB());  // delivers contact e-mails in the background
  if (auto st = server.Serve(); !st) logger::Fatal("Server error: %v", st.error());

  const auto report = drained->get_future().get();
  // Then the contact sender ends its attempt in flight; a message it cannot
  // finish in time stays in the outbox and is tried again later.
  const bool sender_stopped = email::StopContactOutbox(std::chrono::seconds(5));
  if (report.left > 0 || !sender_stopped) {
    // Handler threads still run: no destructors under their feet.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

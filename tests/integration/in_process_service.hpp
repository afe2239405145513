// integration/in_process_service.hpp: the service's route table with the
// real handlers on an http::Server inside the test process, for faults whose
// time limits can only be shortened in-process (the Qdrant and embeddings
// request limits, 30 s in production).
//
// The program-wide start-up (tool registry, SIGPIPE, pool, retrieval) runs
// once per process; each instance then points the environment, the
// settings read from it and the retrieval settings at its own stand-ins and serves on a fresh port. The
// log goes to the test's LogCapture (InitLogger is not called, so no logs/
// directory is written into the source tree). One instance at a time.
//
//   itest::InProcessService svc(mdb, up, 300ms);   // ASSERT_TRUE(svc.Ok())
//   auto turn = itest::PostTurn(svc.Port(), itest::TurnBody(bot, chat, "Hi"));
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "app/pages.hpp"
#include "app/routes.hpp"
#include "app/settings.hpp"
#include "app/startup.hpp"
#include "db/pool.hpp"
#include "geminiutil/gemini_client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "integration/service_fixture.hpp"
#include "rag/rag.hpp"
#include "tools/registry.hpp"

namespace itest {

class InProcessService {
 public:
  InProcessService(MariaDB& mdb, Upstreams& up, std::chrono::milliseconds retrieval_limit) {
    std::map<std::string, std::string> env = up.ServiceEnv();
    const DBEnv& d = mdb.Env();
    env["DB_HOST"] = d.host;
    env["DB_PORT"] = d.port;
    env["DB_USER"] = d.user;
    env["DB_PASSWORD"] = d.password;
    env["DB_NAME"] = d.name;
    env["APP_ENV"] = "development";
    env["RATE_LIMIT_TURNS_PER_MINUTE_PER_IP"] = "0";  // one loopback client, many turns
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);

    // Read as the service reads them; the modules take this instance's.
    const app::Settings settings = app::LoadSettingsOrExit();
    app::ApplySettings(settings);
    geminiutil::ResetGeminiClientForTest();
    static std::once_flag once;
    std::call_once(once, [&settings] {
      tools::RegisterDefaultTools();
      app::PrepareProcess();
      db::InitDB(settings.database);
    });
    // Retrieval with this instance's stand-ins and time limit.
    rag::EmbeddingsSettings es;
    es.embeddingsModel = env["EMBEDDINGS_MODEL"];
    es.embeddingsDimensions = 8;
    es.azureAPIKey = env["AZURE_API_KEY"];
    es.azureEndpoint = env["AZURE_ENDPOINT"];
    es.requestTimeout = retrieval_limit;
    rag::SetEmbeddingsSettingsForTest(es);
    rag::QdrantSettings qs;
    qs.qdrantURL = env["QDRANT_URL"];
    qs.qdrantAPIKey = env["QDRANT_API_KEY"];
    qs.qdrantCollectionPrefix = env["QDRANT_COLLECTION_PREFIX"];
    qs.qdrantMinScore = 0.1;
    qs.requestTimeout = retrieval_limit;
    rag::SetQdrantSettingsForTest(qs);

    app::RegisterStaticRoute(router_, (SourceRoot() / "static").string());
    auto templates = app::LoadTemplatesOrExit((SourceRoot() / "templates").string());
    app::RegisterRoutes(router_, app::ServiceHandlers("development", templates));
    server_ = std::make_unique<http::Server>(router_.AsHandler());
    if (auto st = server_->Listen("127.0.0.1", 0); !st) {
      error_ = st.error().message;
      return;
    }
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~InProcessService() {
    if (server_) server_->Stop();
    if (serving_.joinable()) serving_.join();
  }
  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  unsigned short Port() const { return server_->Port(); }

 private:
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::string error_;
};

}  // namespace itest

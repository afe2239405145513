// rag/rag_test_env.hpp: what the retrieval and knowledge-base tool tests
// share: the test database pool (from DB_*), and a pair of stand-ins
// (Qdrant, Azure embeddings) wired into the retrieval settings with a short
// request limit. The settings are put back when the environment goes away.
//
//   TEST(X, Y) {
//     db::Pool* pool = ragtest::RequirePool();  if (!pool) return;
//     ragtest::Stand env;
//     env.qdrant.AddCollection("kb_7Text", {...});
//     auto hits = rag::GetQdrantTexts(*pool, 7, "q", 0, {}, 5);
//   }
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "app/settings.hpp"
#include "db/pool.hpp"
#include "fakes/embeddings_fake.hpp"
#include "fakes/qdrant_fake.hpp"
#include "rag/embeddings.hpp"
#include "rag/qdrant.hpp"

namespace ragtest {

// The pool on the test database, opened once. Without DB_HOST the test
// fails, or is skipped when VELTO_ALLOW_NO_DB=1. Use through REQUIRE_POOL.
inline db::Pool* OpenPool(std::string* why) {
  static std::unique_ptr<db::Pool> pool;
  static std::string error;
  static bool tried = false;
  if (!tried) {
    tried = true;
    const char* host = std::getenv("DB_HOST");
    if (host == nullptr || *host == '\0') {
      error = "DB_HOST and the other DB_* variables are not set";
    } else {
      auto p = db::Pool::Open(app::LoadSettingsOrExit().database);
      if (!p) error = "cannot open the test database: " + p.error().message;
      else pool = std::move(*p);
    }
  }
  if (why) *why = error;
  return pool.get();
}

#define REQUIRE_POOL(var)                                                      \
  db::Pool* var = nullptr;                                                     \
  do {                                                                         \
    std::string why_;                                                          \
    var = ::ragtest::OpenPool(&why_);                                          \
    if (var == nullptr) {                                                      \
      const char* allow_ = std::getenv("VELTO_ALLOW_NO_DB");                   \
      if (allow_ && std::string(allow_) == "1") GTEST_SKIP() << why_;          \
      FAIL() << why_;                                                          \
    }                                                                          \
  } while (0)

// A model name no other test run has used, so every test starts with an
// empty cache of its own.
inline std::string FreshModel(const std::string& tag) {
  static std::atomic<int> n{0};
  std::random_device rd;
  return "test-" + tag + "-" + std::to_string(rd()) + "-" + std::to_string(n++);
}

// A bot id unlikely to meet rows of other tests.
inline std::int64_t FreshBotID() {
  std::random_device rd;
  return 700000000 + static_cast<std::int64_t>(rd() % 100000000);
}

inline constexpr std::chrono::milliseconds kShortLimit{400};

struct Stand {
  fakes::QdrantFake qdrant;
  fakes::EmbeddingsFake azure{"azure-key", 4};
  rag::EmbeddingsSettings saved_embeddings = rag::CurrentEmbeddingsSettings();
  rag::QdrantSettings saved_qdrant = rag::CurrentQdrantSettings();
  std::string model = FreshModel("stand");

  Stand() {
    rag::EmbeddingsSettings e;
    e.embeddingsModel = model;
    e.azureAPIKey = "azure-key";
    e.azureEndpoint = azure.EndpointURL();
    e.requestTimeout = kShortLimit;
    rag::SetEmbeddingsSettingsForTest(e);
    rag::QdrantSettings q;
    q.qdrantURL = qdrant.BaseURL();
    q.qdrantCollectionPrefix = "kb_";
    q.qdrantMinScore = 0.3;
    q.requestTimeout = kShortLimit;
    rag::SetQdrantSettingsForTest(q);
  }
  ~Stand() {
    rag::SetEmbeddingsSettingsForTest(saved_embeddings);
    rag::SetQdrantSettingsForTest(saved_qdrant);
  }
  Stand(const Stand&) = delete;
  Stand& operator=(const Stand&) = delete;

  template <class F>
  void SetQdrant(F change) {
    auto q = rag::CurrentQdrantSettings();
    change(q);
    rag::SetQdrantSettingsForTest(q);
  }
  template <class F>
  void SetEmbeddings(F change) {
    auto e = rag::CurrentEmbeddingsSettings();
    change(e);
    rag::SetEmbeddingsSettingsForTest(e);
  }
};

}  // namespace ragtest

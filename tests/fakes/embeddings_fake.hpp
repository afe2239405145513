// fakes/embeddings_fake.hpp: a stand-in for an Azure OpenAI embeddings
// endpoint on a loopback port.
//
// Serves the deployment form POST /openai/deployments/{id}/embeddings?api-version=...
// and the v1 form POST /openai/v1/embeddings (which needs "model" in the
// body). Answers as Azure does: the list body with data[].embedding, index,
// model and usage; 401 for a wrong or empty api-key, 404 "Resource not found"
// for a bad path or missing api-version, 400 for a bad or empty input. The
// vector of an input is scripted (SetVector) or else derived from the text,
// so the same text always gets the same vector. Replies can be scripted ahead
// (PushReply) and delayed (SetDelay). Every request is recorded. Thread-safe.
//
//   fakes::EmbeddingsFake azure("secret");
//   settings.azureEndpoint = azure.EndpointURL();
//   settings.azureAPIKey = "secret";
//   ... GetEmbeddings ...
//   EXPECT_EQ(azure.Inputs(), std::vector<std::string>{"opening hours"});
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_server.hpp"
#include "fakes/qdrant_fake.hpp"  // ScriptedReply

namespace fakes {

class EmbeddingsFake {
 public:
  explicit EmbeddingsFake(std::string api_key = "test-azure-key", size_t dimensions = 8,
                          unsigned short port = 0);

  std::string BaseURL() const { return server_.BaseURL(); }
  // The deployment-form URL: BaseURL()/openai/deployments/embed/embeddings?api-version=2024-10-21
  std::string EndpointURL() const;
  FakeServer& Server() { return server_; }

  void SetVector(const std::string& input, std::vector<double> vector);
  void PushReply(ScriptedReply reply);
  void SetDelay(std::chrono::milliseconds delay);

  // The vector answered for an input that has none scripted.
  std::vector<double> DerivedVector(const std::string& input) const;

  std::vector<FakeRequest> Requests() const { return server_.Requests(); }
  // Every input text received, in arrival order.
  std::vector<std::string> Inputs() const;

 private:
  void Handle(const FakeRequest& req, Responder& out);

  mutable std::mutex mu_;
  const std::string api_key_;
  const size_t dimensions_;
  std::map<std::string, std::vector<double>> vectors_;  // guarded by mu_
  std::vector<ScriptedReply> scripted_;                // guarded by mu_
  std::chrono::milliseconds delay_{0};                 // guarded by mu_
  std::vector<std::string> inputs_;                    // guarded by mu_
  FakeServer server_;  // last: its threads use the members above
};

}  // namespace fakes

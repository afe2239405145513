// fakes/qdrant_fake.hpp: a stand-in for Qdrant's REST search
// (POST /collections/{name}/points/search) on a loopback port.
//
// Answers as a Qdrant 1.9+ server does: the {"result", "status", "time"}
// envelope, the error envelope {"status": {"error": ...}} with the server's
// wording (missing collection 404, bad body 400, invalid limit 422, wrong
// dimension 400), plain-text 401s when an API key is configured (the api-key
// header wins over a bearer token), strict score_threshold, best-first order,
// offset and limit. Each point carries either a fixed score (scripted hits)
// or a vector (cosine score against the query). Replies can be scripted
// ahead (PushReply) and delayed (SetDelay). Every request is recorded.
// Thread-safe.
//
//   fakes::QdrantFake qdrant;
//   qdrant.AddCollection("kb_42Text", {fakes::ScoredPoint(1, 0.9,
//                        {{"type", "faq"}, {"title", "Hours"}})});
//   settings.qdrantURL = qdrant.BaseURL();
//   ... run the search ...
//   nlohmann::json body = qdrant.SearchBodies().at(0);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_server.hpp"

namespace fakes {

struct QdrantPoint {
  nlohmann::json id = 1;
  double score = 0;            // used when vector is empty
  nlohmann::json payload = nlohmann::json::object();
  std::vector<double> vector;  // when set, the score is the cosine similarity with the query
};

// A scripted hit with a fixed score.
inline QdrantPoint ScoredPoint(nlohmann::json id, double score, nlohmann::json payload) {
  QdrantPoint p;
  p.id = std::move(id);
  p.score = score;
  p.payload = std::move(payload);
  return p;
}

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class QdrantFake {
 public:
  explicit QdrantFake(unsigned short port = 0);

  std::string BaseURL() const { return server_.BaseURL(); }
  FakeServer& Server() { return server_; }

  // When not empty, every request must carry this key ("api-key" header or
  // "Authorization: Bearer <key>").
  void SetAPIKey(std::string key);
  // dimension 0: any query length is accepted.
  void AddCollection(const std::string& name, std::vector<QdrantPoint> points, size_t dimension = 0);
  void RemoveCollection(const std::string& name);
  // {"<name>": {"dimension": N, "points": [{"id":1,"score":0.9,"payload":{...}}]}}
  void LoadCollections(const nlohmann::json& spec);
  // The next requests are answered with these, in order, before anything else.
  void PushReply(ScriptedReply reply);
  // Every answer waits this long first (ends early when the server stops).
  void SetDelay(std::chrono::milliseconds delay);

  std::vector<FakeRequest> Requests() const { return server_.Requests(); }
  // The parsed bodies of the search requests received (unparsable ones as null).
  std::vector<nlohmann::json> SearchBodies() const;

 private:
  void Handle(const FakeRequest& req, Responder& out);

  struct Collection {
    size_t dimension = 0;
    std::vector<QdrantPoint> points;
  };
  mutable std::mutex mu_;
  std::string api_key_;                       // guarded by mu_
  std::map<std::string, Collection> collections_;  // guarded by mu_
  std::vector<ScriptedReply> scripted_;       // guarded by mu_
  std::chrono::milliseconds delay_{0};        // guarded by mu_
  FakeServer server_;  // last: its threads use the members above
};

// A small knowledge base for one bot, in LoadCollections form: a product, a
// website page, an FAQ entry and two pages of one file, in the collections
// "<prefix><botID>Products", "<prefix><botID>", "<prefix><botID>Text" and
// "<prefix><botID>BotFiles". Fixed scores, so any query finds them.
nlohmann::json DemoCollections(const std::string& prefix, long long botID);

}  // namespace fakes

/*
 * Answers vector search requests from collections held in memory, with replies shaped like those
 * of a Qdrant server. The server hands each request to Handle, which first takes a scripted reply
 * if one is queued and otherwise checks key, route, body, collection and vector size in that
 * order, so the first failing check decides the error. Setters and Handle share their state under
 * mu_; waiting and scoring happen outside the lock. DemoCollections builds a spec in the form that
 * LoadCollections reads.
 */
#include "fakes/qdrant_fake.hpp"

#include <algorithm>
#include <cmath>

namespace fakes {
namespace {

constexpr const char* kSearchPrefix = "/collections/";
constexpr const char* kSearchSuffix = "/points/search";

// Gives {"status":{"error":message},"time":time}. The doubled inner braces matter: with single
// ones nlohmann::json would build the array ["error", message].
std::string ErrorBody(const std::string& message, double time = 0.0000271) {
  nlohmann::json j = {{"status", {{"error", message}}}, {"time", time}};
  return j.dump();
}

// Example: (1,0) and (1,1) give 1 / (1 * 1.414), about 0.707. Elements beyond the shorter vector
// are left out of the norms too. A zero vector scores 0, because 0/0 would give NaN, which has no
// place in the sort order.
double Cosine(const std::vector<double>& a, const std::vector<double>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace

// The callback captures this, so the object must stay at its address for as long as the server
// runs.
QdrantFake::QdrantFake(unsigned short port)
    : server_([this](const FakeRequest& r, Responder& out) { Handle(r, out); }, port) {}

// An empty key switches authentication off.
void QdrantFake::SetAPIKey(std::string key) {
  std::lock_guard lock(mu_);
  api_key_ = std::move(key);
}

// Replaces a collection of the same name as a whole. With dimension 0 query vectors of any length
// are accepted.
void QdrantFake::AddCollection(const std::string& name, std::vector<QdrantPoint> points, size_t dimension) {
  std::lock_guard lock(mu_);
  collections_[name] = Collection{dimension, std::move(points)};
}

void QdrantFake::RemoveCollection(const std::string& name) {
  std::lock_guard lock(mu_);
  collections_.erase(name);
}

// Expects {"name": {"dimension": n, "points": [...]}}, where missing fields fall back to defaults.
// Collections not named in the spec stay as they are. The lock is taken per collection, so a
// request arriving meanwhile may find only some of them.
void QdrantFake::LoadCollections(const nlohmann::json& spec) {
  for (const auto& [name, c] : spec.items()) {
    std::vector<QdrantPoint> points;
    for (const auto& p : c.value("points", nlohmann::json::array())) {
      QdrantPoint point;
      point.id = p.value("id", nlohmann::json(1));
      point.score = p.value("score", 0.0);
      point.payload = p.value("payload", nlohmann::json::object());
      if (p.contains("vector")) point.vector = p["vector"].get<std::vector<double>>();
      points.push_back(std::move(point));
    }
    AddCollection(name, std::move(points), c.value("dimension", size_t{0}));
  }
}

// Used up by the next request whatever its path, key or body, since Handle takes it before any
// check.
void QdrantFake::PushReply(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  scripted_.push_back(std::move(reply));
}

void QdrantFake::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

std::vector<nlohmann::json> QdrantFake::SearchBodies() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : server_.Requests()) {
    if (!r.path.ends_with(kSearchSuffix)) continue;
    out.push_back(nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false));
    // A body that is not JSON becomes null instead of being dropped, so positions still match the
    // order of the searches.
    if (out.back().is_discarded()) out.back() = nullptr;
  }
  return out;
}

void QdrantFake::Handle(const FakeRequest& req, Responder& out) {
  std::string key;
  std::chrono::milliseconds delay;
  std::optional<ScriptedReply> scripted;
  {
    // Copies the settings and takes the scripted reply in one step, so two requests at once can't
    // get the same one. The lock ends before the delay, or a slow reply would hold up setters and
    // other requests.
    std::lock_guard lock(mu_);
    key = api_key_;
    delay = delay_;
    if (!scripted_.empty()) {
      scripted = std::move(scripted_.front());
      scripted_.erase(scripted_.begin());
    }
  }
  if (delay.count() > 0 && !SleepUnlessStopping(out, delay)) return;
  if (scripted) {
    out.Reply(scripted->status, scripted->body, scripted->content_type);
    return;
  }

  // 1. Authentication: the api-key header wins over a bearer token.
  if (!key.empty()) {
    // An empty api-key header counts as absent. A wrong one is refused even if the bearer token is
    // right, since the token is then not looked at.
    const std::string api_key = req.Header("api-key");
    const std::string auth = req.Header("authorization");
    std::string given;
    bool has = false;
    if (!api_key.empty()) {
      given = api_key;
      has = true;
    } else if (auth.starts_with("Bearer ")) {
      given = auth.substr(7);
      has = true;
    }
    if (!has) {
      out.Reply(401, "Must provide an API key or an Authorization bearer token", "text/plain");
      return;
    }
    if (given != key) {
      out.Reply(401, "Invalid API key or JWT", "text/plain");
      return;
    }
  }

  // 2. Routing: only the search route exists here; trailing slashes are trimmed.
  std::string path = req.path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The length check refuses an empty name and overlapping ends: "/collections/points/search" has
  // 26 characters and matches both the 13 of the prefix and the 14 of the suffix by sharing a
  // slash, which would make the name length below wrap around.
  if (req.method != "POST" || !path.starts_with(kSearchPrefix) || !path.ends_with(kSearchSuffix) ||
      path.size() <= std::string(kSearchPrefix).size() + std::string(kSearchSuffix).size()) {
    out.Reply(404, "", "text/plain");
    return;
  }
  const std::string name = path.substr(std::string(kSearchPrefix).size(),
                                       path.size() - std::string(kSearchPrefix).size() -
                                           std::string(kSearchSuffix).size());
  if (name.find('/') != std::string::npos) {
    out.Reply(404, "", "text/plain");
    return;
  }

  // 3. Body parsing and validation.
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(req.body);
  } catch (const nlohmann::json::parse_error& e) {
    out.Reply(400, ErrorBody(std::string("Format error in JSON body: ") + e.what(), 0.0));
    return;
  }
  if (!body.is_object()) {
    out.Reply(400, ErrorBody("Format error in JSON body: invalid type: expected struct SearchRequest", 0.0));
    return;
  }
  // Must come before the type checks, because operator[] on this non-const object would insert a
  // null for a missing key.
  for (const char* field : {"vector", "limit"}) {
    if (!body.contains(field)) {
      out.Reply(400, ErrorBody(std::string("Format error in JSON body: missing field `") + field +
                                   "` at line 1 column " + std::to_string(req.body.size()),
                               0.0));
      return;
    }
  }
  // A null score_threshold passes and means no threshold, but a null with_payload is refused. A
  // limit of 10.0 is refused too, being a float in JSON.
  if (!body["vector"].is_array() || !body["limit"].is_number_integer() ||
      (body.contains("score_threshold") && !body["score_threshold"].is_null() &&
       !body["score_threshold"].is_number()) ||
      (body.contains("with_payload") && !body["with_payload"].is_boolean() &&
       !body["with_payload"].is_array() && !body["with_payload"].is_object())) {
    out.Reply(400, ErrorBody("Format error in JSON body: invalid type at line 1 column " +
                                 std::to_string(req.body.size()),
                             0.0));
    return;
  }
  std::vector<double> query;
  for (const auto& v : body["vector"]) {
    if (!v.is_number()) {
      out.Reply(400, ErrorBody("Format error in JSON body: invalid type: expected f32", 0.0));
      return;
    }
    query.push_back(v.get<double>());
  }
  const std::int64_t limit = body["limit"].get<std::int64_t>();
  // A limit of the right type but out of range gives 422, unlike the 400 for malformed bodies.
  // Later code relies on limit being at least 1 when it casts it to size_t.
  if (limit < 1) {
    out.Reply(422, ErrorBody("Validation error in JSON body: [search_request.limit: value " +
                                 std::to_string(limit) + " invalid, must be 1 or larger]",
                             0.0));
    return;
  }

  // 4. Collection lookup, then the dimension check.
  Collection coll;
  {
    std::lock_guard lock(mu_);
    auto it = collections_.find(name);
    if (it == collections_.end()) {
      out.Reply(404, ErrorBody("Not found: Collection `" + name + "` doesn't exist!"));
      return;
    }
    // Copied so that the search can keep pointers to its points after the lock is released, even
    // if the collection is replaced or removed meanwhile.
    coll = it->second;
  }
  if (coll.dimension > 0 && query.size() != coll.dimension) {
    out.Reply(400, ErrorBody("Wrong input: Vector dimension error: expected dim: " +
                             std::to_string(coll.dimension) + ", got " + std::to_string(query.size())));
    return;
  }

  // 5. The search: score, strict threshold, best first, offset, limit.
  std::optional<double> threshold;
  if (body.contains("score_threshold") && body["score_threshold"].is_number()) {
    threshold = body["score_threshold"].get<double>();
  }
  // An array or object counts as true and returns the whole payload; absent or false returns none.
  const bool with_payload = body.contains("with_payload") &&
                            !(body["with_payload"].is_boolean() && !body["with_payload"].get<bool>());
  std::int64_t offset = 0;
  if (body.contains("offset") && body["offset"].is_number_integer()) offset = body["offset"].get<std::int64_t>();

  struct Scored {
    const QdrantPoint* point;
    double score;
  };
  std::vector<Scored> hits;
  for (const auto& p : coll.points) {
    // A point with a vector is scored against the query and its fixed score is ignored. One
    // without always gets its fixed score.
    const double score = p.vector.empty() ? p.score : Cosine(query, p.vector);
    // A score equal to the threshold is dropped: 0.77 does not pass a threshold of 0.77.
    if (threshold && !(score > *threshold)) continue;
    hits.push_back({&p, score});
  }
  // Stable, so points with equal scores keep the order in which they were added and results are
  // repeatable.
  std::stable_sort(hits.begin(), hits.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  nlohmann::json result = nlohmann::json::array();
  // With 4 hits, offset 1 and limit 2 this returns hits 1 and 2, counted from 0. A negative offset
  // starts at 0, and one past the end gives an empty result with status 200.
  for (size_t i = static_cast<size_t>(std::max<std::int64_t>(offset, 0));
       i < hits.size() && result.size() < static_cast<size_t>(limit); ++i) {
    nlohmann::json point = {{"id", hits[i].point->id}, {"version", 3}, {"score", hits[i].score}};
    if (with_payload) point["payload"] = hits[i].point->payload;
    result.push_back(std::move(point));
  }
  nlohmann::json reply = {{"result", std::move(result)}, {"status", "ok"}, {"time", 0.00123}};
  out.Reply(200, reply.dump());
}

// Prefix "bot_" and botID 7 give the collections "bot_7Products", "bot_7", "bot_7Text" and
// "bot_7BotFiles". The points have no vectors and the collections no dimension, so any numeric
// query vector finds them with the fixed scores.
nlohmann::json DemoCollections(const std::string& prefix, long long botID) {
  const std::string base = prefix + std::to_string(botID);
  auto point = [](int id, double score, nlohmann::json payload) {
    return nlohmann::json{{"id", id}, {"score", score}, {"payload", std::move(payload)}};
  };
  nlohmann::json spec;
  spec[base + "Products"]["points"] = {
      point(1, 0.82, {{"name", "Garden Suite"}, {"description", "Double room<br>with garden view"},
                      {"link", "https://demo.example/rooms/garden"}, {"price", 1450}, {"price_savings", 150}})};
  spec[base]["points"] = {
      point(1, 0.77, {{"text", "Reception is open from 07:00 to 22:00. Breakfast is served from 07:30."}})};
  spec[base + "Text"]["points"] = {
      point(1, 0.88, {{"type", "faq"}, {"title", "Check-in"}, {"content", "Check-in is from 14:00, check-out by 10:00."}})};
  // Two pages of one file with different scores: a threshold of 0.7 keeps page 1 (0.71) and drops
  // page 2 (0.64).
  spec[base + "BotFiles"]["points"] = {
      point(1, 0.71, {{"filename", "house-rules.pdf"}, {"page", 1}, {"type", "pdf"},
                      {"text", "Quiet hours are from 22:00 to 07:00."}}),
      point(2, 0.64, {{"filename", "house-rules.pdf"}, {"page", 2}, {"type", "pdf"},
                      {"text", "Pets are welcome on request."}})};
  return spec;
}

}  // namespace fakes

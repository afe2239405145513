/*
 * Serves embedding vectors over HTTP, with a stable vector computed from the text where the test
 * has set none. Handle takes the delay and at most one scripted reply under the lock, sleeps, and
 * then either sends that reply or checks route, key and body in turn. An accepted request has its
 * inputs recorded and one vector returned for each, in request order. The setters may run while
 * requests are being served, since they share a mutex with Handle.
 */
#include "fakes/embeddings_fake.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace fakes {
namespace {

// The code is a string here, so a 404 carries "404" in the body beside the numeric HTTP status.
std::string AzureError(const std::string& code, const std::string& message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

std::string InvalidRequest(const std::string& message) {
  return nlohmann::json{{"error",
                         {{"message", message}, {"type", "invalid_request_error"}, {"param", nullptr},
                          {"code", nullptr}}}}
      .dump();
}

const char* kNotFound = "Resource not found";
const char* kBadKey =
    "Access denied due to invalid subscription key or wrong API endpoint. Make sure to provide a "
    "valid key for an active subscription and use a correct regional API endpoint for your resource.";

}  // namespace

EmbeddingsFake::EmbeddingsFake(std::string api_key, size_t dimensions, unsigned short port)
    : api_key_(std::move(api_key)),
      dimensions_(dimensions),
      server_([this](const FakeRequest& r, Responder& out) { Handle(r, out); }, port) {}

std::string EmbeddingsFake::EndpointURL() const {
  return BaseURL() + "/openai/deployments/embed/embeddings?api-version=2024-10-21";
}

// A second call for the same text replaces the earlier vector. The length is not compared with
// dimensions_.
void EmbeddingsFake::SetVector(const std::string& input, std::vector<double> vector) {
  std::lock_guard lock(mu_);
  vectors_[input] = std::move(vector);
}

void EmbeddingsFake::PushReply(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  scripted_.push_back(std::move(reply));
}

void EmbeddingsFake::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

std::vector<std::string> EmbeddingsFake::Inputs() const {
  std::lock_guard lock(mu_);
  return inputs_;
}

// Takes no lock: it reads just the constant dimensions_, and Handle calls it while holding mu_,
// which cannot be locked twice by one thread.
std::vector<double> EmbeddingsFake::DerivedVector(const std::string& input) const {
  // FNV-1a seeded walk: stable across runs and machines.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : input) h = (h ^ c) * 1099511628211ull;
  std::vector<double> v;
  v.reserve(dimensions_);
  for (size_t i = 0; i < dimensions_; ++i) {
    // Each round scrambles h again, so successive components differ. The remainder lies in 0 to
    // 2000000 and is shifted and scaled: 1500000 becomes 500000 and then 0.5.
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    // Values in (-1, 1) with a few digits, like a real model's output.
    v.push_back(static_cast<double>(static_cast<std::int64_t>(h % 2000001) - 1000000) / 1000000.0);
  }
  return v;
}

void EmbeddingsFake::Handle(const FakeRequest& req, Responder& out) {
  std::chrono::milliseconds delay;
  std::optional<ScriptedReply> scripted;
  {
    std::lock_guard lock(mu_);
    // Copied out so that the sleep below runs without the lock and the setters stay usable
    // meanwhile.
    delay = delay_;
    if (!scripted_.empty()) {
      scripted = std::move(scripted_.front());
      scripted_.erase(scripted_.begin());
    }
  }
  // The delay applies to scripted replies and to errors as well. A scripted reply is already off
  // the queue by now, even if the server stops during the wait.
  if (delay.count() > 0 && !SleepUnlessStopping(out, delay)) return;
  if (scripted) {
    out.Reply(scripted->status, scripted->body, scripted->content_type);
    return;
  }

  // Path and api-version decide whether the resource exists at all.
  const bool v1 = req.path == "/openai/v1/embeddings";
  // The length test demands a non-empty deployment id. Without it "/openai/deployments/embeddings"
  // would pass, because prefix and suffix can share the same slash.
  const bool deployment = req.path.starts_with("/openai/deployments/") && req.path.ends_with("/embeddings") &&
                          req.path.size() > std::string("/openai/deployments//embeddings").size() &&
                          req.path.find("//") == std::string::npos;
  // The v1 form needs no api-version; the deployment form gets a 404 without one, before the key
  // is looked at.
  if (req.method != "POST" || (!v1 && !deployment) || (deployment && req.QueryValue("api-version").empty())) {
    out.Reply(404, AzureError("404", kNotFound));
    return;
  }
  // With an empty configured key each request reaching this test gets 401, even one that sends no
  // key.
  if (req.Header("api-key") != api_key_ || api_key_.empty()) {
    out.Reply(401, AzureError("401", kBadKey));
    return;
  }

  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) {
    out.Reply(400, InvalidRequest("We could not parse the JSON body of your request."));
    return;
  }
  if (v1 && !(body.contains("model") && body["model"].is_string())) {
    out.Reply(400, InvalidRequest("you must provide a model parameter"));
    return;
  }
  // A single string and an array of strings both end up in this list, so the steps below handle
  // one form.
  std::vector<std::string> inputs;
  if (body.contains("input") && body["input"].is_string()) {
    inputs.push_back(body["input"].get<std::string>());
  } else if (body.contains("input") && body["input"].is_array() && !body["input"].empty()) {
    for (const auto& i : body["input"]) {
      if (!i.is_string()) {
        out.Reply(400, InvalidRequest("'$.input' is invalid. Please check the API reference: "
                                      "https://platform.openai.com/docs/api-reference."));
        return;
      }
      inputs.push_back(i.get<std::string>());
    }
  } else {
    out.Reply(400, InvalidRequest("'input' is a required property"));
    return;
  }
  // This runs before anything is recorded, so a batch with one empty string adds nothing to
  // Inputs().
  for (const auto& in : inputs) {
    if (in.empty()) {
      out.Reply(400, InvalidRequest("'$.input' is invalid. Please check the API reference: "
                                    "https://platform.openai.com/docs/api-reference."));
      return;
    }
  }

  nlohmann::json data = nlohmann::json::array();
  size_t tokens = 0;
  {
    // Holding the lock over the whole batch keeps its inputs adjacent in inputs_ when requests
    // arrive in parallel.
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < inputs.size(); ++i) {
      inputs_.push_back(inputs[i]);
      auto it = vectors_.find(inputs[i]);
      std::vector<double> vec = it != vectors_.end() ? it->second : DerivedVector(inputs[i]);
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vec}});
      // A rough count from the byte length: "opening hours" has 13 bytes, giving 13 / 4 + 1 = 4
      // tokens.
      tokens += inputs[i].size() / 4 + 1;
    }
  }
  nlohmann::json reply = {{"object", "list"},
                          {"data", std::move(data)},
                          {"model", "text-embedding-3-small"},
                          {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}}};
  out.Reply(200, reply.dump(), "application/json", {{"apim-request-id", "00000000-0000-0000-0000-000000000000"}});
}

}  // namespace fakes

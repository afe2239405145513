#include "rag/embeddings.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "http/client.hpp"
#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "rag/number_form.hpp"

namespace rag {
namespace {

// Read without a lock, so initialisation has to finish before other threads ask for embeddings.
EmbeddingsSettings g_settings;  // written at start-up only

// A cached vector: a JSON array of numbers. Anything else counts as a miss.
common::Result<std::vector<double>> DecodeCachedVector(const std::string& text) {
  nlohmann::json j;
  // The parser reports bad input by throwing; the exception is turned into a failed Result here so
  // that the caller can fall back to the endpoint.
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(e.what());
  }
  if (!j.is_array()) return common::Fail("cached embedding is not a JSON array");
  std::vector<double> out;
  out.reserve(j.size());
  for (const auto& v : j) {
    // Integers pass as well: [1, 0.5] decodes to 1.0 and 0.5, while a null or a string in the list
    // rejects the whole vector.
    if (!v.is_number()) return common::Fail("cached embedding holds a value that is not a number");
    out.push_back(v.get<double>());
  }
  // An empty vector cannot be searched with; fetch a real one instead.
  if (out.empty()) return common::Fail("cached embedding is empty");
  return out;
}

// The first row's embedding for (hash, model), or nothing on a miss, a NULL
// or a database error (those fall through to the endpoint silently).
std::optional<std::string> LookupCached(db::Pool& pool, const std::string& hash,
                                        const std::string& model) {
  static const std::string kSelect = std::string("SELECT embedding FROM ") +
                                     knownEmbeddingsTableName +
                                     " WHERE hash = ? AND model = ? LIMIT 1";
  auto row = pool.QueryOptionalText(kSelect, {db::Param::Text(hash), db::Param::Text(model)});
  // The outer test covers a failed query and the inner one an absent value; both must pass before
  // the double dereference.
  if (!row || !*row) return std::nullopt;
  return **row;
}

common::Status InsertCached(db::Pool& pool, const std::string& hash, const std::string& json,
                            const std::string& text, const std::string& model) {
  // The parameters are bound by position, so their order below must follow this column list. Only
  // the constant table name is joined into the SQL; the values go in as parameters.
  static const std::string kInsert = std::string("INSERT INTO ") + knownEmbeddingsTableName +
                                     " (hash, embedding, text, model) VALUES (?, ?, ?, ?)";
  auto done = pool.Exec(kInsert, {db::Param::Text(hash), db::Param::Text(json),
                                  db::Param::Text(text), db::Param::Text(model)});
  if (!done) return std::unexpected(done.error());
  return common::Ok();
}

bool HasControlOrSpace(const std::string& url) {
  // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative and
  // wrongly pass as below 0x20.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F || c == ' ') return true;
  }
  return false;
}

}  // namespace

void InitEmbeddings(EmbeddingsSettings s) {
  // Keeps the timeout already in force, so one set in the argument has no effect here. It has to
  // be copied before the assignment below replaces g_settings.
  s.requestTimeout = g_settings.requestTimeout;
  g_settings = std::move(s);
  logger::Debug("Embeddings initialized with model: %s, dimensions: %d", g_settings.embeddingsModel,
                g_settings.embeddingsDimensions);
}

const EmbeddingsSettings& CurrentEmbeddingsSettings() { return g_settings; }

void SetEmbeddingsSettingsForTest(EmbeddingsSettings settings) { g_settings = std::move(settings); }

// Removes control characters but keeps tab, newline and carriage return. GetEmbeddings hashes the
// result, so texts that differ only in removed bytes share a cache entry.
std::string CleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // These are all single-byte code points, so a byte test never touches
    // the inside of a multi-byte character.
    const bool drop = c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
    if (!drop) out.push_back(ch);
  }
  return out;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // Writes the high half of each byte first, in lower case: 0xAF becomes "af". The 32-byte digest
  // gives 64 characters. Stored hashes are compared as text, so this form must not change.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string FormatJSONNumber(double v) { return FormatShortest(v, /*json_form=*/true); }

common::Result<std::string> EncodeEmbedding(const std::vector<double>& vec) {
  std::string out = "[";
  for (size_t i = 0; i < vec.size(); ++i) {
    const double v = vec[i];
    // JSON has no notation for NaN or the infinities, so one such value fails the whole encoding.
    if (!std::isfinite(v)) {
      return common::Fail(std::string("json: unsupported value: ") +
                          (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
    }
    // The comma goes before each element but the first, so {1, 2} has one comma and an empty
    // vector gives "[]", which DecodeCachedVector would reject.
    if (i) out.push_back(',');
    out += FormatJSONNumber(v);
  }
  out.push_back(']');
  return out;
}

common::Result<std::vector<double>> GetEmbeddings(db::Pool& db, const std::string& text) {
  const std::string cleaned = CleanText(text);
  const std::string hash = SHA256Hex(cleaned);
  const std::string model = g_settings.embeddingsModel;
  logger::Debug("Getting embeddings for text with hash %s", hash);

  // The model is part of the key, so changing the configured model does not bring back vectors
  // made by another one.
  if (auto cached = LookupCached(db, hash, model); cached && !cached->empty()) {
    auto vec = DecodeCachedVector(*cached);
    if (vec) {
      logger::Debug("Using cached embeddings for hash %s", hash);
      metrics::EmbeddingsCache(/*hit=*/true);
      return vec;
    }
    // Not returned: a stored value that cannot be decoded is treated as a miss and execution goes
    // on to the endpoint.
    logger::Error("Error parsing cached embeddings: %v", vec.error());
  }

  // Each call counts once, as a hit above or as a miss here, whether or not the generation then
  // succeeds.
  metrics::EmbeddingsCache(/*hit=*/false);
  auto vec = generateEmbeddings(cleaned);
  if (!vec) return common::Wrap("error generating embeddings", vec.error());

  auto json = EncodeEmbedding(*vec);
  if (!json) {
    logger::Error("Error serializing embeddings: %v", json.error());
    // The vector itself was obtained, so the caller still gets it; it is just not cached.
    return vec;
  }
  // Stores the cleaned text, the same string that was hashed and sent. A failed insert costs only
  // another endpoint call next time.
  if (auto done = InsertCached(db, hash, *json, cleaned, model); !done) {
    logger::Error("Error caching embeddings: %v", done.error());
  }
  return vec;
}

common::Result<std::vector<double>> generateEmbeddings(const std::string& text) {
  logger::Debug("Generating embeddings for text: %s", text);

  // Invalid UTF-8 in the input becomes U+FFFD rather than failing the call.
  std::string body;
  try {
    // The explicit array() keeps the input a one-element list, so the answer wanted is the first
    // item of "data".
    nlohmann::json req = {{"input", nlohmann::json::array({text})}};
    body = req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(std::string("error marshaling request: ") + e.what());
  }

  const EmbeddingsSettings& s = g_settings;
  // Checked before the request is built, so a malformed endpoint fails as an invalid argument
  // without any network traffic.
  if (HasControlOrSpace(s.azureEndpoint)) {
    return common::InvalidArgument("error creating request: invalid character in URL");
  }
  http::ClientRequest req;
  req.peer = metrics::Peer::embeddings;
  req.method = "POST";
  req.url = s.azureEndpoint;
  req.body = std::move(body);
  req.timeout = s.requestTimeout;
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"api-key", s.azureAPIKey});

  auto res = http::Do(req);
  if (!res) return common::Wrap("error sending request", res.error());

  // Only 200 is accepted; any other status, 201 included, becomes an Unavailable error carrying
  // the response body.
  if (res->status != 200) {
    return common::Unavailable(logger::Sprintf("API request failed with status %d: %s",
                                               res->status, res->body));
  }
  std::vector<double> first;
  try {
    const auto j = nlohmann::json::parse(res->body);
    // A JSON null is let through and ends as "no embeddings found" below; arrays, strings and
    // numbers are refused here.
    if (!j.is_null() && !j.is_object()) {
      return common::Fail("error parsing response: the answer is not a JSON object");
    }
    // contains must come before the lookup, because operator[] on a const object requires the key
    // to exist.
    if (j.is_object() && j.contains("data") && !j["data"].is_null()) {
      const auto& data = j["data"];
      if (!data.is_array()) return common::Fail("error parsing response: data is not an array");
      if (!data.empty()) {
        const auto& item = data[0];
        // An absent or null embedding is not a parse error; it leaves `first` empty for the check
        // at the end.
        if (item.is_object() && item.contains("embedding") && !item["embedding"].is_null()) {
          if (!item["embedding"].is_array()) {
            return common::Fail("error parsing response: embedding is not an array");
          }
          for (const auto& v : item["embedding"]) {
            if (!v.is_number()) {
              return common::Fail("error parsing response: embedding holds a value that is not a number");
            }
            first.push_back(v.get<double>());
          }
        }
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(std::string("error parsing response: ") + e.what());
  }
  // Catches the cases that fell through: null answer, missing or empty data, or an empty
  // embedding. A successful result therefore holds at least one number, so GetEmbeddings does not
  // cache an empty vector.
  if (first.empty()) return common::Fail("no embeddings found in response");
  return first;
}

}  // namespace rag

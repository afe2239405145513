// rag/qdrant.hpp: vector search in the bot's Qdrant collections.
//
// InitQdrant() puts the settings in force once at start-up (through rag::Init); they
// are read-only afterwards and the functions keep no state, so searches may
// run on many threads at once. Each search embeds the query (GetEmbeddings),
// posts one REST search and hands the hits back best-first as QdrantResult.
// Errors of QdrantAPICall reach the caller unwrapped: a missing collection
// shows as "API request failed with status 404: {...doesn't exist!...}".
//
//   auto hits = rag::GetQdrantTexts(db::DB(), bot.ID, "opening hours", 0,
//                                   {"faq", "corrections", "text"}, 5);
//   if (!hits) ...;  for (const rag::QdrantResult& h : *hits) use(h.Payload);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace db {
class Pool;
}

namespace rag {

struct QdrantSettings {
  std::string qdrantURL;               // QDRANT_URL
  std::string qdrantAPIKey;            // QDRANT_API_KEY: bearer token when not empty; never logged
  std::string qdrantCollectionPrefix;  // QDRANT_COLLECTION_PREFIX
  double qdrantMinScore = 0.3;         // QDRANT_MIN_SCORE
  // Overall limit of one Qdrant call. Not an environment setting; tests
  // shorten it through SetQdrantSettingsForTest.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
};

// Puts the settings in force (keeping the request limit in force) and logs
// the URL, prefix and minimum score.
void InitQdrant(QdrantSettings settings);
const QdrantSettings& CurrentQdrantSettings();
// Replaces the settings; only while no search runs (tests, start-up).
void SetQdrantSettingsForTest(QdrantSettings settings);

// Markers of the four kinds of hits.
inline constexpr const char* kProductMarker = "_product_";
inline constexpr const char* kWebsiteDataMarker = "_website_data_";
inline constexpr const char* kTextMarker = "_text_";
inline constexpr const char* kFileMarker = "_file_";

// One knowledge-base hit. JSON keys: score, payload, _data_type_,
// _data_search_ (left out when empty).
struct QdrantResult {
  double Score = 0;
  nlohmann::json Payload = nlohmann::json::object();  // the point's payload, unchanged
  std::string DataType;
  std::string DataSearch;
};
nlohmann::json ToJSON(const QdrantResult& r);
// %v / %+v printing for log lines.
std::string FormatValue(const QdrantResult& r, bool with_field_names);
std::string FormatValue(const std::vector<QdrantResult>& list, bool with_field_names);

// Wire records of the search exchange.
struct QdrantSearchFilter {
  std::vector<nlohmann::json> must, should, must_not;  // each left out when empty
};
struct QdrantSearchRequest {
  std::vector<double> vector;
  int limit = 0;
  bool with_payload = true;
  double score_threshold = 0;               // left out when 0
  std::optional<QdrantSearchFilter> filter;  // left out when absent
};
// Members in the order vector, limit, with_payload, score_threshold, filter.
nlohmann::ordered_json ToJSON(const QdrantSearchRequest& r);

struct QdrantSearchResult {
  nlohmann::json id;  // number or text; not used
  double score = 0;
  nlohmann::json payload = nlohmann::json::object();
};
struct QdrantSearchResponse {
  std::vector<QdrantSearchResult> result;
  std::string status;
  double time = 0;
};
// Typed reading of a search answer; the error is the JSON reader's message.
common::Result<QdrantSearchResponse> DecodeSearchResponse(const nlohmann::json& j);

// The URL of a call: qdrantURL without trailing "/", one "/", path without
// leading "/".
std::string JoinQdrantURL(const std::string& base, const std::string& path);

// One REST call. params, when given, is sent as the JSON body (members in
// their given order). Errors, word
// for word: "error marshaling request: %v", "error creating request: %v",
// "error sending request: %v", "error reading response: %v",
// "error parsing response: %v", "API request failed with status %d: %s".
common::Result<nlohmann::json> QdrantAPICall(const std::string& method, const std::string& path,
                                             const std::optional<nlohmann::ordered_json>& params);

// threshold <= 0 means qdrantMinScore; limit <= 0 means 100.
common::Result<std::vector<QdrantResult>> GetQdrantProducts(db::Pool& db, std::int64_t botID,
                                                            const std::string& text,
                                                            double threshold, int limit);
common::Result<std::vector<QdrantResult>> GetQdrantWebsiteData(db::Pool& db, std::int64_t botID,
                                                               const std::string& text,
                                                               double threshold, int limit);
// Keeps only hits whose payload "type" is one of types (empty: "corrections",
// "faq", "text"); the filter runs after the search, so fewer than limit may come back.
common::Result<std::vector<QdrantResult>> GetQdrantTexts(db::Pool& db, std::int64_t botID,
                                                         const std::string& text, double threshold,
                                                         const std::vector<std::string>& types,
                                                         int limit);
common::Result<std::vector<QdrantResult>> GetQdrantFiles(db::Pool& db, std::int64_t botID,
                                                         const std::string& text,
                                                         double threshold, int limit);

}  // namespace rag

// rag/embeddings.hpp: query embeddings from the Azure embeddings endpoint,
// cached in the aiChatKnownEmbeddings table.
//
// InitEmbeddings() puts the settings in force once at start-up (rag::Init);
// afterwards they are read-only, so GetEmbeddings may run on many threads at
// once. A text is sent to the endpoint only once per model: the cache row is
// keyed by the SHA-256 of the cleaned text and the model name, and its vector
// is written in one canonical number form (EncodeEmbedding) so rows are
// byte-identical whoever wrote them.
//
//   rag::InitEmbeddings(settings.embeddings);
//   common::Result<std::vector<double>> v = rag::GetEmbeddings(db::DB(), "opening hours");
//   if (!v) return std::unexpected(v.error());  // "error generating embeddings: ..."
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace db {
class Pool;
}

namespace rag {

inline constexpr const char* knownEmbeddingsTableName = "aiChatKnownEmbeddings";

struct EmbeddingsSettings {
  std::string embeddingsModel;      // EMBEDDINGS_MODEL: cache key half and `model` column
  int embeddingsDimensions = 1536;  // EMBEDDINGS_DIMENSIONS: start-up log only
  std::string azureAPIKey;          // AZURE_API_KEY: `api-key` header, sent even when empty
  std::string azureEndpoint;        // AZURE_ENDPOINT: the complete URL posted to
  // Overall limit of one endpoint call. Not an environment setting; tests
  // shorten it through SetEmbeddingsSettingsForTest.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
};

// Puts the settings in force (keeping the request limit in force) and logs
// "Embeddings initialized with model: ...".
void InitEmbeddings(EmbeddingsSettings settings);

// The settings in force (defaults before InitEmbeddings).
const EmbeddingsSettings& CurrentEmbeddingsSettings();
// Replaces the settings; only while no search runs (tests, start-up).
void SetEmbeddingsSettingsForTest(EmbeddingsSettings settings);

// Removes the control characters U+0000-U+0008, U+000B, U+000C, U+000E-U+001F
// and U+007F; tab, line feed and carriage return stay.
std::string CleanText(std::string_view text);

// SHA-256 of the bytes, as 64 lower-case hexadecimal characters.
std::string SHA256Hex(std::string_view data);

// One number in the cache's form: the shortest decimal that reads back to the
// same double, fixed notation for magnitudes in [1e-6, 1e21), exponent form
// otherwise with no leading zeros in the exponent: 1 -> "1", 0.25 -> "0.25",
// 1.5e-7 -> "1.5e-7", 1e21 -> "1e+21", -0.0 -> "-0". Needs a finite value.
std::string FormatJSONNumber(double v);

// The vector as a JSON array without spaces, e.g. "[0.1,-2,1.5e-7]".
// Fails with "json: unsupported value: NaN" (or +Inf, -Inf).
common::Result<std::string> EncodeEmbedding(const std::vector<double>& vec);

// Cleaned text -> vector, through the cache. Errors: "error generating
// embeddings: <endpoint error>". Cache read or write failures only log.
common::Result<std::vector<double>> GetEmbeddings(db::Pool& db, const std::string& text);

// One call to the endpoint (internal; exposed for tests). Errors, word for
// word: "error marshaling request: %v", "error creating request: %v",
// "error sending request: %v", "error reading response: %v",
// "error parsing response: %v", "no embeddings found in response",
// "API request failed with status %d: %s".
common::Result<std::vector<double>> generateEmbeddings(const std::string& text);

}  // namespace rag

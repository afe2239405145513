#include "rag/embeddings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "rag/rag_test_env.hpp"

namespace {

using logger::Level;

// ---- number form of cached vectors

struct NumberCase {
  const char* name;
  double value;
  const char* want;
};

class NumberFormTest : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberFormTest, WritesShortestRoundTripForm) {
  const auto& c = GetParam();
  const std::string got = rag::FormatJSONNumber(c.value);
  EXPECT_EQ(got, c.want);
  // Whatever the form, it must read back to the very same double.
  const double back = std::strtod(got.c_str(), nullptr);
  // The sign is checked separately because 0.0 and -0.0 compare equal, so the next line alone
  // would accept a lost minus.
  EXPECT_EQ(std::signbit(back), std::signbit(c.value));
  EXPECT_EQ(back, c.value);
}

// Magnitudes from 1e-6 up to but not including 1e21 are written as plain decimals, the rest with
// an exponent that has no leading zero and shows its plus sign. Digits are the fewest that read
// back to the same double: 0.1 needs one, 0.30000000000000004 needs seventeen.
// 1.2345678901234568e20 writes its seventeen digits and fills up with four zeros.
const NumberCase kNumberCases[] = {
    {"One", 1, "1"},
    {"Zero", 0, "0"},
    {"NegativeZero", -0.0, "-0"},
    {"MinusOne", -1, "-1"},
    {"Quarter", 0.25, "0.25"},
    {"TenthNotExact", 0.1, "0.1"},
    {"TypicalComponent", -0.0128420065, "-0.0128420065"},
    {"ShortestDigits", 0.30000000000000004, "0.30000000000000004"},
    {"OneMillionth", 1e-6, "0.000001"},
    {"JustBelowOneMillionth", 9.99e-7, "9.99e-7"},
    {"OnePointFiveEMinus7", 1.5e-7, "1.5e-7"},
    {"NegativeSmall", -1.5e-7, "-1.5e-7"},
    {"TwoDigitExponent", 1.25e-10, "1.25e-10"},
    {"ThreeDigitExponent", 5e-324, "5e-324"},
    {"Large", 123456789, "123456789"},
    {"BelowTenToThe21", 1e20, "100000000000000000000"},
    {"BigNotExactInteger", 1.2345678901234568e20, "123456789012345680000"},
    {"TenToThe21", 1e21, "1e+21"},
    {"AboveTenToThe21", 1.5e300, "1.5e+300"},
    {"MaxDouble", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
};

INSTANTIATE_TEST_SUITE_P(Table, NumberFormTest, testing::ValuesIn(kNumberCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The stored text has no spaces after commas, and an empty vector encodes as an empty array, not
// as an error.
TEST(EncodeEmbeddingTest, JoinsWithoutSpaces) {
  auto got = rag::EncodeEmbedding({0.5, -2, 1.5e-7, 1e21});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "[0.5,-2,1.5e-7,1e+21]");
  EXPECT_EQ(*rag::EncodeEmbedding({}), "[]");
}

// JSON has no form for NaN or infinity. One such number refuses the whole vector, even after a
// valid one, so no partial array is returned.
TEST(EncodeEmbeddingTest, RefusesNonFiniteNumbers) {
  auto nan = rag::EncodeEmbedding({1, std::nan("")});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message, "json: unsupported value: NaN");
  auto inf = rag::EncodeEmbedding({-std::numeric_limits<double>::infinity()});
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().message, "json: unsupported value: -Inf");
}

// ---- CleanText

struct CleanCase {
  const char* name;
  std::string in;
  std::string want;
};

class CleanTextTest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanTextTest, RemovesControlCharacters) {
  EXPECT_EQ(rag::CleanText(GetParam().in), GetParam().want);
}

// Drops the bytes below 0x20 other than tab, line feed and carriage return, and also 0x7F.
// Characters U+0080 to U+009F stay, as their two-byte UTF-8 forms show in the C1 row. Literals
// such as "\x0C" "b" are split so that b is not read as a hex digit.
const CleanCase kCleanCases[] = {
    {"PlainText", "opening hours", "opening hours"},
    {"KeepsTabNewlineReturn", "a\tb\nc\rd", "a\tb\nc\rd"},
    {"DropsNul", std::string("a\0b", 3), "ab"},
    {"DropsLowControls", "\x01\x02\x03\x04\x05\x06\x07\x08x", "x"},
    {"DropsVerticalTabAndFormFeed", "a\x0B\x0C" "b", "ab"},
    {"DropsHighControls", "a\x0E\x10\x1B\x1F" "b", "ab"},
    {"DropsDelete", "a\x7F" "b", "ab"},
    {"KeepsMultiByteCharacters", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
    {"KeepsC1RangeCharacters", "\xC2\x85\xC2\x9F", "\xC2\x85\xC2\x9F"},
    {"Empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, CleanTextTest, testing::ValuesIn(kCleanCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The digest is what cached rows are looked up by, so a different result here would make existing
// rows unreachable.
TEST(SHA256HexTest, KnownDigests) {
  EXPECT_EQ(rag::SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(rag::SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(InitEmbeddingsTest, PutsTheSettingsInForceAndLogsModelAndDimensions) {
  ragtest::Stand env;  // restores the settings afterwards
  rag::EmbeddingsSettings es;
  es.embeddingsModel = "text-embedding-3-small";
  es.embeddingsDimensions = 768;
  es.azureAPIKey = "very-secret";
  es.azureEndpoint = "http://127.0.0.1:1/x";
  logger::LogCapture log;
  rag::InitEmbeddings(es);
  const auto& s = rag::CurrentEmbeddingsSettings();
  EXPECT_EQ(s.embeddingsModel, "text-embedding-3-small");
  EXPECT_EQ(s.embeddingsDimensions, 768);
  EXPECT_EQ(s.azureAPIKey, "very-secret");
  EXPECT_EQ(s.azureEndpoint, "http://127.0.0.1:1/x");
  EXPECT_TRUE(log.Has(Level::debug, "Embeddings initialized with model: text-embedding-3-small, dimensions: 768"))
      << log.Dump();
  EXPECT_FALSE(log.Contains(Level::debug, "very-secret"));
}

// ---- generateEmbeddings against the stand-in

TEST(GenerateEmbeddingsTest, PostsOneInputWithApiKeyAndReturnsFirstVector) {
  ragtest::Stand env;
  env.azure.SetVector("opening hours", {0.5, -0.25, 1.5e-7, 0});
  auto got = rag::generateEmbeddings("opening hours");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (std::vector<double>{0.5, -0.25, 1.5e-7, 0}));
  auto reqs = env.azure.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/openai/deployments/embed/embeddings?api-version=2024-10-21");
  EXPECT_EQ(reqs[0].Header("api-key"), "azure-key");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  // The key travels in the api-key header alone; no authorization header may carry a value.
  EXPECT_EQ(reqs[0].Header("authorization"), "");
  // Both sides are parsed first, so spacing in the body does not matter, but a second input or an
  // extra field would fail.
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body), nlohmann::json::parse(R"({"input":["opening hours"]})"));
}

TEST(GenerateEmbeddingsTest, EmptyKeyIsStillSentAndTheRefusalIsReported) {
  ragtest::Stand env;
  env.SetEmbeddings([](rag::EmbeddingsSettings& s) { s.azureAPIKey = ""; });
  auto got = rag::generateEmbeddings("q");
  ASSERT_FALSE(got);
  auto reqs = env.azure.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  bool has_header = false;
  // Header() gives an empty string for the authorization header in the test above, so it cannot
  // tell an empty header from an absent one. The raw list is searched instead.
  for (const auto& [k, v] : reqs[0].headers) has_header = has_header || (k == "api-key" && v.empty());
  EXPECT_TRUE(has_header) << "the api-key header must be present even when empty";
  EXPECT_TRUE(got.error().message.starts_with(
      R"(API request failed with status 401: {"error":{"code":"401","message":"Access denied)"))
      << got.error().message;
}

struct EndpointErrorCase {
  const char* name;
  int status;
  std::string body;
  std::string want;
};

class GenerateEmbeddingsErrorTest : public testing::TestWithParam<EndpointErrorCase> {};

TEST_P(GenerateEmbeddingsErrorTest, ReportsExactText) {
  ragtest::Stand env;
  env.azure.PushReply({GetParam().status, GetParam().body});
  auto got = rag::generateEmbeddings("q");
  ASSERT_FALSE(got);
  // Compares just the first part of the message, as long as the wanted text. The two parse
  // failures end in the parser's own words, which are not pinned; a message that is too short
  // still fails.
  EXPECT_EQ(got.error().message.substr(0, GetParam().want.size()), GetParam().want) << got.error().message;
}

// A status other than 200 is reported with the body as received. With status 200, a missing data
// field, an empty list and an empty first vector share one message, while text that is no JSON or
// holds strings instead of numbers is a parse error.
const EndpointErrorCase kEndpointErrors[] = {
    {"NotFound", 404, R"({"error":{"code":"404","message":"Resource not found"}})",
     R"(API request failed with status 404: {"error":{"code":"404","message":"Resource not found"}})"},
    {"RateLimited", 429, R"({"error":{"code":"429","message":"slow down"}})",
     R"(API request failed with status 429: {"error":{"code":"429","message":"slow down"}})"},
    {"EmptyData", 200, R"({"object":"list","data":[],"model":"m"})", "no embeddings found in response"},
    {"EmptyVector", 200, R"({"data":[{"index":0,"embedding":[]}]})", "no embeddings found in response"},
    {"NoData", 200, R"({"object":"list"})", "no embeddings found in response"},
    {"NotJSON", 200, "<html>", "error parsing response: "},
    {"WrongType", 200, R"({"data":[{"embedding":["x"]}]})", "error parsing response: "},
};

INSTANTIATE_TEST_SUITE_P(Table, GenerateEmbeddingsErrorTest, testing::ValuesIn(kEndpointErrors),
                         [](const auto& i) { return std::string(i.param.name); });

// One text is sent per request, so a second item in the reply is ignored and not joined to the
// first: the result is 1, 2 without the 3.
TEST(GenerateEmbeddingsTest, TakesOnlyTheFirstItem) {
  ragtest::Stand env;
  env.azure.PushReply({200, R"({"data":[{"index":0,"embedding":[1,2]},{"index":1,"embedding":[3]}]})"});
  auto got = rag::generateEmbeddings("q");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (std::vector<double>{1, 2}));
}

TEST(GenerateEmbeddingsTest, UnreachableEndpointIsASendError) {
  ragtest::Stand env;
  // Port 1 on the loopback interface, where nothing is expected to listen, makes the connection
  // itself fail.
  env.SetEmbeddings([](rag::EmbeddingsSettings& s) { s.azureEndpoint = "http://127.0.0.1:1/embeddings"; });
  auto got = rag::generateEmbeddings("q");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("error sending request: ")) << got.error().message;
}

TEST(GenerateEmbeddingsTest, SlowEndpointRunsIntoTheLimit) {
  ragtest::Stand env;
  // Three times the short limit leaves a clear margin, so the timeout does not hinge on exact
  // timing.
  env.azure.SetDelay(ragtest::kShortLimit * 3);
  auto got = rag::generateEmbeddings("q");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("error sending request: ")) << got.error().message;
  // The message starts like that of an unreachable endpoint, so the code is what tells a timeout
  // apart.
  EXPECT_EQ(got.error().code, common::Code::deadline_exceeded);
}

// ---- GetEmbeddings with the cache in the real database

struct CacheRow {
  std::string embedding;
  // Optional so that a NULL column can be told from an empty text.
  std::optional<std::string> text;
};

// Returns the rows for one hash and model, oldest first by id, so callers can rely on an added row
// coming last. It uses EXPECT because ASSERT works only in functions that return void. A failed
// query therefore gives an empty list along with a recorded failure.
std::vector<CacheRow> RowsFor(db::Pool& pool, const std::string& hash, const std::string& model) {
  auto rows = pool.Query(
      "SELECT embedding, text FROM aiChatKnownEmbeddings WHERE hash = ? AND model = ? "
      "ORDER BY aiChatKnownEmbeddingsId",
      {db::Param::Text(hash), db::Param::Text(model)});
  EXPECT_TRUE(rows) << rows.error().message;
  std::vector<CacheRow> out;
  if (!rows) return out;
  db::Row row;
  while (true) {
    auto more = rows->Next(row);
    EXPECT_TRUE(more);
    // Next has two ways to end: an error, already recorded above, or a false value when the rows
    // run out.
    if (!more || !*more) break;
    out.push_back({*row.Text(0), row.OptionalText(1)});
  }
  return out;
}

void InsertRow(db::Pool& pool, const std::string& hash, const std::string& embedding,
               const std::string& model) {
  auto done = pool.Exec("INSERT INTO aiChatKnownEmbeddings (hash, embedding, text, model) VALUES (?, ?, ?, ?)",
                        {db::Param::Text(hash), db::Param::Text(embedding), db::Param::Text("seed"),
                         db::Param::Text(model)});
  // A failure here ends only this helper. The calling test is marked as failed but runs on.
  ASSERT_TRUE(done) << done.error().message;
}

TEST(GetEmbeddingsTest, MissCallsEndpointAndStoresCanonicalRowThenHitSkipsIt) {
  REQUIRE_POOL(pool);
  ragtest::Stand env;
  env.azure.SetVector("hello world", {0.5, -1.5e-7, 1, -0.0128420065});
  logger::LogCapture log;

  // The control byte makes the raw text differ from the cleaned one, so the checks below show
  // which of the two is sent, hashed and stored. All of them expect the cleaned form.
  auto first = rag::GetEmbeddings(*pool, "hello\x01 world");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (std::vector<double>{0.5, -1.5e-7, 1, -0.0128420065}));
  EXPECT_EQ(env.azure.Inputs(), std::vector<std::string>{"hello world"}) << "the cleaned text is sent";

  const std::string hash = rag::SHA256Hex("hello world");
  auto rows = RowsFor(*pool, hash, env.model);
  ASSERT_EQ(rows.size(), 1u);
  // The stored text is compared literally, since the cache column must hold the canonical number
  // form and not a reformatted copy of the reply.
  EXPECT_EQ(rows[0].embedding, "[0.5,-1.5e-7,1,-0.0128420065]");
  EXPECT_EQ(rows[0].text, "hello world");
  EXPECT_TRUE(log.Has(Level::debug, "Getting embeddings for text with hash " + hash));
  EXPECT_TRUE(log.Has(Level::debug, "Generating embeddings for text: hello world"));

  auto second = rag::GetEmbeddings(*pool, "hello world");
  ASSERT_TRUE(second) << second.error().message;
  // The second vector was parsed from the stored text, so equality also proves that no digit was
  // lost on the way through the database.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(env.azure.Inputs().size(), 1u) << "a cached text must not reach the endpoint";
  EXPECT_TRUE(log.Has(Level::debug, "Using cached embeddings for hash " + hash));
  EXPECT_EQ(RowsFor(*pool, hash, env.model).size(), 1u);
}

// Follows the request count: one for the plain text, still one with a form feed, which cleaning
// removes, and two with a tab, which stays and changes the hash.
TEST(GetEmbeddingsTest, FormFeedIsCleanedAwayButTabIsNot) {
  REQUIRE_POOL(pool);
  ragtest::Stand env;
  ASSERT_TRUE(rag::GetEmbeddings(*pool, "opening hours"));
  ASSERT_TRUE(rag::GetEmbeddings(*pool, "opening hours\f"));
  EXPECT_EQ(env.azure.Inputs().size(), 1u) << "form feed is removed before hashing";
  ASSERT_TRUE(rag::GetEmbeddings(*pool, "opening hours\t"));
  EXPECT_EQ(env.azure.Inputs().size(), 2u) << "a tab is part of the text";
}

TEST(GetEmbeddingsTest, ModelIsHalfTheKey) {
  REQUIRE_POOL(pool);
  ragtest::Stand env;
  ASSERT_TRUE(rag::GetEmbeddings(*pool, "same text"));
  const std::string other = ragtest::FreshModel("other");
  // Changes just the model setting. env.model still holds the first name, which the last check
  // uses to find the earlier row.
  env.SetEmbeddings([&](rag::EmbeddingsSettings& s) { s.embeddingsModel = other; });
  ASSERT_TRUE(rag::GetEmbeddings(*pool, "same text"));
  EXPECT_EQ(env.azure.Inputs().size(), 2u);
  EXPECT_EQ(RowsFor(*pool, rag::SHA256Hex("same text"), other).size(), 1u);
  EXPECT_EQ(RowsFor(*pool, rag::SHA256Hex("same text"), env.model).size(), 1u);
}

struct BadRowCase {
  const char* name;
  std::string stored;
  bool logs_parse_error;
};

class BrokenCacheRowTest : public testing::TestWithParam<BadRowCase> {};

// A cached row that cannot be used must not fail the call. The vector is fetched again and added
// as a second row under the same hash and model, and the broken row stays in front of it.
TEST_P(BrokenCacheRowTest, CountsAsMissAndAddsARow) {
  REQUIRE_POOL(pool);
  ragtest::Stand env;
  const std::string hash = rag::SHA256Hex("broken row text");
  InsertRow(*pool, hash, GetParam().stored, env.model);
  logger::LogCapture log;
  auto got = rag::GetEmbeddings(*pool, "broken row text");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(env.azure.Inputs().size(), 1u);
  // Matched in both directions, so the case with an empty stored value also checks that no error
  // is logged.
  EXPECT_EQ(log.Contains(Level::error, "Error parsing cached embeddings: "), GetParam().logs_parse_error)
      << log.Dump();
  auto rows = RowsFor(*pool, hash, env.model);
  ASSERT_EQ(rows.size(), 2u);
  // rows[1] is the newer row because RowsFor sorts by id. It must hold exactly the encoding of the
  // vector that was returned.
  EXPECT_EQ(rows[1].embedding, *rag::EncodeEmbedding(*got));
}

// An empty column is a silent miss. The rest log a parse error, including [], which is valid JSON
// but holds no vector.
const BadRowCase kBadRows[] = {
    {"Empty", "", false},
    {"NotJSON", "[0.1,", true},
    {"NotAnArray", R"({"a":1})", true},
    {"EmptyArray", "[]", true},
    {"NotNumbers", R"(["a"])", true},
};

INSTANTIATE_TEST_SUITE_P(Table, BrokenCacheRowTest, testing::ValuesIn(kBadRows),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(GetEmbeddingsTest, RowWrittenElsewhereInTheSameFormIsUsed) {
  REQUIRE_POOL(pool);
  ragtest::Stand env;
  InsertRow(*pool, rag::SHA256Hex("seeded"), "[0.25,-1e-7,3]", env.model);
  auto got = rag::GetEmbeddings(*pool, "seeded");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (std::vector<double>{0.25, -1e-7, 3}));
  EXPECT_TRUE(env.azure.Inputs().empty());
}

TEST(GetEmbeddingsTest, EndpointFailureIsWrappedAndNothingIsCached) {
  REQUIRE_POOL(pool);
  ragtest::Stand env;
  // The reply fails the single request that a cache miss sends. The outer message adds its own
  // prefix and keeps the inner text whole.
  env.azure.PushReply({500, R"({"error":{"code":"500","message":"boom"}})"});
  logger::LogCapture log;
  auto got = rag::GetEmbeddings(*pool, "fails once");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            R"(error generating embeddings: API request failed with status 500: {"error":{"code":"500","message":"boom"}})");
  // A stored failure would be served as a hit later. With no row, the next call for this text goes
  // to the endpoint again.
  EXPECT_TRUE(RowsFor(*pool, rag::SHA256Hex("fails once"), env.model).empty());
  EXPECT_FALSE(log.Contains(Level::error, "boom")) << "the caller logs, not GetEmbeddings";
}

}  // namespace

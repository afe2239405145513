#include "rag/qdrant.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "rag/rag.hpp"
#include "rag/rag_test_env.hpp"

namespace {

using logger::Level;
using nlohmann::json;

// ---- settings and URL building

struct JoinCase {
  // Becomes part of the GoogleTest test name, so it must be unique within the table and hold only
  // letters, digits or underscores.
  const char* name;
  const char* base;
  const char* path;
  const char* want;
};

class JoinQdrantURLTest : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinQdrantURLTest, JoinsWithExactlyOneSlash) {
  EXPECT_EQ(rag::JoinQdrantURL(GetParam().base, GetParam().path), GetParam().want);
}

const JoinCase kJoinCases[] = {
    {"Plain", "http://q:6333", "collections/a/points/search", "http://q:6333/collections/a/points/search"},
    {"TrailingSlashes", "http://q:6333///", "collections/a", "http://q:6333/collections/a"},
    {"LeadingSlashes", "http://q:6333", "//collections/a", "http://q:6333/collections/a"},
    {"Both", "http://q:6333/base/", "/x", "http://q:6333/base/x"},
    {"EmptyBase", "", "x", "/x"},
};

INSTANTIATE_TEST_SUITE_P(Table, JoinQdrantURLTest, testing::ValuesIn(kJoinCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(InitTest, PutsTheSettingsInForceAndNeverLogsTheKey) {
  ragtest::Stand env;  // restores the settings afterwards
  rag::QdrantSettings qs;
  qs.qdrantURL = "http://qdrant:6333";
  qs.qdrantAPIKey = "top-secret-key";
  qs.qdrantCollectionPrefix = "kb_";
  qs.qdrantMinScore = 0.55;
  logger::LogCapture log;
  rag::Init(rag::CurrentEmbeddingsSettings(), qs);
  const auto& s = rag::CurrentQdrantSettings();
  EXPECT_EQ(s.qdrantURL, "http://qdrant:6333");
  EXPECT_EQ(s.qdrantAPIKey, "top-secret-key");
  EXPECT_EQ(s.qdrantCollectionPrefix, "kb_");
  EXPECT_DOUBLE_EQ(s.qdrantMinScore, 0.55);
  EXPECT_TRUE(log.Has(Level::debug,
                      "Qdrant initialized with URL: http://qdrant:6333, collection prefix: kb_, min score: 0.550000"))
      << log.Dump();
  EXPECT_TRUE(log.Has(Level::info, "RAG system initialized"));
  EXPECT_EQ(log.Dump().find("top-secret-key"), std::string::npos);
}

TEST(SearchRequestTest, MembersInOrderAndThresholdLeftOutAtZero) {
  rag::QdrantSearchRequest r;
  r.vector = {0.5, -1};
  r.limit = 5;
  // Comparing the dumped string also fixes the member order. The vector holds floating-point
  // numbers, so -1 is written as -1.0, and the unset filter is left out like the zero threshold.
  EXPECT_EQ(rag::ToJSON(r).dump(), R"({"vector":[0.5,-1.0],"limit":5,"with_payload":true})");
  r.score_threshold = 0.2;
  // The filter is optional and has to be created before its conditions can be filled in.
  r.filter.emplace();
  r.filter->must = {json{{"key", "k"}}};
  EXPECT_EQ(rag::ToJSON(r).dump(),
            R"({"vector":[0.5,-1.0],"limit":5,"with_payload":true,"score_threshold":0.2,"filter":{"must":[{"key":"k"}]}})");
}

TEST(QdrantResultTest, JSONLeavesOutEmptySearchText) {
  rag::QdrantResult r{0.5, json{{"a", 1}}, "_text_", ""};
  // Both sides are compared as JSON values here, so member order does not matter, unlike in the
  // request test.
  EXPECT_EQ(rag::ToJSON(r), json::parse(R"({"score":0.5,"payload":{"a":1},"_data_type_":"_text_"})"));
  r.DataSearch = "q";
  EXPECT_EQ(rag::ToJSON(r)["_data_search_"], "q");
  // The flag adds field names to the struct's own members; the payload map prints the same way in
  // both forms.
  EXPECT_EQ(rag::FormatValue(r, false), "{0.5 map[a:1] _text_ q}");
  EXPECT_EQ(rag::FormatValue(r, true), "{Score:0.5 Payload:map[a:1] DataType:_text_ DataSearch:q}");
}

// ---- QdrantAPICall

nlohmann::ordered_json Body() {
  nlohmann::ordered_json b;
  b["vector"] = {1.0};
  b["limit"] = 1;
  return b;
}

TEST(QdrantAPICallTest, BearerOnlyWhenKeySet) {
  ragtest::Stand env;
  env.qdrant.AddCollection("c", {});
  // This path starts with a slash and the one in the second call does not; both must reach the
  // same collection.
  auto got = rag::QdrantAPICall("POST", "/collections/c/points/search", Body());
  ASSERT_TRUE(got) << got.error().message;
  auto reqs = env.qdrant.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("authorization"), "");
  EXPECT_EQ(reqs[0].Header("api-key"), "");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");

  // The key is set on both sides: the fake server now demands it, and the client settings have to
  // supply it.
  env.qdrant.SetAPIKey("qk");
  env.SetQdrant([](rag::QdrantSettings& s) { s.qdrantAPIKey = "qk"; });
  got = rag::QdrantAPICall("POST", "collections/c/points/search", Body());
  ASSERT_TRUE(got) << got.error().message;
  // Recorded requests pile up over the test, so the second call is at index 1.
  EXPECT_EQ(env.qdrant.Requests().at(1).Header("authorization"), "Bearer qk");
}

TEST(QdrantAPICallTest, WrongKeyIsReportedWithTheServersText) {
  ragtest::Stand env;
  env.qdrant.SetAPIKey("right");
  env.SetQdrant([](rag::QdrantSettings& s) { s.qdrantAPIKey = "wrong"; });
  auto got = rag::QdrantAPICall("POST", "collections/c/points/search", Body());
  ASSERT_FALSE(got);
  // The error text joins the HTTP status and the response body unchanged, so callers see the
  // server's own reason.
  EXPECT_EQ(got.error().message, "API request failed with status 401: Invalid API key or JWT");
}

struct CallErrorCase {
  const char* name;
  int status;
  std::string body;
  // Only the start is compared because parse errors go on with further detail after the fixed
  // words.
  std::string want;  // prefix
};

class QdrantAPICallErrorTest : public testing::TestWithParam<CallErrorCase> {};

TEST_P(QdrantAPICallErrorTest, ExactTexts) {
  ragtest::Stand env;
  // The queued reply answers the next request directly, so no collection has to exist for it.
  env.qdrant.PushReply({GetParam().status, GetParam().body});
  auto got = rag::QdrantAPICall("POST", "collections/c/points/search", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message.substr(0, GetParam().want.size()), GetParam().want) << got.error().message;
}

// A status error quotes the body even when it is empty, leaving the message to end after the
// colon. With status 200 the body must be a JSON object: "[1,2]" is valid JSON but still counts as
// a parsing error.
const CallErrorCase kCallErrors[] = {
    {"ServerError", 500, R"({"status":{"error":"Service internal error: x"},"time":0.1})",
     R"(API request failed with status 500: {"status":{"error":"Service internal error: x"},"time":0.1})"},
    {"EmptyBody404", 404, "", "API request failed with status 404: "},
    {"NotJSON", 200, "not json", "error parsing response: "},
    {"NotAnObject", 200, "[1,2]", "error parsing response: "},
};

INSTANTIATE_TEST_SUITE_P(Table, QdrantAPICallErrorTest, testing::ValuesIn(kCallErrors),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(QdrantAPICallTest, SendsEmptyBodyWithoutParamsAndLogsTheCall) {
  ragtest::Stand env;
  env.qdrant.PushReply({200, R"({"result":true,"status":"ok","time":0})"});
  logger::LogCapture log;
  auto got = rag::QdrantAPICall("GET", "collections", std::nullopt);
  ASSERT_TRUE(got) << got.error().message;
  // Without parameters the body is truly empty, not "null" or "{}".
  EXPECT_EQ(env.qdrant.Requests().at(0).body, "");
  EXPECT_TRUE(log.Has(Level::debug, "Making Qdrant API call: GET " + env.qdrant.BaseURL() + "/collections"));
}

TEST(QdrantAPICallTest, SlowServerRunsIntoTheLimit) {
  ragtest::Stand env;
  // Three times the short limit leaves a wide margin, so the client gives up well before the
  // answer comes. The timeout is reported as a sending error, not as a status.
  env.qdrant.SetDelay(ragtest::kShortLimit * 3);
  auto got = rag::QdrantAPICall("POST", "collections/c/points/search", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("error sending request: ")) << got.error().message;
}

TEST(QdrantAPICallTest, UnusableMethodIsACreateError) {
  ragtest::Stand env;
  // A space is not allowed in an HTTP method, so the call must fail while the request is being
  // built. The zero count below proves that nothing was sent.
  auto got = rag::QdrantAPICall("BAD METHOD", "x", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("error creating request: ")) << got.error().message;
  EXPECT_EQ(env.qdrant.Requests().size(), 0u);
}

// ---- the searches (embeddings cached in the real database)

class SearchTest : public testing::Test {
 protected:
  void SetUp() override {
    pool_ = ragtest::OpenPool(&why_);
    if (!pool_) {
      const char* allow = std::getenv("VELTO_ALLOW_NO_DB");
      // As with the file entry fixture, only the value "1" turns a missing database into a skip;
      // otherwise the test fails.
      if (allow && std::string(allow) == "1") GTEST_SKIP() << why_;
      FAIL() << why_;
    }
    // A new id gives each test its own collection names, since Name builds them from it.
    bot_ = ragtest::FreshBotID();
  }
  // Mirrors the naming the searches use: prefix, bot id, suffix. Bot 7 with "Text" gives
  // "kb_7Text", and an empty suffix names the website data collection. The prefix has to match the
  // one in the stand's settings.
  std::string Name(const char* suffix) const { return "kb_" + std::to_string(bot_) + suffix; }

  std::string why_;
  db::Pool* pool_ = nullptr;
  std::int64_t bot_ = 0;
  // Built anew with each test object, so servers and settings are ready before SetUp and requests
  // from one test cannot show up in another.
  ragtest::Stand env_;
};

TEST_F(SearchTest, ProductsRequestAndHits) {
  // The points are added out of score order to check the sorting, and the third lies below the
  // default threshold of 0.3, so two of them remain.
  env_.qdrant.AddCollection(Name("Products"),
                            {fakes::ScoredPoint(1, 0.9, {{"name", "TV"}, {"price", 100}}),
                             fakes::ScoredPoint(2, 0.95, {{"name", "Laptop"}}),
                             fakes::ScoredPoint(3, 0.2, {{"name", "Below threshold"}})});
  logger::LogCapture log;
  auto got = rag::GetQdrantProducts(*pool_, bot_, "screens", 0, 0);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Payload["name"], "Laptop");  // best first
  EXPECT_DOUBLE_EQ((*got)[0].Score, 0.95);
  EXPECT_EQ((*got)[0].DataType, "_product_");
  EXPECT_EQ((*got)[0].DataSearch, "screens");

  auto bodies = env_.qdrant.SearchBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["limit"], 100) << "a limit of 0 becomes 100";
  EXPECT_DOUBLE_EQ(bodies[0]["score_threshold"].get<double>(), 0.3) << "threshold 0 uses the minimum score";
  EXPECT_EQ(bodies[0]["with_payload"], true);
  EXPECT_EQ(bodies[0]["vector"].size(), 4u);
  EXPECT_EQ(env_.qdrant.Requests()[0].path, "/collections/" + Name("Products") + "/points/search");

  const std::string name = Name("Products");
  EXPECT_TRUE(log.Has(Level::debug, "Searching for products in collection " + name + " with query: screens"));
  EXPECT_TRUE(log.Has(Level::debug, "Found 2 products for query: screens"));
  // Scores appear here in their shortest form, 0.9 and not 0.900, and payload keys come in sorted
  // order, name before price.
  EXPECT_TRUE(log.Has(Level::debug,
                      "Products: [{0.95 map[name:Laptop] _product_ screens} {0.9 map[name:TV price:100] _product_ screens}]"))
      << log.Dump();
}

TEST_F(SearchTest, CallerThresholdAndLimitAreSentAsGiven) {
  env_.qdrant.AddCollection(Name(""), {});
  ASSERT_TRUE(rag::GetQdrantWebsiteData(*pool_, bot_, "q", 0.2, 5));
  // Negative values act like 0: the threshold becomes the minimum score and the limit becomes 100.
  ASSERT_TRUE(rag::GetQdrantWebsiteData(*pool_, bot_, "q", -1, -3));
  auto bodies = env_.qdrant.SearchBodies();
  ASSERT_EQ(bodies.size(), 2u);
  // 0.2 is below the configured minimum of 0.3 and still goes out unchanged: the minimum is a
  // default, not a floor.
  EXPECT_DOUBLE_EQ(bodies[0]["score_threshold"].get<double>(), 0.2);
  EXPECT_EQ(bodies[0]["limit"], 5);
  EXPECT_DOUBLE_EQ(bodies[1]["score_threshold"].get<double>(), 0.3);
  EXPECT_EQ(bodies[1]["limit"], 100);
}

TEST_F(SearchTest, ZeroMinimumScoreLeavesThresholdOut) {
  env_.SetQdrant([](rag::QdrantSettings& s) { s.qdrantMinScore = 0; });
  env_.qdrant.AddCollection(Name(""), {fakes::ScoredPoint(1, 0.01, {{"text", "low"}})});
  auto got = rag::GetQdrantWebsiteData(*pool_, bot_, "q", 0, 5);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->size(), 1u);
  EXPECT_FALSE(env_.qdrant.SearchBodies().at(0).contains("score_threshold"));
}

TEST_F(SearchTest, TextsKeepOnlyWantedTypesAfterTheSearch) {
  // The type must be a string that matches exactly, so a missing type, the number 5 and "FAQ" in
  // capitals are all dropped.
  env_.qdrant.AddCollection(Name("Text"),
                            {fakes::ScoredPoint(1, 0.9, {{"type", "faq"}, {"title", "A"}}),
                             fakes::ScoredPoint(2, 0.8, {{"type", "blog"}, {"title", "B"}}),
                             fakes::ScoredPoint(3, 0.7, {{"title", "no type"}}),
                             fakes::ScoredPoint(4, 0.6, {{"type", 5}, {"title", "numeric type"}}),
                             fakes::ScoredPoint(5, 0.5, {{"type", "FAQ"}, {"title", "capitals"}}),
                             fakes::ScoredPoint(6, 0.4, {{"type", "corrections"}, {"title", "C"}})});
  // The server returns its best three, points 1 to 3, and only the first has a wanted type. The
  // corrections point ranks sixth, so it never reaches the filter; a caller can get fewer results
  // than the limit even when more matches exist.
  auto got = rag::GetQdrantTexts(*pool_, bot_, "q", 0, {"faq", "corrections", "text"}, 3);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 1u) << "the limit applies before the filter";
  EXPECT_EQ((*got)[0].Payload["title"], "A");
  EXPECT_EQ((*got)[0].DataType, "_text_");

  // A limit of 10 lets all six points through to the filter, which keeps A and C.
  auto all = rag::GetQdrantTexts(*pool_, bot_, "q", 0, {}, 10);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 2u) << "empty types mean corrections, faq and text";
  EXPECT_EQ((*all)[1].Payload["title"], "C");
}

TEST_F(SearchTest, MissingCollectionKeepsQdrantsTextAndStillCachesTheEmbedding) {
  logger::LogCapture log;
  auto got = rag::GetQdrantFiles(*pool_, bot_, "manual", 0, 10);
  ASSERT_FALSE(got);
  const std::string name = Name("BotFiles");
  // The check stops after the error member because the server's body continues beyond it.
  EXPECT_TRUE(got.error().message.starts_with(
      "API request failed with status 404: {\"status\":{\"error\":\"Not found: Collection `" + name +
      "` doesn't exist!\"}"))
      << got.error().message;
  EXPECT_TRUE(log.Contains(Level::error, "[GetQdrantFiles] Error searching Qdrant: API request failed with status 404"))
      << log.Dump();
  // The logged threshold is the effective one: the caller passed 0 and the line shows 0.300.
  EXPECT_TRUE(log.Has(Level::debug, "[GetQdrantFiles] Searching for files in collection " + name +
                                        " with query: manual, threshold: 0.300, limit: 10"));
  // The second search finds the query's vector in the cache.
  ASSERT_FALSE(rag::GetQdrantFiles(*pool_, bot_, "manual", 0, 10));
  // One input for two searches shows that the embedding was stored even though the first search
  // failed at the Qdrant step.
  EXPECT_EQ(env_.azure.Inputs().size(), 1u);
}

TEST_F(SearchTest, NonOkStatusFails) {
  // HTTP 200 is not enough: the status inside the body must also be "ok", or else an empty result
  // would pass for a search without hits.
  env_.qdrant.PushReply({200, R"({"result":[],"status":"accepted","time":0})"});
  logger::LogCapture log;
  auto got = rag::GetQdrantTexts(*pool_, bot_, "q", 0, {}, 5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "qdrant search failed with status: accepted");
  EXPECT_TRUE(log.Has(Level::error, "Qdrant search returned non-ok status: accepted"));
}

TEST_F(SearchTest, BadlyTypedAnswerIsADecodeError) {
  // The body is valid JSON, so the HTTP layer accepts it; the text score only fails when hits are
  // decoded. One bad hit fails the whole search instead of being skipped.
  env_.qdrant.PushReply({200, R"({"result":[{"id":1,"score":"high","payload":{}}],"status":"ok"})"});
  logger::LogCapture log;
  auto got = rag::GetQdrantWebsiteData(*pool_, bot_, "q", 0, 5);
  ASSERT_FALSE(got);
  EXPECT_TRUE(log.Contains(Level::error, "Error unmarshaling search response: ")) << log.Dump();
}

TEST_F(SearchTest, EmbeddingFailureIsLoggedAndReturnedUnchanged) {
  env_.azure.PushReply({404, R"({"error":{"code":"DeploymentNotFound","message":"gone"}})"});
  logger::LogCapture log;
  auto got = rag::GetQdrantProducts(*pool_, bot_, "tv", 0, 5);
  ASSERT_FALSE(got);
  const std::string want =
      R"(error generating embeddings: API request failed with status 404: {"error":{"code":"DeploymentNotFound","message":"gone"}})";
  EXPECT_EQ(got.error().message, want);
  EXPECT_TRUE(log.Has(Level::error, "Error getting embeddings: " + want));
  // The embedding comes first, so its failure must end the search before Qdrant is contacted.
  EXPECT_EQ(env_.qdrant.Requests().size(), 0u);
}

TEST_F(SearchTest, FileSearchLogsEveryHit) {
  // The hits differ in which payload fields they have, to show what the log prints for gaps: an
  // empty filename, page 0 for a missing or non-numeric page, and "not found" for a missing
  // fileId. A fileId may be a number or a string. Incomplete hits are still returned.
  env_.qdrant.AddCollection(Name("BotFiles"),
                            {fakes::ScoredPoint(1, 0.91234, {{"filename", "a.pdf"}, {"page", 3}, {"fileId", 17}}),
                             fakes::ScoredPoint(2, 0.8, {{"filename", "b.pdf"}, {"fileId", "18"}}),
                             fakes::ScoredPoint(3, 0.7, {{"page", "x"}})});
  logger::LogCapture log;
  // The threshold of 0.5 is under the lowest score, 0.7, so all three hits come back.
  auto got = rag::GetQdrantFiles(*pool_, bot_, "q", 0.5, 10);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->size(), 3u);
  EXPECT_TRUE(log.Has(Level::debug, "[GetQdrantFiles] Raw search response returned 3 results"));
  EXPECT_TRUE(log.Has(Level::debug, "[GetQdrantFiles] Result 1: filename=a.pdf, page=3, fileId=17, score=0.912"))
      << log.Dump();
  EXPECT_TRUE(log.Has(Level::debug, "[GetQdrantFiles] Result 2: filename=b.pdf, page=0, fileId=18, score=0.800"));
  EXPECT_TRUE(log.Has(Level::debug, "[GetQdrantFiles] Result 3: filename=, page=0, fileId=not found, score=0.700"));
  EXPECT_TRUE(log.Has(Level::debug, "[GetQdrantFiles] Found 3 files for query: q"));
}

}  // namespace

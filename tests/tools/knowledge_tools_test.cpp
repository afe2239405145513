#include "tools/knowledge_tools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "rag/rag_test_env.hpp"

namespace {

using logger::Level;
using nlohmann::json;

// Everything but the payload stays fixed by default, so a difference in formatted text between two
// hits can come only from their payloads. The payload is taken by value and moved on, which lets
// callers pass a braced JSON literal.
rag::QdrantResult Hit(json payload, const char* marker = "_product_") {
  return rag::QdrantResult{0.9, std::move(payload), marker, "q"};
}

// ---- layouts

struct ProductCase {
  const char* name;
  json payload;
  std::string want;
};

class ProductLayoutTest : public testing::TestWithParam<ProductCase> {};

TEST_P(ProductLayoutTest, OneProduct) {
  EXPECT_EQ(tools::FormatProducts({Hit(GetParam().payload)}), GetParam().want);
}

// Fields of the wrong type count as absent: the price "199" is a string, so the output says "To Be
// Quoted", and the savings "5" produce no sale line. Zero and negative prices are also shown as
// "To Be Quoted". Break tags become one space, but only in lower case, so <BR> stays as it is.
const ProductCase kProductCases[] = {
    {"NameLinkPriceSavings",
     {{"name", "Smart TV"}, {"link", "https://shop.test/tv"}, {"description", "55 inch"}, {"price", 12999},
      {"price_savings", 1000.5}},
     "--- Product ---\n[Smart TV](https://shop.test/tv)\n55 inch\nPrice: R 12999.00\n"
     "On Sale: Yes | Price Savings: R 1000.50\nProduct Link: https://shop.test/tv\n\n"},
    {"NameWithoutLink", {{"name", "Kettle"}, {"price", 2.5}}, "--- Product ---\nKettle\nPrice: R 2.50\n\n"},
    {"LinkWithoutName", {{"link", "https://shop.test/x"}},
     "--- Product ---\nPrice: To Be Quoted\nProduct Link: https://shop.test/x\n\n"},
    {"ZeroPrice", {{"name", "A"}, {"price", 0}}, "--- Product ---\nA\nPrice: To Be Quoted\n\n"},
    {"NegativePrice", {{"name", "A"}, {"price", -3}}, "--- Product ---\nA\nPrice: To Be Quoted\n\n"},
    {"PriceAsString", {{"name", "A"}, {"price", "199"}, {"price_savings", "5"}},
     "--- Product ---\nA\nPrice: To Be Quoted\n\n"},
    {"NameOfWrongType", {{"name", 7}, {"description", "d"}}, "--- Product ---\nd\nPrice: To Be Quoted\n\n"},
    {"BreakTags", {{"name", "A"}, {"description", "one<br>two<br />three<br/>four<BR>five"}},
     "--- Product ---\nA\none two three four<BR>five\nPrice: To Be Quoted\n\n"},
    {"Empty", json::object(), "--- Product ---\nPrice: To Be Quoted\n\n"},
};

// The case name becomes part of the test name, so GoogleTest needs each one to be unique and made
// of letters, digits or underscores. A space or hyphen in a new case's name would be rejected.
INSTANTIATE_TEST_SUITE_P(Table, ProductLayoutTest, testing::ValuesIn(kProductCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Only the first hit has a description, so the caller can vary the hit count and the text length
// separately. The first hit is added unconditionally, so n must be at least 1 for the size to
// match.
std::vector<rag::QdrantResult> Products(size_t n, const std::string& first_description) {
  std::vector<rag::QdrantResult> hits;
  hits.push_back(Hit({{"name", "P0"}, {"description", first_description}}));
  for (size_t i = 1; i < n; ++i) hits.push_back(Hit({{"name", "P" + std::to_string(i)}}));
  return hits;
}

// Two limits are tested on both sides. With 10 hits a 251-byte description stays whole; with 11 it
// is cut to 250 bytes plus "...". At exactly 250 bytes nothing is cut and no dots are added.
TEST(ProductCutTest, DescriptionsAreCutOnlyWhenMoreThanTenHits) {
  const std::string d251(251, 'd'), d250(250, 'd');
  // Keeps only what precedes the first product's price line, so the other hits don't have to be
  // spelled out. The description passed in must not itself contain "Price:".
  auto first_block = [](const std::string& text) { return text.substr(0, text.find("Price:")); };
  EXPECT_EQ(first_block(tools::FormatProducts(Products(10, d251))), "--- Product ---\nP0\n" + d251 + "\n");
  EXPECT_EQ(first_block(tools::FormatProducts(Products(11, d251))), "--- Product ---\nP0\n" + d250 + "...\n");
  EXPECT_EQ(first_block(tools::FormatProducts(Products(11, d250))), "--- Product ---\nP0\n" + d250 + "\n");
  // The cut never splits a character: "é" would straddle byte 250.
  const std::string accented = std::string(249, 'd') + "\xC3\xA9" + "tail";
  // The accented letter takes two bytes, the 250th and 251st. A plain cut at 250 would leave half
  // of it and invalid UTF-8, so the cut backs up to 249 bytes.
  EXPECT_EQ(first_block(tools::FormatProducts(Products(11, accented))),
            "--- Product ---\nP0\n" + std::string(249, 'd') + "...\n");
}

// An entry whose text is not a string still gets its header and an empty text line, which is why
// the expected output ends in three newlines.
TEST(WebsiteLayoutTest, TextBlocks) {
  EXPECT_EQ(tools::FormatWebsiteData({Hit({{"text", "About us."}}), Hit({{"text", 3}})}),
            "--- Website Data ---\nAbout us.\n\n--- Website Data ---\n\n\n");
}

// Here a missing title or content removes its whole line, unlike the website layout. An empty
// payload leaves just the header and the closing blank line.
TEST(TextLayoutTest, TitleAndContent) {
  EXPECT_EQ(tools::FormatTexts({Hit({{"title", "Hours"}, {"content", "9 to 5"}}), Hit({{"content", "Only content"}}),
                                Hit(json::object())}),
            "--- Text ---\n**Hours**\n9 to 5\n\n--- Text ---\nOnly content\n\n--- Text ---\n\n");
}

// The error code is the same in all three cases, so the message text alone decides. A 500 must not
// match, or a server failure would be reported as an ordinary empty result.
TEST(MissingCollectionTest, RecognisesBothWordings) {
  EXPECT_TRUE(tools::IsMissingCollection({common::Code::internal, "API request failed with status 404: {}"}));
  EXPECT_TRUE(tools::IsMissingCollection({common::Code::internal, "Not found: Collection `x` doesn't exist!"}));
  EXPECT_FALSE(tools::IsMissingCollection({common::Code::internal, "API request failed with status 500: {}"}));
}

TEST(DescriptionsTest, NamesAndTexts) {
  EXPECT_EQ(tools::QdrantProductsTool().Name(), "qdrant_products");
  EXPECT_EQ(tools::QdrantWebsiteTool().Name(), "qdrant_website");
  EXPECT_EQ(tools::QdrantTextTool().Name(), "qdrant_text");
  EXPECT_EQ(tools::QdrantFilesTool().Name(), "qdrant_files");
  EXPECT_EQ(tools::QdrantFilesTool().EngagementMessage("ignored"),
            "Let me check for relevant documents and files in my knowledge base...");
  EXPECT_EQ(tools::QdrantTextTool().Description(),
            "Search for custom texts, FAQs, and corrections in the knowledge base. Always run for corrections.");
}

// ---- runs against the stand-ins and the database

class KnowledgeToolRunTest : public testing::Test {
 protected:
  // Without a database the test fails, unless VELTO_ALLOW_NO_DB is exactly "1", in which case it
  // is skipped. Either way SetUp returns early and GoogleTest doesn't run the test body, so bodies
  // may dereference pool_ unchecked.
  void SetUp() override {
    pool_ = ragtest::OpenPool(&why_);
    if (!pool_) {
      const char* allow = std::getenv("VELTO_ALLOW_NO_DB");
      if (allow && std::string(allow) == "1") GTEST_SKIP() << why_;
      FAIL() << why_;
    }
    bot_.ID = ragtest::FreshBotID();
  }
  // For bot 42 the suffix "Products" gives "kb_42Products". The empty suffix gives plain "kb_42",
  // the collection the website tool searches.
  std::string Name(const char* suffix) const { return "kb_" + std::to_string(bot_.ID) + suffix; }

  // Filled by OpenPool with the reason there is no pool, and shown in the skip or failure message.
  std::string why_;
  db::Pool* pool_ = nullptr;
  db::Bot bot_;
  // GoogleTest builds a new fixture object for each test, so this member is constructed anew too.
  // Tests that read the first recorded search or count the requests depend on that.
  ragtest::Stand env_;
};

// The points are added with the lower score first, yet the Toaster at 0.9 is expected before the
// Kettle at 0.8: output follows score, not insertion order.
TEST_F(KnowledgeToolRunTest, ProductsRunBuildsTextAndLogs) {
  env_.qdrant.AddCollection(Name("Products"),
                            {fakes::ScoredPoint(1, 0.8, {{"name", "Kettle"}, {"price", 350}}),
                             fakes::ScoredPoint(2, 0.9, {{"name", "Toaster"}, {"link", "https://s.test/t"}})});
  // Must exist before Run, since it is what the log checks below read from.
  logger::LogCapture log;
  auto r = tools::QdrantProductsTool().Run("kitchen", {bot_, *pool_});
  EXPECT_FALSE(r.error);
  const std::string want =
      "--- Product ---\n[Toaster](https://s.test/t)\nPrice: To Be Quoted\nProduct Link: https://s.test/t\n\n"
      "--- Product ---\nKettle\nPrice: R 350.00\n\n";
  EXPECT_EQ(r.text, want);
  const std::string id = std::to_string(bot_.ID);
  EXPECT_TRUE(log.Has(Level::debug, "[ToolRun] qdrant_products: Retrieved 2 products for botID=" + id)) << log.Dump();
  EXPECT_TRUE(log.Has(Level::debug, "[ToolRun] qdrant_products: Returning 2 products"));
  EXPECT_TRUE(log.Has(Level::debug, "[ToolRun] qdrant_products: Returning " + want));
  auto body = env_.qdrant.SearchBodies().at(0);
  EXPECT_EQ(body["limit"], 100);
  EXPECT_DOUBLE_EQ(body["score_threshold"].get<double>(), 0.3);
}

// The blog entry scores higher than the correction but is left out, and the log counts 1 text
// entry, so it is dropped before the count is taken.
TEST_F(KnowledgeToolRunTest, WebsiteAndTextRuns) {
  env_.qdrant.AddCollection(Name(""), {fakes::ScoredPoint(1, 0.9, {{"text", "We open at 9."}})});
  env_.qdrant.AddCollection(Name("Text"),
                            {fakes::ScoredPoint(1, 0.9, {{"type", "blog"}, {"title", "Skip"}}),
                             fakes::ScoredPoint(2, 0.8, {{"type", "corrections"}, {"content", "Closed Sundays."}})});
  logger::LogCapture log;
  auto web = tools::QdrantWebsiteTool().Run("hours", {bot_, *pool_});
  EXPECT_FALSE(web.error);
  EXPECT_EQ(web.text, "--- Website Data ---\nWe open at 9.\n\n");
  auto text = tools::QdrantTextTool().Run("hours", {bot_, *pool_});
  EXPECT_FALSE(text.error);
  EXPECT_EQ(text.text, "--- Text ---\nClosed Sundays.\n\n");
  const std::string id = std::to_string(bot_.ID);
  EXPECT_TRUE(log.Has(Level::debug, "[ToolRun] qdrant_website: Retrieved 1 website entries for botID=" + id));
  EXPECT_TRUE(log.Has(Level::debug, "[ToolRun] qdrant_text: Retrieved 1 text entries for botID=" + id));
  // Both tools get the same query, "hours", on purpose: two searches are recorded but only one
  // embedding request. Different queries would break the last check. The size is asserted first
  // because the lines after it index into the list.
  auto bodies = env_.qdrant.SearchBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["limit"], 5);
  EXPECT_EQ(bodies[1]["limit"], 5);
  EXPECT_EQ(env_.azure.Inputs().size(), 1u) << "the second tool finds the query's vector in the cache";
}

struct FrameCase {
  const char* name;
  int status;  // 0: no scripted answer (the collection is missing)
  std::string body;
  bool empty_collection;
  bool want_error;
};

// Takes WithParamInterface rather than TestWithParam because the fixture already derives from
// testing::Test, and a second copy of that base would be ambiguous.
class ToolFrameTest : public KnowledgeToolRunTest, public testing::WithParamInterface<FrameCase> {};

TEST_P(ToolFrameTest, EveryToolAppliesTheCommonFrame) {
  // Holds the tool by reference, so the tool objects must be declared before the table and outlive
  // it.
  struct Expect {
    const tools::Tool& tool;
    const char* suffix;
    const char* nothing;
    const char* failure;
  };
  const tools::QdrantProductsTool products;
  const tools::QdrantWebsiteTool website;
  const tools::QdrantTextTool texts;
  const tools::QdrantFilesTool files;
  const Expect cases[] = {
      {products, "Products", "No matching products found.", "Sorry, I couldn't retrieve product information right now."},
      {website, "", "No relevant website data found.", "Sorry, I couldn't retrieve website data right now."},
      {texts, "Text", "No relevant FAQs or knowledge base entries found.",
       "Sorry, I couldn't retrieve knowledge base information right now."},
      {files, "BotFiles", "No relevant file-based knowledge found.",
       "Sorry, I couldn't retrieve file-based knowledge right now."},
  };
  const auto& c = GetParam();
  for (const auto& e : cases) {
    SCOPED_TRACE(e.tool.Name());
    if (c.empty_collection) env_.qdrant.AddCollection(Name(e.suffix), {});
    // One reply is queued for each tool right before its run, so every tool meets the same
    // scripted answer.
    if (c.status) env_.qdrant.PushReply({c.status, c.body});
    auto r = e.tool.Run("anything", {bot_, *pool_});
    EXPECT_EQ(r.text, c.want_error ? e.failure : e.nothing);
    EXPECT_EQ(r.error.has_value(), c.want_error);
    if (r.error) {
      EXPECT_TRUE(r.error->message.starts_with("API request failed with status 500")) << r.error->message;
    }
  }
}

// A missing collection, an empty one and a bare 404 all give the "nothing found" text without an
// error. Only the 500 sets the error and the apology text.
const FrameCase kFrameCases[] = {
    {"MissingCollection", 0, "", false, false},
    {"EmptyResult", 0, "", true, false},
    {"Status404WithoutBody", 404, "", false, false},
    {"ServerError", 500, R"({"status":{"error":"Service internal error: disk"},"time":0.1})", false, true},
};

INSTANTIATE_TEST_SUITE_P(Table, ToolFrameTest, testing::ValuesIn(kFrameCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Page 4.7 is truncated to 4, which makes it the neighbour of page 3, so each of the two shows the
// other as next or previous. B5 has no neighbour and stands alone. The page "6" is a string, so
// c.pdf is dropped: 4 entries retrieved, but 2 unique files.
TEST_F(KnowledgeToolRunTest, FilesRunAddsNeighbourPagesFromTheSameSearch) {
  env_.qdrant.AddCollection(
      Name("BotFiles"),
      {fakes::ScoredPoint(1, 0.9, {{"filename", "a.pdf"}, {"page", 3}, {"text", "A3"}}),
       fakes::ScoredPoint(2, 0.8, {{"filename", "a.pdf"}, {"page", 4.7}, {"text", "A4"}}),
       fakes::ScoredPoint(3, 0.7, {{"filename", "b.pdf"}, {"page", 5}, {"text", "B5"}}),
       fakes::ScoredPoint(4, 0.6, {{"filename", "c.pdf"}, {"page", "6"}, {"text", "no numeric page"}})});
  logger::LogCapture log;
  auto r = tools::QdrantFilesTool().Run("check-in", {bot_, *pool_});
  EXPECT_FALSE(r.error);
  const std::string want =
      "--- File ---\nA3\n\n[Next Page]\nA4\n\n\n"
      "--- File ---\nA4\n\n[Previous Page]\nA3\n\n\n"
      "--- File ---\nB5\n\n\n";
  EXPECT_EQ(r.text, want);
  const std::string id = std::to_string(bot_.ID);
  // The plain literals are wrapped in std::string because a braced list in a range-for needs all
  // its elements to have one type.
  for (const std::string& line : {
           "[QdrantFilesTool] Starting file search with query: check-in for botID: " + id,
           "[QdrantFilesTool] Retrieved 4 file entries for botID=" + id,
           std::string("[QdrantFilesTool] Processing 4 files for query: check-in"),
           std::string("[QdrantFilesTool] Grouped files into 2 unique files"),
           std::string("[QdrantFilesTool] Formatting main page for file: a.pdf, page: 3"),
           std::string("[QdrantFilesTool] Adding next page for file: a.pdf, page: 4"),
           std::string("[QdrantFilesTool] Adding previous page for file: a.pdf, page: 3"),
           "[QdrantFilesTool] Generated result with " + std::to_string(want.size()) + " characters",
       }) {
    EXPECT_TRUE(log.Has(Level::debug, line)) << line << "\n" << log.Dump();
  }
  EXPECT_EQ(env_.qdrant.SearchBodies().at(0)["limit"], 10);
}

// The search does find an entry here, so the result is an empty string rather than the "nothing
// found" sentence, and no error is set.
TEST_F(KnowledgeToolRunTest, FilesWithoutNumericPagesGiveEmptyText) {
  env_.qdrant.AddCollection(Name("BotFiles"), {fakes::ScoredPoint(1, 0.9, {{"filename", "a.pdf"}, {"text", "x"}})});
  auto r = tools::QdrantFilesTool().Run("q", {bot_, *pool_});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.text, "");
}

// The order matters: the first run needs the collection to be absent, so it is added only before
// the third. The scripted 503 in between is served even though the collection is still missing.
TEST_F(KnowledgeToolRunTest, FilesRunLogsMissingCollectionAndFailures) {
  logger::LogCapture log;
  auto missing = tools::QdrantFilesTool().Run("q", {bot_, *pool_});
  EXPECT_EQ(missing.text, "No relevant file-based knowledge found.");
  EXPECT_TRUE(log.Has(Level::debug, "[QdrantFilesTool] No file collection found for botID=" + std::to_string(bot_.ID)));

  env_.qdrant.PushReply({503, "busy", "text/plain"});
  auto failed = tools::QdrantFilesTool().Run("q", {bot_, *pool_});
  EXPECT_EQ(failed.text, "Sorry, I couldn't retrieve file-based knowledge right now.");
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(log.Has(Level::error, "[QdrantFilesTool] Error retrieving files: API request failed with status 503: busy"))
      << log.Dump();

  env_.qdrant.AddCollection(Name("BotFiles"), {});
  tools::QdrantFilesTool().Run("nothing here", {bot_, *pool_});
  EXPECT_TRUE(log.Has(Level::debug, "[QdrantFilesTool] No files found for query: nothing here"));
}

// The collection exists, so a missing one can't explain the outcome. The delay is three times the
// short limit, so the request fails before any status arrives, and the message starts with "error
// sending request" instead of "API request failed".
TEST_F(KnowledgeToolRunTest, SlowQdrantIsAFailureNotAMissingCollection) {
  env_.qdrant.AddCollection(Name("Text"), {});
  env_.qdrant.SetDelay(ragtest::kShortLimit * 3);
  auto r = tools::QdrantTextTool().Run("q", {bot_, *pool_});
  EXPECT_EQ(r.text, "Sorry, I couldn't retrieve knowledge base information right now.");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->message.starts_with("error sending request: ")) << r.error->message;
}

}  // namespace

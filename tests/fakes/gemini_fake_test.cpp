// The Gemini stand-in must speak the real API's bytes, since every later
// test and the browser test trust it.
#include "fakes/gemini_fake.hpp"

#include <gtest/gtest.h>

#include "geminiutil/stream.hpp"
#include "http/client.hpp"

namespace fakes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The reply function in the script-order test takes the first text of each request with at(0), so
// this body must keep at least one text part. Its "hi" is also compared there.
constexpr const char* kBody = R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})";

// Every test gets its own fake, so the reply queue and the request list start empty and no test
// sees another's leftovers.
class GeminiFakeTest : public testing::Test {
 protected:
  // The text in method_query goes straight after the colon of the URL, so it can carry a query
  // string as well. An empty key leaves the header out instead of sending an empty one. When the
  // request itself fails, the test is marked failed and an empty response comes back, so callers
  // can go on without checking.
  http::ClientResponse Post(const std::string& method_query, const std::string& key = "test-key",
                            const std::string& body = kBody) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = gemini_.BaseURL() + "/v1beta/models/gemini-3-flash-preview:" + method_query;
    req.body = body;
    req.timeout = 5s;
    req.headers.push_back({"Content-Type", "application/json"});
    if (!key.empty()) req.headers.push_back({"x-goog-api-key", key});
    auto res = http::Do(req);
    EXPECT_TRUE(res) << res.error().message;
    return res ? *res : http::ClientResponse{};
  }
  GeminiFake gemini_;
};

TEST_F(GeminiFakeTest, SSEFramingIsGooglesBytes) {
  gemini_.Push(GeminiReply::Texts({"Hel", "lo"}));
  auto res = Post("streamGenerateContent?alt=sse");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("content-type"), "text/event-stream");
  // Compared as raw bytes because a JSON parser would accept any spacing. Here a space must follow
  // each colon and none may follow a comma.
  EXPECT_TRUE(res.body.starts_with(
      R"(data: {"candidates": [{"content": {"parts": [{"text": "Hel"}],"role": "model"},"index": 0}],)"))
      << res.body;
  EXPECT_TRUE(res.body.ends_with("}\r\n\r\n"));
  geminiutil::SSEReader r;
  auto events = r.Feed(res.body);
  // Must abort on a wrong count, since events[1] is read next.
  ASSERT_EQ(events.size(), 2u);
  json last = json::parse(events[1].payload);
  EXPECT_EQ(last["candidates"][0]["finishReason"], "STOP");
  EXPECT_EQ(last["modelVersion"], "gemini-3-flash-preview");
  EXPECT_TRUE(last.contains("usageMetadata"));
}

TEST_F(GeminiFakeTest, WithoutAltIsTheStreamedArray) {
  gemini_.Push(GeminiReply::Texts({"a", "b"}));
  auto res = Post("streamGenerateContent");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.starts_with("[{\n  \"candidates\""));
  // Separator between two array elements: the newline that ends the pretty-printed object, a
  // comma, then CRLF before the next one.
  EXPECT_NE(res.body.find("}\n,\r\n{"), std::string::npos);
  EXPECT_TRUE(res.body.ends_with("}\n]"));
  EXPECT_TRUE(json::parse(res.body).is_array());
}

TEST_F(GeminiFakeTest, UnaryMergesTheScriptedChunks) {
  // Neither chunk calls Finish, yet STOP is expected below. The total of 4 is 3 prompt tokens plus
  // 1 candidate token, and the two chunks must end up as two parts of one candidate.
  gemini_.Push(GeminiReply::Of({GeminiChunk().Thought("t", "c2ln"), GeminiChunk().Text("x").Usage(3, 1)}));
  auto res = Post("generateContent");
  json j = json::parse(res.body);
  ASSERT_EQ(j["candidates"][0]["content"]["parts"].size(), 2u);
  EXPECT_EQ(j["candidates"][0]["content"]["parts"][0]["thoughtSignature"], "c2ln");
  EXPECT_EQ(j["candidates"][0]["finishReason"], "STOP");
  EXPECT_EQ(j["usageMetadata"]["totalTokenCount"], 4);
}

// One way of passing the key. The query is appended to the method name, and status_word is
// compared for non-200 answers, so the 200 rows leave it empty.
struct KeyCase {
  const char* name;
  std::string key_header;
  std::string query;
  int status;
  std::string status_word;
};

class GeminiFakeKeys : public GeminiFakeTest, public testing::WithParamInterface<KeyCase> {};

TEST_P(GeminiFakeKeys, CheckedLikeTheAPI) {
  const auto& c = GetParam();
  auto res = Post("generateContent" + c.query, c.key_header);
  EXPECT_EQ(res.status, c.status);
  if (c.status != 200) {
    EXPECT_EQ(json::parse(res.body)["error"]["status"], c.status_word);
  }
  ASSERT_EQ(gemini_.RequestCount(), 1u);  // recorded either way
}

// The first field becomes the test name suffix, so it must be unique and made of letters, digits
// or underscores.
const KeyCase kKeyCases[] = {
    {"Header", "test-key", "", 200, ""},
    {"QueryParameter", "", "?key=test-key", 200, ""},
    {"Missing", "", "", 403, "PERMISSION_DENIED"},
    {"Wrong", "nope", "", 400, "INVALID_ARGUMENT"},
};

INSTANTIATE_TEST_SUITE_P(Keys, GeminiFakeKeys, testing::ValuesIn(kKeyCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(GeminiFakeTest, BadBodyAndUnknownPath) {
  EXPECT_EQ(Post("generateContent", "test-key", "{oops").status, 400);
  http::ClientRequest req;
  req.method = "POST";
  // No key is sent here, yet 404 is expected and not 403: the path has to be judged before the
  // key.
  req.url = gemini_.BaseURL() + "/v1/models/x:countTokens";
  req.body = kBody;
  auto res = http::Do(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(GeminiFakeTest, ErrorInsideArrayFramingIsWrapped) {
  gemini_.Push(GeminiReply::Error(503));
  auto res = Post("streamGenerateContent");
  EXPECT_EQ(res.status, 503);
  // Without alt=sse the error object arrives as the first element of an array, hence the [0].
  EXPECT_EQ(json::parse(res.body)[0]["error"]["status"], "UNAVAILABLE");
}

TEST_F(GeminiFakeTest, ScriptOrderFunctionThenQueueThenDefault) {
  gemini_.SetDefaultReply(GeminiReply::Texts({"default"}));
  gemini_.Push(GeminiReply::Texts({"queued"}));
  // The "special" request must leave the queue untouched: the queued reply is still there for the
  // second request, and the third finds the queue empty and gets the default.
  gemini_.SetReplyFunction([](const GeminiRequest& r) -> std::optional<GeminiReply> {
    if (r.Texts().at(0) == "special") return GeminiReply::Texts({"from function"});
    return std::nullopt;
  });
  auto text = [](const http::ClientResponse& res) {
    return json::parse(res.body)["candidates"][0]["content"]["parts"][0]["text"].get<std::string>();
  };
  EXPECT_EQ(text(Post("generateContent", "test-key", R"({"contents":[{"parts":[{"text":"special"}]}]})")),
            "from function");
  EXPECT_EQ(text(Post("generateContent")), "queued");
  EXPECT_EQ(text(Post("generateContent")), "default");
  auto reqs = gemini_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "generateContent");
  EXPECT_EQ(reqs[0].model, "gemini-3-flash-preview");
  EXPECT_EQ(reqs[1].body["contents"][0]["parts"][0]["text"], "hi");
}

TEST(CannedMarkdownReply, PiecesJoinToTheTextWithoutCuttingCharacters) {
  // One piece covers the uncut text, while 200 pieces of a text of about 1.5 kB are only some 7
  // bytes each, which makes a cut inside a multi-byte character likely if boundaries are ignored.
  for (int n : {1, 7, 200}) {
    GeminiReply r = CannedMarkdownReply(n, 0ms);
    ASSERT_EQ(r.chunks.size(), static_cast<std::size_t>(n));
    std::string joined;
    for (const auto& c : r.chunks) {
      std::string piece = c.Parts().at(0)["text"];
      // dump() throws on invalid UTF-8, so a piece that starts or ends in the middle of a
      // character fails here. The joined text alone would not show it.
      EXPECT_NO_THROW(json(piece).dump()) << "piece is not valid UTF-8";
      joined += piece;
    }
    EXPECT_EQ(joined, CannedMarkdownText());
  }
}

}  // namespace
}  // namespace fakes

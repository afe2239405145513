// The direct streaming request: its body, its lenient decoding of response
// objects, and one exchange against the stand-in.
#include "geminiutil/gemini_client.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "fakes/gemini_fake.hpp"

namespace geminiutil {
namespace {

using namespace std::chrono_literals;

// Follows the direct request through its steps: build the body and the URL, send them with
// StreamDirect, and decode each response object as it arrives. The decoder is tested alone on a
// table of raw texts, then as part of exchanges with a local fake server. Those exchanges separate
// two outcomes: once a status has arrived the result is a DirectAnswer, even for an error status
// or a body cut short, while an unreachable server gives an error.
TEST(DirectRequestBodyTest, FixedMemberOrderTextPartsAndWholeNumbers) {
  GenerateContentConfig cfg;
  cfg.Temperature = 1;
  cfg.TopP = 0.95;
  cfg.TopK = 40;
  cfg.MaxOutputTokens = 1400;
  // The byte 0xFF can never occur in valid UTF-8. It must become U+FFFD, the bytes EF BF BD,
  // because a JSON text has to be valid UTF-8.
  auto body = DirectRequestBody({UserText("S"), NewContent("model", {TextPart("\xff ok")})}, cfg);
  ASSERT_TRUE(body) << body.error().message;
  // Compared as text, not as parsed JSON, so member order counts and whole numbers must print as 1
  // and 40, not 1.0 and 40.0.
  EXPECT_EQ(*body,
            R"({"contents":[{"role":"user","parts":[{"text":"S"}]},{"role":"model","parts":[{"text":")"
            "\xEF\xBF\xBD"  // the replacement character
            R"( ok"}]}],)"
            R"("generationConfig":{"temperature":1,"topP":0.95,"topK":40,"maxOutputTokens":1400}})");
}

TEST(DirectStreamURLTest, RefusesControlCharactersAndOtherSchemes) {
  EXPECT_EQ(DirectStreamURL("http://h:1", "m-1").value_or(""), "http://h:1/v1beta/models/m-1:streamGenerateContent");
  // A line break in the model name must be refused, not passed on into the request's URL.
  EXPECT_FALSE(DirectStreamURL("http://h:1", "m\n1"));
  EXPECT_FALSE(DirectStreamURL("ftp://h", "m"));
}

struct ChunkCase {
  const char* name;
  const char* raw;
  // When false, decoding must fail as a whole and texts is not looked at.
  bool ok;
  std::vector<std::string> texts;  // the first candidate's part texts ("!" prefix: thought)
};
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class DirectChunk : public testing::TestWithParam<ChunkCase> {};

TEST_P(DirectChunk, DecodesOnlyTextAndThought) {
  const auto& c = GetParam();
  auto r = DecodeDirectChunk(c.raw);
  ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
  // A failed result has no value to read, so its code is checked and the test ends here.
  if (!r) {
    EXPECT_EQ(r.error().code, common::Code::invalid_argument);
    return;
  }
  std::vector<std::string> texts;
  // Null when there is no candidate, which leaves the list empty as the NoCandidates case expects.
  if (const Content* ct = r->FirstContent()) {
    for (const auto& p : ct->Parts) texts.push_back((p.Thought ? "!" : "") + p.TextOrEmpty());
  }
  EXPECT_EQ(texts, c.texts);
}

// Leniency covers only members that are not used: a numeric role or a list as usageMetadata
// passes, but a text that is no string or a thought that is no boolean fails the whole object. A
// null part, or a null text, still counts as a part with empty text, hence the two empty strings
// in NullsAreAbsent.
const ChunkCase kChunkCases[] = {
    {"TextAndThought", R"({"candidates":[{"content":{"parts":[{"text":"why","thought":true},{"text":"Hi"}]}}]})", true,
     {"!why", "Hi"}},
    {"UnknownMembersIgnored",
     R"({"candidates":[{"content":{"role":7,"parts":[{"text":"a","thoughtSignature":5,"x":{}}]},"index":"z"}],"usageMetadata":[]})",
     true, {"a"}},
    {"NoCandidates", R"({"usageMetadata":{}})", true, {}},
    {"NullsAreAbsent", R"({"candidates":[{"content":{"parts":[null,{"text":null}]}}]})", true, {"", ""}},
    {"TextNotAString", R"({"candidates":[{"content":{"parts":[{"text":1}]}}]})", false, {}},
    {"ThoughtNotAFlag", R"({"candidates":[{"content":{"parts":[{"thought":"yes"}]}}]})", false, {}},
    {"CandidatesNotAList", R"({"candidates":{}})", false, {}},
    {"NotAnObject", R"([1])", false, {}},
    {"NotJSON", R"({"candidates":)", false, {}},
};

INSTANTIATE_TEST_SUITE_P(Objects, DirectChunk, testing::ValuesIn(kChunkCases),
                         [](const auto& i) { return std::string(i.param.name); });

class StreamDirectTest : public testing::Test {
 protected:
  common::Result<DirectAnswer> Run(std::vector<std::string>& raws, std::string base = "") {
    auto url = DirectStreamURL(base.empty() ? gemini_.BaseURL() : base, "gemini-3-flash-preview");
    EXPECT_TRUE(url);
    auto body = DirectRequestBody({UserText("Hello")}, {});
    EXPECT_TRUE(body);
    return StreamDirect(url.value_or(""), "test-key", body.value_or(""), {5s, 5s},
                        [&](const std::string& raw, const common::Result<GenerateContentResponse>& r) {
                          raws.push_back(r ? r->Text() : "<undecodable>");
                          (void)raw;
                        });
  }
  fakes::GeminiFake gemini_;
};

TEST_F(StreamDirectTest, HandsOverEachObjectAndSendsTheKeyInAHeader) {
  gemini_.Push(fakes::GeminiReply::Texts({"Hel", "lo"}));
  std::vector<std::string> texts;
  auto res = Run(texts);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->readError);
  EXPECT_EQ(texts, (std::vector<std::string>{"Hel", "lo"}));
  auto reqs = gemini_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Unlike the client's stream call, this request does not ask for alt=sse.
  EXPECT_EQ(reqs[0].alt, "");
  EXPECT_EQ(reqs[0].api_key, "test-key");
  EXPECT_EQ(reqs[0].key_param, "");
}

TEST_F(StreamDirectTest, ErrorStatusKeepsItsBodyUnread) {
  gemini_.Push(fakes::GeminiReply::Error(503));
  std::vector<std::string> texts;
  auto res = Run(texts);
  // A 503 is still a successful exchange at this level: the caller has to look at status. The body
  // goes to errorBody and no object is handed over.
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 503);
  EXPECT_TRUE(texts.empty());
  EXPECT_NE(res->errorBody.find("UNAVAILABLE"), std::string::npos) << res->errorBody;
}

TEST_F(StreamDirectTest, CutOffBodyIsAReadErrorAfterTheObjects) {
  gemini_.Push(fakes::GeminiReply::Texts({"Hel", "lo"}).ThenReset());
  std::vector<std::string> texts;
  auto res = Run(texts);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(texts, (std::vector<std::string>{"Hel", "lo"}));
  // The loss of the connection is reported beside the status, so the objects already delivered
  // remain usable.
  EXPECT_TRUE(res->readError);
}

// How a 200 body may end: whole, or broken in one of the ways a stream breaks.
struct BodyEndCase {
  const char* name;
  fakes::GeminiReply reply;
  std::vector<std::string> objects;  // what was handed over, in order
  bool broken;                       // readError set
  long streamErrorStatus;
};
void PrintTo(const BodyEndCase& c, std::ostream* os) { *os << c.name; }

class DirectBodyEnd : public StreamDirectTest, public testing::WithParamInterface<BodyEndCase> {};

TEST_P(DirectBodyEnd, BrokenBodiesAreToldApart) {
  gemini_.Push(GetParam().reply);
  std::vector<std::string> texts;
  auto res = Run(texts);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(texts, GetParam().objects);
  EXPECT_EQ(res->readError.has_value(), GetParam().broken) << res->readError.value_or("");
  EXPECT_EQ(res->streamErrorStatus, GetParam().streamErrorStatus);
  if (res->readError) {
    EXPECT_EQ(res->readError->find("test-key"), std::string::npos);
  }
}

const BodyEndCase kBodyEnds[] = {
    {"Whole", fakes::GeminiReply::Texts({"Hel", "lo"}), {"Hel", "lo"}, false, 0},
    // A garbled element is handed over undecodable; the reading goes on.
    {"GarbledElementInBetween",
     fakes::GeminiReply::Of({fakes::GeminiChunk().Text("Hel"),
                             fakes::GeminiChunk().Malformed(R"({"candidates": {"content": 7}})"),
                             fakes::GeminiChunk().Text("lo").Finish()}),
     {"Hel", "<undecodable>", "lo"},
     false,
     0},
    {"ClosedBeforeTheArrayEnds", fakes::GeminiReply::Texts({"Hel", "lo"}).ThenClose(), {"Hel", "lo"}, true, 0},
    {"ResetMidway", fakes::GeminiReply::Texts({"Hel"}).ThenReset(), {"Hel"}, true, 0},
    // The API's error object in place of the next response ends the answer.
    {"ErrorObjectInTheStream", fakes::GeminiReply::Texts({"Hel"}).ThenError(503), {"Hel"}, true, 503},
};
INSTANTIATE_TEST_SUITE_P(Bodies, DirectBodyEnd, testing::ValuesIn(kBodyEnds),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(StreamDirectTest, StallEndsTheBodyButAMovingOneRunsToTheBound) {
  auto url = DirectStreamURL(gemini_.BaseURL(), "gemini-3-flash-preview");
  auto body = DirectRequestBody({UserText("Hello")}, {});
  ASSERT_TRUE(url && body);
  auto run = [&](DirectLimits limits, std::vector<std::string>& texts) {
    return StreamDirect(*url, "test-key", *body, limits,
                        [&](const std::string&, const common::Result<GenerateContentResponse>& r) {
                          if (r) texts.push_back(r->Text());
                        });
  };
  // Pieces 150 ms apart outlast a 300 ms stall guard many times over.
  gemini_.Push(fakes::GeminiReply::Texts({"a", "b", "c", "d", "e", "f"}).Delay(150ms));
  std::vector<std::string> moving;
  auto whole = run({300ms, 10s}, moving);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->readError) << *whole->readError;
  EXPECT_EQ(moving.size(), 6u);

  gemini_.Push(fakes::GeminiReply::Texts({"a"}).ThenStall());
  std::vector<std::string> stalled;
  auto cut = run({300ms, 10s}, stalled);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->readError);
  EXPECT_EQ(stalled, std::vector<std::string>{"a"});
}

TEST_F(StreamDirectTest, KeepReadingFalseEndsTheReadingWithoutAReadError) {
  gemini_.Push(fakes::GeminiReply::Texts({"One ", "two ", "three."}).Delay(30ms));
  std::vector<std::string> texts;
  auto url = DirectStreamURL(gemini_.BaseURL(), "gemini-3-flash-preview");
  auto body = DirectRequestBody({UserText("Hello")}, {});
  ASSERT_TRUE(url && body);
  auto res = StreamDirect(
      *url, "test-key", *body, {5s, 5s},
      [&](const std::string&, const common::Result<GenerateContentResponse>& r) {
        if (r) texts.push_back(r->Text());
      },
      [&] { return texts.empty(); });
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(texts, std::vector<std::string>{"One "});
  EXPECT_FALSE(res->readError) << *res->readError;
}

TEST_F(StreamDirectTest, NoAnswerIsAnError) {
  std::vector<std::string> texts;
  auto res = Run(texts, "http://127.0.0.1:1");
  // Without any answer there is no status to report, so the call itself fails instead of filling
  // in readError.
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, common::Code::unavailable);
}

}  // namespace
}  // namespace geminiutil

// The Gemini client against the stand-in: what it sends, what it hands back,
// its error texts, the stall guard and the shared client.
#include "geminiutil/gemini_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ostream>
#include <set>
#include <thread>

#include "fakes/gemini_fake.hpp"
#include "support/scoped_settings.hpp"

namespace geminiutil {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the client over HTTP against a local fake server and checks both the returned result and
// the requests that the server recorded. The tests that need a set reply queue it first and then
// make one call, unary or streaming; a streaming callback gets each chunk and returns whether to
// go on. Failures come back as a common::Error, and its message, code and HTTP status decide the
// retry rule tested in the middle part. The last part covers settings read from the environment
// and the process-wide client, which must be reset around each test because it keeps its first
// outcome.
constexpr const char* kModel = "gemini-3-flash-preview";

// The test framework builds a new fixture object for each test, so queued replies and recorded
// requests do not carry over from one test to the next.
class ClientTest : public testing::Test {
 protected:
  // Builds a new client on each call, so a test can vary the stall limit or the key without
  // touching shared state. The default of 5 s lets an ordinary exchange finish, while the stall
  // tests pass 300 ms to end quickly.
  Client MakeClient(std::chrono::milliseconds stall = 5s, std::string key = "test-key") {
    return Client(ClientOptions{std::move(key), gemini_.BaseURL(), stall});
  }
  static std::vector<Content> Hello() { return {UserText("Hello")}; }

  fakes::GeminiFake gemini_;
};

TEST_F(ClientTest, GenerateContentSendsKeyInHeaderOnly) {
  gemini_.Push(fakes::GeminiReply::Texts({"Hi", " there"}));
  GenerateContentConfig cfg;
  // Zero is a set value, not an absent one: it must reach the body as "temperature":0, while
  // options left unset must not appear there at all.
  cfg.Temperature = 0;
  cfg.MaxOutputTokens = 8;
  // The temporary client is gone at the end of this statement, so the result has to own everything
  // that is read from it below.
  auto r = MakeClient().GenerateContent(kModel, Hello(), cfg);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Text(), "Hi there");
  EXPECT_EQ(r->Candidates[0].FinishReason, "STOP");

  auto reqs = gemini_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The path spells out the value of kModel, so a change to that constant needs a change here too.
  EXPECT_EQ(reqs[0].raw.path, "/v1beta/models/gemini-3-flash-preview:generateContent");
  // An empty query proves that the key did not travel in the URL, where it could end up in logs or
  // error texts.
  EXPECT_EQ(reqs[0].raw.query, "");
  EXPECT_EQ(reqs[0].api_key, "test-key");
  EXPECT_EQ(reqs[0].raw.Header("content-type"), "application/json");
  // Compares parsed JSON, so neither member order nor number formatting matters here; an extra
  // member would fail the test.
  EXPECT_EQ(reqs[0].body["generationConfig"], json::parse(R"({"temperature":0,"maxOutputTokens":8})"));
  EXPECT_EQ(reqs[0].Texts(), std::vector<std::string>{"Hello"});
}

TEST_F(ClientTest, StreamHandsOverEachChunkInOrderWithUsage) {
  // Three chunks with different contents: a thought with a signature, plain text, then text plus
  // an empty part that carries only a signature. The usage figures add up to the total checked
  // below: 20 + 2 + 7 = 29.
  gemini_.Push(fakes::GeminiReply::Of({
      fakes::GeminiChunk().Thought("planning", "c2lnMQ=="),
      fakes::GeminiChunk().Text("Hel"),
      fakes::GeminiChunk().Text("lo").Text("", "c2lnMg==").Finish("STOP").Usage(20, 2, 7),
  }));
  std::vector<GenerateContentResponse> got;
  auto st = MakeClient().GenerateContentStream(kModel, Hello(), {}, [&](const GenerateContentResponse& c) {
    // Copies the chunk, because the reference is only good for the length of the callback.
    got.push_back(c);
    return true;
  });
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].FirstContent()->Parts[0].Thought);
  EXPECT_EQ(got[1].Text(), "Hel");
  EXPECT_EQ(got[2].Text(), "lo");
  // The empty text adds nothing to Text(), yet its part must be kept, since dropping it would lose
  // the signature.
  EXPECT_EQ(got[2].FirstContent()->Parts[1].ThoughtSignature, "c2lnMg==");
  EXPECT_EQ(got[2].UsageMetadata->ThoughtsTokenCount, 7);
  EXPECT_EQ(got[2].UsageMetadata->TotalTokenCount, 29);

  auto reqs = gemini_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "streamGenerateContent");
  EXPECT_EQ(reqs[0].raw.query, "alt=sse");
}

TEST_F(ClientTest, SignaturesGoBackByteForByteOnTheirParts) {
  // Holds '+', '/' and '=', the characters that URL encoding or a switch to another base64
  // alphabet would change.
  const std::string sig = "EukBCuYBAb4+9vt/x0Yz/ab+cd/Q8k9z+w==";
  // The first chunk brings a thought and a signed call, the second an unsigned call. The unary
  // result must hold all three as parts 0, 1 and 2 of one content.
  gemini_.Push(fakes::GeminiReply::Of({
      fakes::GeminiChunk().Thought("t").Call("qdrant_text", {{"query", "hours"}}, sig, "3ae8iwca"),
      fakes::GeminiChunk().Call("qdrant_files", {{"query", "menu"}}).Finish("STOP"),
  }));
  auto first = MakeClient().GenerateContent(kModel, Hello(), {});
  ASSERT_TRUE(first) << first.error().message;

  // Rebuilds the conversation as a caller would: contents[0] is the user's text, contents[1] the
  // model's parts passed back untouched, contents[2] the function's result.
  std::vector<Content> next = Hello();
  next.push_back(NewContent("model", first->FirstContent()->Parts));
  next.push_back(NewContent("user", {FunctionResponsePart("qdrant_text", {{"result", "9-5"}})}));
  ASSERT_TRUE(MakeClient().GenerateContentStream(kModel, next, {}, [](const auto&) { return true; }));

  auto reqs = gemini_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Refers into reqs, which must stay alive and unchanged while the checks below read from it.
  const json& model_turn = reqs[1].body["contents"][1];
  EXPECT_EQ(model_turn["role"], "model");
  ASSERT_EQ(model_turn["parts"].size(), 3u);
  // A signature belongs to the part it arrived on. Parts 0 and 2 came without one, so copying or
  // moving the signature to a neighbour fails here or at part 2.
  EXPECT_FALSE(model_turn["parts"][0].contains("thoughtSignature"));
  EXPECT_EQ(model_turn["parts"][1]["thoughtSignature"], sig);
  EXPECT_EQ(model_turn["parts"][1]["functionCall"]["id"], "3ae8iwca");
  EXPECT_FALSE(model_turn["parts"][2].contains("thoughtSignature"));
  // The raw bytes carry the signature unescaped and unchanged.
  EXPECT_NE(reqs[1].raw.body.find("\"thoughtSignature\":\"" + sig + "\""), std::string::npos);
}

TEST_F(ClientTest, StreamStopsWhenCallbackSaysSo) {
  gemini_.Push(fakes::GeminiReply::Texts({"a", "b", "c"}));
  int n = 0;
  // Returns true at n = 1 and false at n = 2, so "c" is never handed over. Stopping this way
  // counts as success, not as an error.
  auto st = MakeClient().GenerateContentStream(kModel, Hello(), {}, [&](const auto&) { return ++n < 2; });
  EXPECT_TRUE(st);
  EXPECT_EQ(n, 2);
}

TEST_F(ClientTest, EmptyStreamIsNoError) {
  gemini_.Push(fakes::GeminiReply::Of({}));
  int n = 0;
  // The comma operator counts the chunk and then returns true to keep the stream going.
  auto st = MakeClient().GenerateContentStream(kModel, Hello(), {}, [&](const auto&) { return ++n, true; });
  EXPECT_TRUE(st);
  EXPECT_EQ(n, 0);
}

// --- error texts ------------------------------------------------------------

struct ErrorCase {
  const char* name;
  fakes::GeminiReply reply;
  // Selects the streaming call when true, otherwise the unary one; both must word the same error
  // alike, as the two 503 cases show.
  bool stream;
  std::string want;  // the whole error text
  bool retryable;
  // Stays 0 for unary cases, which have no callback to count in.
  int chunks_before;  // chunks handed over before the error
};
// Found by the test framework when it prints a parameter; without it a failure would show the raw
// bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter through the interface class, because ClientTest already derives from
// testing::Test and TestWithParam would bring in a second copy of that base.
class ClientErrors : public ClientTest, public testing::WithParamInterface<ErrorCase> {};

TEST_P(ClientErrors, TextCodeAndRetryRule) {
  const auto& c = GetParam();
  gemini_.Push(c.reply);
  // Declared outside the branches so that both kinds of call end in the same three checks.
  common::Error err;
  int chunks = 0;
  if (c.stream) {
    auto st = MakeClient().GenerateContentStream(kModel, Hello(), {}, [&](const auto&) { return ++chunks, true; });
    ASSERT_FALSE(st);
    err = st.error();
  } else {
    auto r = MakeClient().GenerateContent(kModel, Hello(), {});
    ASSERT_FALSE(r);
    err = r.error();
  }
  EXPECT_EQ(err.message, c.want);
  EXPECT_EQ(IsRetryable(err), c.retryable);
  EXPECT_EQ(chunks, c.chunks_before);
}

// Covers three sources of the text. A JSON error object supplies its own message, status and
// details, the details printed as nested map[...] lists. A body that is not JSON becomes the
// message whole, and the status is then the code with its reason, as in "502 Bad Gateway". An
// error object inside a running stream is worded like the first kind but arrives after two chunks.
// 500 and 503 may be retried; 400, 429 and 502 may not.
const ErrorCase kErrorCases[] = {
    {"Unary503", fakes::GeminiReply::Error(503), false,
     "Error 503, Message: The model is overloaded. Please try again later., Status: UNAVAILABLE, Details: []", true, 0},
    {"Stream503", fakes::GeminiReply::Error(503), true,
     "Error 503, Message: The model is overloaded. Please try again later., Status: UNAVAILABLE, Details: []", true, 0},
    {"Stream500", fakes::GeminiReply::Error(500, "Internal error encountered."), true,
     "Error 500, Message: Internal error encountered., Status: INTERNAL, Details: []", true, 0},
    {"Unary429WithDetails", fakes::GeminiReply::Error(429, "Quota exceeded."), false,
     "Error 429, Message: Quota exceeded., Status: RESOURCE_EXHAUSTED, Details: "
     "[map[@type:type.googleapis.com/google.rpc.Help links:[map[description:Learn more about Gemini API quotas "
     "url:https://ai.google.dev/gemini-api/docs/rate-limits]]] "
     "map[@type:type.googleapis.com/google.rpc.RetryInfo retryDelay:27s]]",
     false, 0},
    {"Unary400", fakes::GeminiReply::Error(400, "Bad schema."), false,
     "Error 400, Message: Bad schema., Status: INVALID_ARGUMENT, Details: []", false, 0},
    {"ProxyHTML502", fakes::GeminiReply::RawError(502, "<html>bad gateway</html>"), true,
     "Error 502, Message: <html>bad gateway</html>, Status: 502 Bad Gateway, Details: []", false, 0},
    {"NonJSON500", fakes::GeminiReply::RawError(500, "invalid json", "text/plain"), false,
     "Error 500, Message: invalid json, Status: 500 Internal Server Error, Details: []", true, 0},
    {"MidStreamErrorObject", fakes::GeminiReply::Texts({"Hel", "lo"}).ThenError(500), true,
     "Error 500, Message: An internal error has occurred. Please retry or report in "
     "https://developers.generativeai.google/guide/troubleshooting, Status: INTERNAL, Details: []",
     true, 2},
};

// Names each test after its case, as in Replies/ClientErrors.TextCodeAndRetryRule/Unary503, so
// names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Replies, ClientErrors, testing::ValuesIn(kErrorCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ClientTest, WrongKeyIsTheAPIsInvalidArgument) {
  // No reply is queued, since the fake server itself turns down a key other than the one it
  // expects.
  auto r = MakeClient(5s, "wrong").GenerateContent(kModel, Hello(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, common::Code::invalid_argument);
  EXPECT_TRUE(r.error().message.starts_with(
      "Error 400, Message: API key not valid. Please pass a valid API key., Status: INVALID_ARGUMENT, Details: "
      "[map[@type:type.googleapis.com/google.rpc.ErrorInfo domain:googleapis.com"))
      << r.error().message;
  // The rejected key must not be repeated in the error text.
  EXPECT_EQ(r.error().message.find("wrong"), std::string::npos);
}

TEST_F(ClientTest, ResetMidStreamEndsWithTransportErrorAfterTheChunks) {
  gemini_.Push(fakes::GeminiReply::Texts({"Hel", "lo"}).ThenReset());
  int chunks = 0;
  auto st = MakeClient().GenerateContentStream(kModel, Hello(), {}, [&](const auto&) { return ++chunks, true; });
  ASSERT_FALSE(st);
  // Both chunks count although the call fails: a caller may already have shown text by the time
  // the error arrives.
  EXPECT_EQ(chunks, 2);
  // "reading response" marks a failure after the answer began; a connection that never came about
  // says "sending request" instead.
  EXPECT_TRUE(st.error().message.starts_with("error reading response: ")) << st.error().message;
  EXPECT_EQ(st.error().code, common::Code::unavailable);
}

// The status decides before the body: an error answer is never read as
// events, and one cut off mid-body still carries its code for the retry rule.
TEST(ClientStatusFirst, ErrorAnswerIsNeitherStreamedNorLostWhenCutShort) {
  // Sends a well-formed event under status 503, so a client that looked at the content type before
  // the status would deliver it as a chunk.
  fakes::FakeServer up([](const fakes::FakeRequest& r, fakes::Responder& out) {
    out.StartStream(503, "text/event-stream");
    out.Send("data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"not an answer\"}]}}]}\r\n\r\n");
    if (r.path.find("cut") != std::string::npos) out.Reset();
  });
  // The model name becomes part of the request path, which is how the handler above knows when to
  // cut the connection.
  for (const char* model : {"whole", "cut"}) {
    SCOPED_TRACE(model);
    Client c(ClientOptions{"test-key", up.BaseURL(), 5s});
    int chunks = 0;
    auto st = c.GenerateContentStream(model, {UserText("Hello")}, {}, [&](const auto&) { return ++chunks, true; });
    ASSERT_FALSE(st);
    EXPECT_EQ(chunks, 0);
    // The event text is not a JSON error object, so the body is quoted as the message, and that is
    // why "data: {" follows the code.
    EXPECT_TRUE(st.error().message.starts_with("Error 503, Message: data: {")) << st.error().message;
    EXPECT_TRUE(IsRetryable(st.error()));
  }
}

TEST_F(ClientTest, UnreachableServerIsSendingError) {
  // Relies on nothing listening on port 1 of the local machine, so the connection is refused at
  // once and the fixture's own server is not contacted.
  Client c(ClientOptions{"test-key", "http://127.0.0.1:1", 5s});
  auto r = c.GenerateContent(kModel, Hello(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("error sending request: ")) << r.error().message;
  EXPECT_EQ(r.error().code, common::Code::unavailable);
}

// A chunk that does not decode (a part of the wrong type, a payload cut or
// garbled on the way) is skipped and reported; the parts after it still come.
TEST_F(ClientTest, UndecodableChunksAreSkippedAndTheRestArrives) {
  gemini_.Push(fakes::GeminiReply::Of({fakes::GeminiChunk().Text("Hel"), fakes::GeminiChunk().RawPart("not-an-object"),
                                       fakes::GeminiChunk().Malformed(R"({"candidates": [{"content": )"),
                                       fakes::GeminiChunk().Text("lo").Finish()}));
  std::vector<std::string> texts, skipped;
  auto st = MakeClient().GenerateContentStream(
      kModel, Hello(), {},
      [&](const GenerateContentResponse& c) {
        texts.push_back(c.Text());
        return true;
      },
      [&](const common::Error& e) { skipped.push_back(e.message); });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(texts, (std::vector<std::string>{"Hel", "lo"}));
  ASSERT_EQ(skipped.size(), 2u);
  for (const auto& s : skipped) EXPECT_TRUE(s.starts_with("error decoding stream chunk: ")) << s;
}

// Cut off in good order (FIN, no last HTTP chunk): not a whole stream.
TEST_F(ClientTest, StreamClosedBeforeItsEndIsAnError) {
  gemini_.Push(fakes::GeminiReply::Texts({"Hel", "lo"}).ThenClose());
  int chunks = 0;
  auto st = MakeClient().GenerateContentStream(kModel, Hello(), {}, [&](const auto&) { return ++chunks, true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(chunks, 2);
  EXPECT_TRUE(st.error().message.starts_with("error reading response: ")) << st.error().message;
  EXPECT_FALSE(IsRetryable(st.error()));
}

// The bound on one call cuts a stream that keeps moving, with its own words.
TEST_F(ClientTest, MaxCallTimeEndsAStreamThatKeepsMoving) {
  gemini_.Push(fakes::GeminiReply::Texts({"a", "b", "c", "d", "e", "f"}).Delay(150ms));
  Client c(ClientOptions{.APIKey = "test-key", .BaseURL = gemini_.BaseURL(), .StallTimeout = 5s,
                         .MaxCallTime = 400ms});
  int chunks = 0;
  auto st = c.GenerateContentStream(kModel, Hello(), {}, [&](const auto&) { return ++chunks, true; });
  ASSERT_FALSE(st);
  EXPECT_GE(chunks, 1);
  EXPECT_LT(chunks, 6);
  EXPECT_EQ(st.error().code, common::Code::deadline_exceeded);
  EXPECT_EQ(st.error().message, "error reading response: Gemini call longer than 0.4 s");
}

// --- stall guard ----------------------------------------------------------------

TEST_F(ClientTest, StalledStreamEndsAfterTheGuardWithChunksDelivered) {
  gemini_.Push(fakes::GeminiReply::Texts({"partial"}).ThenStall());
  std::vector<std::string> texts;
  auto st = MakeClient(300ms).GenerateContentStream(kModel, Hello(), {}, [&](const GenerateContentResponse& c) {
    texts.push_back(c.Text());
    return true;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(texts, std::vector<std::string>{"partial"});  // handed over before the stream ended
  EXPECT_EQ(st.error().code, common::Code::deadline_exceeded);
  // The limit is printed in seconds: 300 ms reads as 0.3 s. The wording also shows that the answer
  // had already begun.
  EXPECT_EQ(st.error().message, "error reading response: no data from Gemini for 0.3 s");
  // Running into the guard is not retried, unlike a 500 or 503 from the server.
  EXPECT_FALSE(IsRetryable(st.error()));
}

TEST_F(ClientTest, StallBeforeAnyAnswerEndsUnaryCall) {
  // The delay is far longer than the guard, which shows that the guard also covers the wait for
  // the first byte. As no answer has begun, the message says "sending request".
  gemini_.Push(fakes::GeminiReply::Texts({"late"}).FirstDelay(1h));
  auto r = MakeClient(300ms).GenerateContent(kModel, Hello(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, common::Code::deadline_exceeded);
  EXPECT_EQ(r.error().message, "error sending request: no data from Gemini for 0.3 s");
}

// --- helpers ------------------------------------------------------------------

// The status an error carries decides, never its text: a 400 that quotes a
// number holding "503" is still a 400, and a transport failure has no status.
struct RetryCase {
  const char* name;
  common::Error err;
  bool retryable;
};
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class RetryRule : public testing::TestWithParam<RetryCase> {};

TEST_P(RetryRule, Classifies) {
  EXPECT_EQ(IsRetryable(GetParam().err), GetParam().retryable) << GetParam().err.message;
  // Checks the bare status as well, so IsRetryable and RetryableStatus cannot drift apart.
  // Transport errors leave http_status at its default, which must not count as retryable.
  EXPECT_EQ(RetryableStatus(GetParam().err.http_status), GetParam().retryable);
}

// The errors are built before any test runs, during static initialisation, so APIErrorFromBody
// must not depend on globals that another source file sets up at run time. With status 0, as in
// MidStreamObject500, the code inside the body is used: 0 becomes 500 and may be retried.
const RetryCase kRetryCases[] = {
    {"Status503", APIErrorFromBody(503, R"({"error":{"code":503,"message":"overloaded","status":"UNAVAILABLE"}})"), true},
    {"Status500", APIErrorFromBody(500, R"({"error":{"code":500,"message":"x","status":"INTERNAL"}})"), true},
    {"MidStreamObject500", APIErrorFromBody(0, R"({"error":{"code":500,"message":"x","status":"INTERNAL"}})"), true},
    {"NonJSON503", APIErrorFromBody(503, "upstream overloaded"), true},
    {"Status400Quoting5003", APIErrorFromBody(400, R"({"error":{"code":400,"message":"field 5003 is bad","status":"INVALID_ARGUMENT"}})"), false},
    {"Status429", APIErrorFromBody(429, R"({"error":{"code":429,"message":"quota 500 per day","status":"RESOURCE_EXHAUSTED"}})"), false},
    {"Status504", APIErrorFromBody(504, R"({"error":{"code":504,"message":"late","status":"DEADLINE_EXCEEDED"}})"), false},
    {"ProxyHTML502SayingInternal", APIErrorFromBody(502, "<html>INTERNAL 503</html>"), false},
    {"TransportSayingInternal",
     common::Error{common::Code::unavailable, "error reading response: stream error: INTERNAL_ERROR"}, false},
    {"Transport", common::Error{common::Code::unavailable, "error sending request: Couldn't connect to server"}, false},
};

INSTANTIATE_TEST_SUITE_P(Errors, RetryRule, testing::ValuesIn(kRetryCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(APIErrorFromBody, ArrayWrappedErrorAndEmptyBody) {
  // The error object may come wrapped in a list; it must read the same as a bare one.
  EXPECT_EQ(APIErrorFromBody(503, R"([{"error": {"code": 503, "message": "busy", "status": "UNAVAILABLE"}}])").message,
            "Error 503, Message: busy, Status: UNAVAILABLE, Details: []");
  // With no body to read, the status text is made from the HTTP code and the message stays blank.
  EXPECT_EQ(APIErrorFromBody(504, "").message, "Error 504, Message: , Status: 504 Gateway Timeout, Details: []");
}

TEST(MaskSecret, HidesPlainAndEncodedKey) {
  // The key is replaced wherever it occurs, in the URL and in the prose after it. The next check
  // covers its percent-encoded form, where '+' is %2B and '/' is %2F.
  EXPECT_EQ(MaskSecret("Post \"https://x/v1beta?key=ab+c/d\": refused, key ab+c/d", "ab+c/d"),
            "Post \"https://x/v1beta?key=***\": refused, key ***");
  EXPECT_EQ(MaskSecret("https://x/?key=ab%2Bc%2Fd", "ab+c/d"), "https://x/?key=***");
  EXPECT_EQ(MaskSecret("nothing", ""), "nothing");
}

// --- settings and the shared client ----------------------------------------------

TEST(Settings, ModelBaseURLAndStallTimeoutAreTheOnesInForce) {
  support::GeminiSettings settings([](Settings& s) { s = Settings{}; });
  EXPECT_EQ(GetGeminiModel(), "gemini-3-flash-preview");
  EXPECT_EQ(GeminiBaseURL(), "https://generativelanguage.googleapis.com");
  EXPECT_EQ(GeminiStallTimeout(), std::chrono::milliseconds(300000));
  settings.Change([](Settings& s) {
    s.model = "gemini-2.5-flash";
    s.baseURL = "http://127.0.0.1:9/";
    s.stallTimeout = std::chrono::seconds(12);
  });
  EXPECT_EQ(GetGeminiModel(), "gemini-2.5-flash");
  EXPECT_EQ(GeminiBaseURL(), "http://127.0.0.1:9");  // without the trailing '/'
  EXPECT_EQ(GeminiStallTimeout(), std::chrono::milliseconds(12000));
}

class SharedClient : public testing::Test {
 protected:
  void SetKey(const std::string& key) {
    settings_.Change([&](Settings& s) { s.apiKey = key; });
  }
  // Changes the key without forgetting the client built already.
  void SetKeyKeepingTheClient(const std::string& key) {
    auto s = *CurrentSettings();
    s.apiKey = key;
    Configure(s);
  }
  support::GeminiSettings settings_{[](Settings& s) { s = Settings{}; }};
};

TEST_F(SharedClient, MissingKeyErrorStands) {
  auto c = GetGeminiClient();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "GOOGLE_API_KEY environment variable is not set");
  SetKeyKeepingTheClient("test-key");
  EXPECT_FALSE(GetGeminiClient());  // the first outcome stands
}

TEST_F(SharedClient, BuiltOnceUnderConcurrency) {
  SetKey("test-key");
  constexpr int kThreads = 16;
  std::vector<const Client*> seen(kThreads, nullptr);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto c = GetGeminiClient();
      if (c) seen[i] = c->get();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  std::set<const Client*> distinct(seen.begin(), seen.end());
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_NE(*distinct.begin(), nullptr);

  SetKeyKeepingTheClient("other-key");
  auto again = GetGeminiClient();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), *distinct.begin());
  EXPECT_EQ((*again)->Options().APIKey, "test-key");
}

TEST_F(SharedClient, TalksToTheConfiguredBaseURL) {
  fakes::GeminiFake gemini;
  gemini.Push(fakes::GeminiReply::Texts({"pong"}));
  settings_.Change([&](Settings& s) {
    s.apiKey = "test-key";
    s.baseURL = gemini.BaseURL();
  });
  auto c = GetGeminiClient();
  ASSERT_TRUE(c);
  auto r = (*c)->GenerateContent(GetGeminiModel(), {UserText("ping")}, {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Text(), "pong");
}

}  // namespace
}  // namespace geminiutil

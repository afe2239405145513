// Wire form of the Gemini records: decoding real shapes, encoding them back
// unchanged, and the request bodies of the call sites.
#include "geminiutil/wire.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace geminiutil {
namespace {

using nlohmann::json;

// Second step of a Gemini 3 tool loop, as the API documents it.
constexpr const char* kToolLoopRequest = R"({
  "contents": [
    {"role": "user", "parts": [{"text": "Weather in Paris and Rome?"}]},
    {"role": "model", "parts": [
      {"functionCall": {"id": "a1b2c3d4", "name": "get_weather", "args": {"city": "Paris"}},
       "thoughtSignature": "EukBCuYBAb4+9vt/x0Yz/ab+cd=="},
      {"functionCall": {"id": "e5f6g7h8", "name": "get_weather", "args": {"city": "Rome"}}}
    ]},
    {"role": "user", "parts": [
      {"functionResponse": {"id": "a1b2c3d4", "name": "get_weather", "response": {"output": {"tempC": 18}}}},
      {"functionResponse": {"id": "e5f6g7h8", "name": "get_weather", "response": {"output": {"tempC": 22}}}}
    ]}
  ],
  "tools": [{"functionDeclarations": [{"name": "get_weather", "description": "Current weather",
     "parameters": {"type": "OBJECT", "properties": {"city": {"type": "STRING"}}, "required": ["city"]}}]}],
  "toolConfig": {"functionCallingConfig": {"mode": "AUTO"}},
  "generationConfig": {"maxOutputTokens": 2048, "thinkingConfig": {"thinkingLevel": "LOW"}}
})";

// A unary Gemini 3 reply with a thought and parallel calls.
constexpr const char* kParallelCallsResponse = R"({
  "candidates": [{
    "content": {"role": "model", "parts": [
      {"text": "**Planning the lookups**\n\nThe user wants two cities...", "thought": true},
      {"functionCall": {"id": "a1b2c3d4", "name": "get_weather", "args": {"city": "Paris"}}, "thoughtSignature": "EukB/+9vt=="},
      {"functionCall": {"id": "e5f6g7h8", "name": "get_weather", "args": {"city": "Rome"}}}
    ]},
    "finishReason": "STOP",
    "index": 0
  }],
  "usageMetadata": {"promptTokenCount": 161, "candidatesTokenCount": 32, "thoughtsTokenCount": 45, "totalTokenCount": 238,
                    "promptTokensDetails": [{"modality": "TEXT", "tokenCount": 161}]},
  "modelVersion": "gemini-3-flash-preview",
  "responseId": "aiS5abqwJJf7nsEPuIy3wQQ"
})";

// The comparison at the end is between parsed values, so white space and key order in the sample
// do not matter, but a member lost or added on the way through the structs does.
TEST(WireRoundTrip, ToolLoopRequestEncodesBackUnchanged) {
  json in = json::parse(kToolLoopRequest);
  auto req = RequestFromJSON(in);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // success.
  ASSERT_TRUE(req) << req.error().message;
  ASSERT_EQ(req->Contents.size(), 3u);
  const Part& signed_call = req->Contents[1].Parts[0];
  EXPECT_EQ(signed_call.ThoughtSignature, "EukBCuYBAb4+9vt/x0Yz/ab+cd==");
  ASSERT_TRUE(signed_call.FunctionCall);
  EXPECT_EQ(signed_call.FunctionCall->ID, "a1b2c3d4");
  EXPECT_EQ(signed_call.FunctionCall->Args, json({{"city", "Paris"}}));
  // Of two parallel calls just the first is signed here. The unsigned one must stay empty and be
  // written without the key, or the comparison at the end would fail.
  EXPECT_TRUE(req->Contents[1].Parts[1].ThoughtSignature.empty());
  ASSERT_TRUE(req->Contents[2].Parts[1].FunctionResponse);
  EXPECT_EQ(req->Contents[2].Parts[1].FunctionResponse->Response["output"]["tempC"], 22);
  ASSERT_TRUE(req->Config.ToolConfig && req->Config.ToolConfig->FunctionCallingConfig);
  EXPECT_EQ(req->Config.ToolConfig->FunctionCallingConfig->Mode, "AUTO");
  EXPECT_EQ(req->Config.ThinkingConfig->ThinkingLevel, "LOW");

  // The request is rebuilt from Contents and Config alone, so tools, tool mode and generation
  // settings must all have been decoded into Config.
  EXPECT_EQ(BuildRequestJSON(req->Contents, req->Config), in);
}

TEST(WireRoundTrip, ParallelCallsResponseDecodesAndEncodesBack) {
  json in = json::parse(kParallelCallsResponse);
  auto r = ResponseFromJSON(in);
  ASSERT_TRUE(r) << r.error().message;
  const Content* c = r->FirstContent();
  // FirstContent gives a null pointer when there is no content, so this has to stop the test
  // before c is used.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Role, "model");
  ASSERT_EQ(c->Parts.size(), 3u);
  EXPECT_TRUE(c->Parts[0].Thought);
  EXPECT_EQ(c->Parts[1].ThoughtSignature, "EukB/+9vt==");
  EXPECT_EQ(r->Text(), "");  // thoughts are not answer text
  // The calls come in part order with the thought part left out, so index 1 is the Rome call
  // although it is the third part.
  auto calls = r->FunctionCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Args["city"], "Rome");
  ASSERT_TRUE(r->UsageMetadata);
  EXPECT_EQ(r->UsageMetadata->PromptTokenCount, 161);
  EXPECT_EQ(r->UsageMetadata->ThoughtsTokenCount, 45);
  EXPECT_EQ(r->UsageMetadata->TotalTokenCount, 238);
  EXPECT_EQ(r->ResponseID, "aiS5abqwJJf7nsEPuIy3wQQ");

  // The model turn goes back exactly as it came.
  EXPECT_EQ(ToJSON(*c), in["candidates"][0]["content"]);
}

// Text is optional so that an empty text differs from no text: has_value() is true here while
// HasText() is false. An encoder that went by HasText() would send the signature back without its
// text member.
TEST(WireRoundTrip, EmptyTextSignaturePartKeepsItsText) {
  // Gemini 3's final stream chunk: a signature on an empty text part.
  auto p = PartFromJSON(json::parse(R"({"text": "", "thoughtSignature": "Cg0AQUJD/+=="})"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Text.has_value());
  EXPECT_FALSE(p->HasText());
  EXPECT_EQ(ToJSON(*p).dump(), R"({"text":"","thoughtSignature":"Cg0AQUJD/+=="})");
}

// A part that is neither text nor a call must still survive decoding, or a model turn sent back as
// history would lose it.
TEST(WireRoundTrip, UnknownPartMembersAreKept) {
  json in = json::parse(R"({"inlineData": {"mimeType": "image/png", "data": "iVBORw0KGgo="}})");
  auto p = PartFromJSON(in);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Text);
  EXPECT_EQ(ToJSON(*p), in);
}

// A blocked prompt is a successful decode, not an error. The candidate list is empty, FirstContent
// is null, and the candidatesTokenCount missing from the body reads as 0.
TEST(WireDecode, BlockedPromptHasNoCandidates) {
  auto r = DecodeResponse(R"({"promptFeedback": {"blockReason": "PROHIBITED_CONTENT"},
      "usageMetadata": {"promptTokenCount": 12, "totalTokenCount": 12}})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Candidates.empty());
  EXPECT_EQ(r->FirstContent(), nullptr);
  EXPECT_EQ(r->PromptFeedback->BlockReason, "PROHIBITED_CONTENT");
  EXPECT_EQ(r->UsageMetadata->CandidatesTokenCount, 0);
}

// Here the list holds a candidate, yet FirstContent is still null. A caller that checks just for
// an empty list would go on to use a null pointer.
TEST(WireDecode, CandidateWithoutContent) {
  auto r = DecodeResponse(R"({"candidates": [{"finishReason": "MAX_TOKENS", "index": 0}]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Candidates.size(), 1u);
  EXPECT_EQ(r->FirstContent(), nullptr);
  EXPECT_EQ(r->Candidates[0].FinishReason, "MAX_TOKENS");
}

// Text parts are joined with nothing between them, even across a function call: "Hel" and "lo"
// give "Hello". A call sent without args gets an empty object instead of null, so its members can
// be looked up without a special case.
TEST(WireDecode, TextSkipsThoughtsAndJoinsParts) {
  auto r = DecodeResponse(R"({"candidates": [{"content": {"parts": [
      {"text": "plan", "thought": true}, {"text": "Hel"}, {"functionCall": {"name": "x"}}, {"text": "lo"}]}}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text(), "Hello");
  EXPECT_EQ(r->FunctionCalls().at(0).Args, json::object());
}

struct BadBody {
  const char* name;
  const char* text;
};
void PrintTo(const BadBody& c, std::ostream* os) { *os << c.name; }

class WireDecodeErrors : public testing::TestWithParam<BadBody> {};

// Broken JSON and well-formed JSON of the wrong shape give the same code, so callers need not tell
// them apart.
TEST_P(WireDecodeErrors, AreInvalidArgument) {
  auto r = DecodeResponse(GetParam().text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, common::Code::invalid_argument);
}

// The first body is not JSON, since this decoder does not strip a "data:" prefix. The others parse
// but hold one value of the wrong type, and the whole response is refused instead of the bad
// member being skipped.
const BadBody kBadBodies[] = {
    {"NotJSON", "data: {"},
    {"NotAnObject", "[1,2]"},
    {"CandidatesNotList", R"({"candidates": {}})"},
    {"TextNotString", R"({"candidates": [{"content": {"parts": [{"text": 5}]}}]})"},
    {"ThoughtNotBool", R"({"candidates": [{"content": {"parts": [{"text": "a", "thought": "yes"}]}}]})"},
    {"ArgsNotObject", R"({"candidates": [{"content": {"parts": [{"functionCall": {"name": "f", "args": [1]}}]}}]})"},
};

INSTANTIATE_TEST_SUITE_P(Bodies, WireDecodeErrors, testing::ValuesIn(kBadBodies),
                         [](const auto& i) { return std::string(i.param.name); });

// The JSON mapping of Protocol Buffers writes 64-bit integers as strings, so a count may come as
// "17" or as 20. Both forms must be read, also side by side in one object.
TEST(WireDecode, CountsAsStringsAreRead) {
  auto r = DecodeResponse(R"({"usageMetadata": {"promptTokenCount": "17", "totalTokenCount": 20}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->UsageMetadata->PromptTokenCount, 17);
}

// This compares dumped text because nlohmann::json holds 1 and 1.0 to be equal; only the dump
// shows a stray ".0". The keys come out in alphabetical order, whatever the order of assignment.
TEST(WireEncode, GenerationConfigWritesWholeNumbersWithoutFraction) {
  GenerateContentConfig cfg;
  cfg.Temperature = 1;
  cfg.TopP = 0.95;
  cfg.TopK = 40;
  cfg.MaxOutputTokens = 1400;
  EXPECT_EQ(GenerationConfigToJSON(cfg).dump(),
            R"({"maxOutputTokens":1400,"temperature":1,"topK":40,"topP":0.95})");
  // Zero is a value that was set, so it must be written. Were it taken for unset, the API would
  // use its own default temperature.
  cfg.Temperature = 0;
  cfg.TopP = 1;
  EXPECT_EQ(GenerationConfigToJSON(cfg).dump(),
            R"({"maxOutputTokens":1400,"temperature":0,"topK":40,"topP":1})");
}

TEST(WireEncode, AutomaticFirstRequestCarriesToolsModeAndThinking) {
  GenerateContentConfig cfg;
  cfg.Temperature = 0;
  cfg.TopP = 1;
  cfg.TopK = 1;
  cfg.MaxOutputTokens = 1400;
  // The empty Schema fills Parameters, which the following lines reach through ->.
  FunctionDeclaration d{"qdrant_text", "Search texts", Schema{}};
  d.Parameters->Type = "OBJECT";
  d.Parameters->Properties["query"] = Schema{.Type = "STRING", .Description = "q"};
  d.Parameters->Required = {"query"};
  cfg.Tools = {Tool{{d}}};
  // The empty second member must leave no trace: the wanted toolConfig holds nothing but the mode.
  // The same goes for the nullopt in the thinking settings below.
  cfg.ToolConfig = ToolConfig{FunctionCallingConfig{std::string(kModeAuto), {}}};
  cfg.ThinkingConfig = ThinkingConfig{true, "MEDIUM", std::nullopt};

  // The system text is passed as an ordinary user content, so it comes first in "contents" and no
  // systemInstruction is written.
  json body = BuildRequestJSON({UserText("system text"), UserText("hi")}, cfg);
  EXPECT_EQ(body["contents"][0], json::parse(R"({"role":"user","parts":[{"text":"system text"}]})"));
  EXPECT_EQ(body["tools"], json::parse(R"([{"functionDeclarations":[{"name":"qdrant_text","description":"Search texts",
      "parameters":{"type":"OBJECT","properties":{"query":{"type":"STRING","description":"q"}},"required":["query"]}}]}])"));
  EXPECT_EQ(body["toolConfig"], json::parse(R"({"functionCallingConfig":{"mode":"AUTO"}})"));
  EXPECT_EQ(body["generationConfig"]["thinkingConfig"],
            json::parse(R"({"includeThoughts":true,"thinkingLevel":"MEDIUM"})"));
  EXPECT_FALSE(body.contains("systemInstruction"));
}

// Unset schema members are left out: "from" has no "nullable" and the null Items writes no
// "items". Just "nights", where Nullable is true, carries the flag.
TEST(WireEncode, ResponseSchemaAndMimeType) {
  GenerateContentConfig cfg;
  cfg.ResponseMIMEType = "application/json";
  Schema s{.Type = "OBJECT"};
  s.Properties["from"] = Schema{.Type = "STRING"};
  s.Properties["nights"] = Schema{.Type = "INTEGER", .Nullable = true};
  s.Items = nullptr;
  cfg.ResponseSchema = s;
  json g = GenerationConfigToJSON(cfg);
  EXPECT_EQ(g["responseMimeType"], "application/json");
  EXPECT_EQ(g["responseSchema"], json::parse(R"({"type":"OBJECT","properties":{
      "from":{"type":"STRING"},"nights":{"type":"INTEGER","nullable":true}}})"));
}

// An empty config must not leave empty objects such as "generationConfig": {} in the body, hence
// the check on the size as well as on the key.
TEST(WireEncode, NothingSetSendsOnlyContents) {
  json body = BuildRequestJSON({UserText("x")}, GenerateContentConfig{});
  EXPECT_EQ(body.size(), 1u);
  EXPECT_TRUE(body.contains("contents"));
}

// The API takes an object as the function's response. An object such as {"result": ...} goes out
// as it is, while a scalar is wrapped at encoding time: "bare" becomes {"output": "bare"}. Without
// an ID no "id" key is written.
TEST(WireEncode, FunctionResponseWithoutIDAndScalarWrapped) {
  Part p = FunctionResponsePart("qdrant_text", json{{"result", "hours: 9-5"}});
  EXPECT_EQ(ToJSON(p).dump(), R"({"functionResponse":{"name":"qdrant_text","response":{"result":"hours: 9-5"}}})");
  p.FunctionResponse->Response = "bare";
  EXPECT_EQ(ToJSON(p)["functionResponse"]["response"], json({{"output", "bare"}}));
}

// bytes is the length of the signature after base64 decoding, not the length of the string.
struct SigSize {
  const char* name;
  const char* sig;
  std::size_t bytes;
};
void PrintTo(const SigSize& c, std::ostream* os) { *os << c.name; }

class ThoughtSignatureSize : public testing::TestWithParam<SigSize> {};

TEST_P(ThoughtSignatureSize, IsTheDecodedLength) {
  Part p;
  p.ThoughtSignature = GetParam().sig;
  EXPECT_EQ(p.ThoughtSignatureSize(), GetParam().bytes);
}

// Four base64 characters carry three bytes, and each "=" takes one off. "QUJDREVGR0g=" has 12
// characters, so 9 - 1 = 8 bytes. Without padding the fraction is dropped: the 6 characters of
// "QUJDRA" give 4.5, so 4.
const SigSize kSigSizes[] = {
    {"None", "", 0},         {"TwoPad", "QQ==", 1},   {"OnePad", "QUI=", 2},
    {"NoPad", "QUJD", 3},    {"Unpadded", "QUJDRA", 4}, {"Long", "QUJDREVGR0g=", 8},
};

INSTANTIATE_TEST_SUITE_P(Signatures, ThoughtSignatureSize, testing::ValuesIn(kSigSizes),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace geminiutil

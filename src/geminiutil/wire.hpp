// geminiutil/wire.hpp: the Gemini API's request and response records, and
// their JSON in the API's own wire form (lowerCamelCase members).
//
// Plain values, no I/O; safe to copy between threads. Every member of a
// response is optional on the wire and decodes to its empty value when
// absent. A part's thought signature is kept as the exact base64 text it
// arrived as and is sent back unchanged; an explicit "text": "" is kept too,
// because a signature part without a data member is rejected by the API.
//
//   geminiutil::Content c = geminiutil::UserText("Hello");
//   geminiutil::GenerateContentConfig cfg;
//   cfg.Temperature = 0; cfg.MaxOutputTokens = 64;
//   nlohmann::json body = geminiutil::BuildRequestJSON({c}, cfg);
//   auto resp = geminiutil::DecodeResponse(text);   // Result<GenerateContentResponse>
//   if (resp) use(resp->Text());
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace geminiutil {

// ---------------------------------------------------------------------------
// Contents and parts

struct FunctionCall {
  std::string ID;                                  // "id"; Gemini 3 sets it, 2.5 often not
  std::string Name;                                // "name"
  nlohmann::json Args = nlohmann::json::object();  // "args"; an object, omitted when empty
};

struct FunctionResponse {
  std::string ID;                                      // "id"; omitted when empty
  std::string Name;                                    // "name"
  nlohmann::json Response = nlohmann::json::object();  // "response"; must be an object
};

// One part. Holds one data member (text, function call or function response;
// other kinds such as inlineData travel in Other) plus the thought metadata.
struct Part {
  std::optional<std::string> Text;   // "text"; present even when empty
  bool Thought = false;              // "thought": reasoning summary, not answer text
  std::string ThoughtSignature;      // "thoughtSignature": opaque base64, "" = none
  std::optional<geminiutil::FunctionCall> FunctionCall;          // "functionCall"
  std::optional<geminiutil::FunctionResponse> FunctionResponse;  // "functionResponse"
  // Members this client does not model (inlineData, fileData, ...), kept as
  // they came so a replayed part is unchanged.
  nlohmann::json Other = nlohmann::json::object();

  // The text, or "" when the part has none.
  const std::string& TextOrEmpty() const;
  bool HasText() const { return Text && !Text->empty(); }
  // Length in bytes of the decoded signature (the base64 text's payload).
  std::size_t ThoughtSignatureSize() const;
};

struct Content {
  std::string Role;  // "user" or "model"; omitted when empty
  std::vector<Part> Parts;
};

// Part and content builders for the common cases.
Part TextPart(std::string text);
Part FunctionResponsePart(std::string name, nlohmann::json response);  // response: an object
Content UserText(std::string text);
Content NewContent(std::string role, std::vector<Part> parts);

// ---------------------------------------------------------------------------
// Schemas, tools and settings

// The API's OpenAPI-subset schema. Type is upper case: "OBJECT", "STRING",
// "INTEGER", "NUMBER", "BOOLEAN", "ARRAY".
struct Schema {
  std::string Type;
  std::string Description;
  std::string Format;
  std::vector<std::string> Enum;
  std::map<std::string, Schema> Properties;  // sent only when not empty
  std::vector<std::string> Required;
  std::shared_ptr<Schema> Items;             // for ARRAY
  std::optional<bool> Nullable;
  std::vector<std::string> PropertyOrdering;
};

struct FunctionDeclaration {
  std::string Name;
  std::string Description;
  std::optional<Schema> Parameters;  // leave out for a function without arguments
};

// One tool as the API knows it: a group of function declarations.
struct Tool {
  std::vector<FunctionDeclaration> FunctionDeclarations;
};

// Function-calling modes.
inline constexpr std::string_view kModeAuto = "AUTO";
inline constexpr std::string_view kModeAny = "ANY";
inline constexpr std::string_view kModeNone = "NONE";

struct FunctionCallingConfig {
  std::string Mode;  // kModeAuto, kModeAny, kModeNone
  std::vector<std::string> AllowedFunctionNames;
};

struct ToolConfig {
  std::optional<geminiutil::FunctionCallingConfig> FunctionCallingConfig;
};

struct ThinkingConfig {
  std::optional<bool> IncludeThoughts;
  std::string ThinkingLevel;          // "MINIMAL", "LOW", "MEDIUM", "HIGH"; "" = not sent
  std::optional<int> ThinkingBudget;  // never together with a level
};

// Everything a call sets besides the contents. Tools, ToolConfig and
// SystemInstruction go to the request's top level, the rest into
// "generationConfig" (sent only when at least one member is set).
struct GenerateContentConfig {
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<int> TopK;
  std::optional<int> MaxOutputTokens;
  std::string ResponseMIMEType;              // e.g. "application/json"
  std::optional<Schema> ResponseSchema;
  std::optional<geminiutil::ThinkingConfig> ThinkingConfig;
  std::vector<Tool> Tools;                   // sent only when not empty
  std::optional<geminiutil::ToolConfig> ToolConfig;
  std::optional<Content> SystemInstruction;  // unused by this service; here for completeness
};

// ---------------------------------------------------------------------------
// Responses

struct UsageMetadata {
  std::int64_t PromptTokenCount = 0;
  std::int64_t CandidatesTokenCount = 0;
  std::int64_t ThoughtsTokenCount = 0;
  std::int64_t ToolUsePromptTokenCount = 0;
  std::int64_t CachedContentTokenCount = 0;
  std::int64_t TotalTokenCount = 0;
};

struct Candidate {
  std::optional<geminiutil::Content> Content;  // may be missing (SAFETY, MAX_TOKENS)
  std::string FinishReason;                    // "" on all but the last stream chunk
  std::string FinishMessage;
  int Index = 0;
};

struct PromptFeedback {
  std::string BlockReason;
};

struct GenerateContentResponse {
  std::vector<Candidate> Candidates;
  std::optional<geminiutil::PromptFeedback> PromptFeedback;
  std::optional<geminiutil::UsageMetadata> UsageMetadata;
  std::string ModelVersion;
  std::string ResponseID;

  // The first candidate's content, or nullptr when there is none.
  const geminiutil::Content* FirstContent() const;
  // The first candidate's non-thought text parts, concatenated.
  std::string Text() const;
  // The first candidate's function calls, in order.
  std::vector<geminiutil::FunctionCall> FunctionCalls() const;
};

// ---------------------------------------------------------------------------
// JSON, wire form

nlohmann::json ToJSON(const Part& p);
nlohmann::json ToJSON(const Content& c);
nlohmann::json ToJSON(const Schema& s);
nlohmann::json ToJSON(const FunctionDeclaration& d);
nlohmann::json ToJSON(const Tool& t);
nlohmann::json ToJSON(const GenerateContentResponse& r);
nlohmann::json ContentsToJSON(const std::vector<Content>& contents);
// The "generationConfig" object (temperature ... thinkingConfig); empty object
// when nothing is set. Whole numbers are written without a fraction
// ("temperature": 1, "topP": 0.95).
nlohmann::json GenerationConfigToJSON(const GenerateContentConfig& cfg);
// The whole request body: contents, generationConfig, tools, toolConfig,
// systemInstruction.
nlohmann::json BuildRequestJSON(const std::vector<Content>& contents,
                                const GenerateContentConfig& cfg);

// Decoders. They accept anything the API may send (missing members, unknown
// members, lower-case enums). Errors are Code::invalid_argument.
common::Result<Part> PartFromJSON(const nlohmann::json& j);
common::Result<Content> ContentFromJSON(const nlohmann::json& j);
common::Result<GenerateContentResponse> ResponseFromJSON(const nlohmann::json& j);
// Parses text, then ResponseFromJSON.
common::Result<GenerateContentResponse> DecodeResponse(std::string_view text);

// A request body read back (the stand-in and tests use this to check what was
// sent).
struct GenerateContentRequest {
  std::vector<Content> Contents;
  GenerateContentConfig Config;
};
common::Result<GenerateContentRequest> RequestFromJSON(const nlohmann::json& body);

// %v / %+v of a response: its single-line wire JSON (the same for both).
std::string FormatValue(const GenerateContentResponse& r, bool with_field_names);

}  // namespace geminiutil

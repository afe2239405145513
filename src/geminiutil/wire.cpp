// geminiutil/wire.cpp: JSON of the Gemini records, both directions.
#include "geminiutil/wire.hpp"

#include <cmath>
#include <limits>

namespace geminiutil {

using nlohmann::json;

namespace {

// Whole numbers go out without a fraction, as the API's own clients write them.
json Number(double v) {
  // The bound stays just under 2^53 (about 9.007e15), so a whole double that passes is exact and
  // fits std::int64_t. 1.0 becomes 1, while 0.95 stays a double. NaN and infinity fail isfinite
  // before the cast, whose result would be undefined for them.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.0e15) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

// Decoding reports a wrong member type as an error value, not an exception.
struct DecodeError {
  std::string what;
};

// Looks a member up and treats an explicit null like a missing one, which spares the other helpers
// a null case. The pointer refers into j and holds only while j is alive and unchanged.
const json* Member(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// A missing or null member gives "", but a wrong type throws DecodeError. That type is not a
// std::exception and is caught only in Decode(), so these helpers must run inside a Decode() call.
std::string String(const json& j, const char* name) {
  const json* m = Member(j, name);
  if (!m) return "";
  if (!m->is_string()) throw DecodeError{std::string("member \"") + name + "\" is not a string"};
  return m->get<std::string>();
}

bool Bool(const json& j, const char* name) {
  const json* m = Member(j, name);
  if (!m) return false;
  if (!m->is_boolean()) throw DecodeError{std::string("member \"") + name + "\" is not a boolean"};
  return m->get<bool>();
}

// Accepts the number forms a count may take: 12, 12.0 and "12" all give 12. A fraction is cut
// toward zero, so 3.7 gives 3; a missing member gives 0.
std::int64_t Int(const json& j, const char* name) {
  const json* m = Member(j, name);
  if (!m) return 0;
  if (m->is_number_integer() || m->is_number_unsigned()) return m->get<std::int64_t>();
  if (m->is_number_float()) return static_cast<std::int64_t>(m->get<double>());
  // Int64 counts may come as strings in proto JSON.
  if (m->is_string()) {
    try {
      // std::stoll throws on text without a leading number and on overflow. The empty catch lets
      // control fall to the DecodeError below; otherwise a standard exception would pass Decode(),
      // which does not catch it.
      return std::stoll(m->get<std::string>());
    } catch (...) {
    }
  }
  throw DecodeError{std::string("member \"") + name + "\" is not a number"};
}

// Keeps "not set" apart from 0, so a temperature of 0 that was sent reads back as 0 and not as
// absent.
std::optional<double> OptDouble(const json& j, const char* name) {
  const json* m = Member(j, name);
  if (!m) return std::nullopt;
  if (!m->is_number()) throw DecodeError{std::string("member \"") + name + "\" is not a number"};
  return m->get<double>();
}

// Reads through double, so 40 and 40.0 both give 40; a fraction is dropped.
std::optional<int> OptInt(const json& j, const char* name) {
  const json* m = Member(j, name);
  if (!m) return std::nullopt;
  if (!m->is_number()) throw DecodeError{std::string("member \"") + name + "\" is not a number"};
  return static_cast<int>(m->get<double>());
}

// A missing or null list gives an empty vector, but a null inside the list is an error like any
// other non-string element.
std::vector<std::string> Strings(const json& j, const char* name) {
  std::vector<std::string> out;
  const json* m = Member(j, name);
  if (!m) return out;
  if (!m->is_array()) throw DecodeError{std::string("member \"") + name + "\" is not a list"};
  for (const auto& v : *m) {
    if (!v.is_string()) throw DecodeError{std::string("member \"") + name + "\" holds a non-text"};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Guard used before reading members: Member() finds nothing in a non-object, so without this check
// an array or a number would decode as a record with every member absent. `what` names the record
// in the error text.
const json& Object(const json& j, const char* what) {
  if (!j.is_object()) throw DecodeError{std::string(what) + " is not an object"};
  return j;
}

// Walks the members that are present instead of looking up known names, because that is how
// unknown ones are noticed and saved in Other.
Part DecodePart(const json& j) {
  Object(j, "part");
  Part p;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    if (k == "text") {
      if (!v.is_string()) throw DecodeError{"member \"text\" is not a string"};
      // Assigning even an empty string makes the optional engaged, which is what lets ToJSON write
      // "text": "" back.
      p.Text = v.get<std::string>();
    } else if (k == "thought") {
      // Looks the member up again through j so that null and wrong types follow the rules of
      // Bool().
      p.Thought = Bool(j, "thought");
    } else if (k == "thoughtSignature") {
      p.ThoughtSignature = String(j, "thoughtSignature");
    } else if (k == "functionCall") {
      Object(v, "functionCall");
      FunctionCall fc;
      fc.ID = String(v, "id");
      fc.Name = String(v, "name");
      // Without "args" the call keeps the default empty object, so readers of Args find an object
      // in either case.
      if (const json* a = Member(v, "args")) {
        if (!a->is_object()) throw DecodeError{"functionCall args is not an object"};
        fc.Args = *a;
      }
      p.FunctionCall = std::move(fc);
    } else if (k == "functionResponse") {
      Object(v, "functionResponse");
      FunctionResponse fr;
      fr.ID = String(v, "id");
      fr.Name = String(v, "name");
      // Any JSON type is accepted here; a value that is not an object is wrapped later, when
      // ToJSON writes the part.
      if (const json* r = Member(v, "response")) fr.Response = *r;
      p.FunctionResponse = std::move(fr);
    } else {
      // ToJSON starts from Other, so whatever is stored here goes out again under the same key.
      p.Other[k] = v;
    }
  }
  return p;
}

Content DecodeContent(const json& j) {
  Object(j, "content");
  Content c;
  c.Role = String(j, "role");
  if (const json* parts = Member(j, "parts")) {
    if (!parts->is_array()) throw DecodeError{"member \"parts\" is not a list"};
    for (const auto& p : *parts) c.Parts.push_back(DecodePart(p));
  }
  return c;
}

// Calls itself for each property and for the item schema, so recursion is as deep as the nesting
// of the input. A DecodeError at any depth abandons the whole schema. Type is kept as spelled in
// the input, with no change of case.
Schema DecodeSchema(const json& j) {
  Object(j, "schema");
  Schema s;
  s.Type = String(j, "type");
  s.Description = String(j, "description");
  s.Format = String(j, "format");
  s.Enum = Strings(j, "enum");
  if (const json* props = Member(j, "properties")) {
    Object(*props, "properties");
    for (auto it = props->begin(); it != props->end(); ++it) {
      // The map sorts by name, so the order of properties in the input is not kept;
      // PropertyOrdering is what carries a wanted order.
      s.Properties.emplace(it.key(), DecodeSchema(it.value()));
    }
  }
  s.Required = Strings(j, "required");
  // Items is a shared pointer because a Schema cannot hold itself by value. Copies of a Schema
  // therefore share one Items object, and a change made through one copy shows in the others.
  if (const json* items = Member(j, "items")) s.Items = std::make_shared<Schema>(DecodeSchema(*items));
  // The check for presence comes first because Bool() alone would turn a missing member into
  // false, and ToJSON would then write "nullable": false.
  if (Member(j, "nullable")) s.Nullable = Bool(j, "nullable");
  s.PropertyOrdering = Strings(j, "propertyOrdering");
  return s;
}

GenerateContentResponse DecodeResponseObject(const json& j) {
  Object(j, "response");
  GenerateContentResponse r;
  if (const json* cands = Member(j, "candidates")) {
    if (!cands->is_array()) throw DecodeError{"member \"candidates\" is not a list"};
    for (const auto& cj : *cands) {
      Object(cj, "candidate");
      Candidate c;
      // Content stays unset when the candidate has none, which FirstContent() reports as nullptr.
      if (const json* content = Member(cj, "content")) c.Content = DecodeContent(*content);
      c.FinishReason = String(cj, "finishReason");
      c.FinishMessage = String(cj, "finishMessage");
      c.Index = static_cast<int>(Int(cj, "index"));
      r.Candidates.push_back(std::move(c));
    }
  }
  if (const json* pf = Member(j, "promptFeedback")) {
    Object(*pf, "promptFeedback");
    // An empty promptFeedback object still sets the optional, with BlockReason "", so its presence
    // can be told from its absence.
    r.PromptFeedback = PromptFeedback{String(*pf, "blockReason")};
  }
  if (const json* u = Member(j, "usageMetadata")) {
    Object(*u, "usageMetadata");
    UsageMetadata m;
    m.PromptTokenCount = Int(*u, "promptTokenCount");
    m.CandidatesTokenCount = Int(*u, "candidatesTokenCount");
    m.ThoughtsTokenCount = Int(*u, "thoughtsTokenCount");
    m.ToolUsePromptTokenCount = Int(*u, "toolUsePromptTokenCount");
    m.CachedContentTokenCount = Int(*u, "cachedContentTokenCount");
    m.TotalTokenCount = Int(*u, "totalTokenCount");
    r.UsageMetadata = m;
  }
  r.ModelVersion = String(j, "modelVersion");
  r.ResponseID = String(j, "responseId");
  return r;
}

// Runs f and turns both failure kinds, DecodeError from the helpers and the JSON library's own
// exceptions, into an InvalidArgument result. Other exceptions, such as running out of memory,
// pass through. The result type follows from what f returns, so one template serves parts,
// contents, responses and requests.
template <class F>
auto Decode(F&& f) -> common::Result<decltype(f())> {
  try {
    return f();
  } catch (const DecodeError& e) {
    return common::InvalidArgument(e.what);
  } catch (const json::exception& e) {
    return common::InvalidArgument(e.what());
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

const std::string& Part::TextOrEmpty() const {
  // Static so that the returned reference outlives the call. When the part has text, the reference
  // points into the part and lives only as long as that text.
  static const std::string kEmpty;
  return Text ? *Text : kEmpty;
}

// Works out the size from the length alone, without decoding or checking the alphabet. At most two
// trailing '=' are taken off first.
std::size_t Part::ThoughtSignatureSize() const {
  std::size_t n = ThoughtSignature.size();
  std::size_t pad = 0;
  while (pad < n && pad < 2 && ThoughtSignature[n - 1 - pad] == '=') ++pad;
  // Unpadded base64 is accepted too: every 4 characters carry 3 bytes.
  std::size_t chars = n - pad;
  // A rest of 2 characters carries 1 byte and a rest of 3 carries 2. "QQ==" leaves 2 characters,
  // giving 0 + 1 = 1; 6 unpadded characters give 3 + 1 = 4; an empty signature gives 0.
  return chars / 4 * 3 + (chars % 4 == 0 ? 0 : chars % 4 - 1);
}

Part TextPart(std::string text) {
  Part p;
  p.Text = std::move(text);
  return p;
}

// The ID is left empty and so is not sent; a caller answering a call that had an ID must set it on
// the returned part.
Part FunctionResponsePart(std::string name, nlohmann::json response) {
  Part p;
  p.FunctionResponse = FunctionResponse{"", std::move(name), std::move(response)};
  return p;
}

Content UserText(std::string text) { return NewContent("user", {TextPart(std::move(text))}); }

Content NewContent(std::string role, std::vector<Part> parts) {
  return Content{std::move(role), std::move(parts)};
}

// Looks at the front candidate only, even if a later one has content. The pointer refers into this
// response and must not be used after Candidates changes or the response is gone.
const Content* GenerateContentResponse::FirstContent() const {
  if (Candidates.empty() || !Candidates.front().Content) return nullptr;
  return &*Candidates.front().Content;
}

// Parts are joined with no separator. The result is "" when there is no content, and also when the
// content holds only thoughts or function calls.
std::string GenerateContentResponse::Text() const {
  std::string out;
  if (const Content* c = FirstContent()) {
    for (const auto& p : c->Parts) {
      if (!p.Thought && p.Text) out += *p.Text;
    }
  }
  return out;
}

std::vector<FunctionCall> GenerateContentResponse::FunctionCalls() const {
  std::vector<FunctionCall> out;
  if (const Content* c = FirstContent()) {
    for (const auto& p : c->Parts) {
      if (p.FunctionCall) out.push_back(*p.FunctionCall);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Encoding

json ToJSON(const Part& p) {
  // Other is laid down first so that the modelled members below win if a key occurs in both. The
  // type check matters because Other is a public field: setting a named member on an array or a
  // string would throw.
  json j = p.Other.is_object() ? p.Other : json::object();
  // Tests whether text is set, not whether it is non-empty, so an empty text survives the round
  // trip.
  if (p.Text) j["text"] = *p.Text;
  if (p.Thought) j["thought"] = true;
  if (!p.ThoughtSignature.empty()) j["thoughtSignature"] = p.ThoughtSignature;
  if (p.FunctionCall) {
    json fc = json::object();
    if (!p.FunctionCall->ID.empty()) fc["id"] = p.FunctionCall->ID;
    fc["name"] = p.FunctionCall->Name;
    // Leaving empty args out loses nothing, since DecodePart gives back an empty object when they
    // are missing.
    if (p.FunctionCall->Args.is_object() && !p.FunctionCall->Args.empty()) fc["args"] = p.FunctionCall->Args;
    j["functionCall"] = std::move(fc);
  }
  if (p.FunctionResponse) {
    json fr = json::object();
    if (!p.FunctionResponse->ID.empty()) fr["id"] = p.FunctionResponse->ID;
    fr["name"] = p.FunctionResponse->Name;
    // The wire form needs an object here, so another value is wrapped: the string "sunny" goes out
    // as {"output": "sunny"}. Reading it back gives the wrapped object, not the bare string.
    fr["response"] = p.FunctionResponse->Response.is_object() ? p.FunctionResponse->Response
                                                              : json{{"output", p.FunctionResponse->Response}};
    j["functionResponse"] = std::move(fr);
  }
  return j;
}

json ToJSON(const Content& c) {
  json j = json::object();
  if (!c.Role.empty()) j["role"] = c.Role;
  json parts = json::array();
  for (const auto& p : c.Parts) parts.push_back(ToJSON(p));
  // Written even when there are no parts, as an empty list.
  j["parts"] = std::move(parts);
  return j;
}

json ToJSON(const Schema& s) {
  json j = json::object();
  if (!s.Type.empty()) j["type"] = s.Type;
  if (!s.Description.empty()) j["description"] = s.Description;
  if (!s.Format.empty()) j["format"] = s.Format;
  if (!s.Enum.empty()) j["enum"] = s.Enum;
  if (!s.Properties.empty()) {
    json props = json::object();
    for (const auto& [name, sub] : s.Properties) props[name] = ToJSON(sub);
    j["properties"] = std::move(props);
  }
  if (!s.Required.empty()) j["required"] = s.Required;
  if (s.Items) j["items"] = ToJSON(*s.Items);
  // Tests whether the value is set, so an explicit false is sent; only an unset one is left out.
  if (s.Nullable) j["nullable"] = *s.Nullable;
  if (!s.PropertyOrdering.empty()) j["propertyOrdering"] = s.PropertyOrdering;
  return j;
}

json ToJSON(const FunctionDeclaration& d) {
  json j = json::object();
  j["name"] = d.Name;
  if (!d.Description.empty()) j["description"] = d.Description;
  if (d.Parameters) j["parameters"] = ToJSON(*d.Parameters);
  return j;
}

json ToJSON(const Tool& t) {
  json decls = json::array();
  for (const auto& d : t.FunctionDeclarations) decls.push_back(ToJSON(d));
  return json{{"functionDeclarations", std::move(decls)}};
}

json ToJSON(const GenerateContentResponse& r) {
  json j = json::object();
  if (!r.Candidates.empty()) {
    json cands = json::array();
    for (const auto& c : r.Candidates) {
      json cj = json::object();
      if (c.Content) cj["content"] = ToJSON(*c.Content);
      if (!c.FinishReason.empty()) cj["finishReason"] = c.FinishReason;
      if (!c.FinishMessage.empty()) cj["finishMessage"] = c.FinishMessage;
      // Always written, including 0, unlike the text members above it, which are left out when
      // empty.
      cj["index"] = c.Index;
      cands.push_back(std::move(cj));
    }
    j["candidates"] = std::move(cands);
  }
  if (r.PromptFeedback) j["promptFeedback"] = json{{"blockReason", r.PromptFeedback->BlockReason}};
  if (r.UsageMetadata) {
    const UsageMetadata& u = *r.UsageMetadata;
    json uj = json::object();
    uj["promptTokenCount"] = u.PromptTokenCount;
    // The optional counts are left out when 0, and Int() reads a missing count as 0, so the values
    // survive a round trip. The prompt and total counts are always written.
    if (u.CandidatesTokenCount) uj["candidatesTokenCount"] = u.CandidatesTokenCount;
    if (u.ThoughtsTokenCount) uj["thoughtsTokenCount"] = u.ThoughtsTokenCount;
    if (u.ToolUsePromptTokenCount) uj["toolUsePromptTokenCount"] = u.ToolUsePromptTokenCount;
    if (u.CachedContentTokenCount) uj["cachedContentTokenCount"] = u.CachedContentTokenCount;
    uj["totalTokenCount"] = u.TotalTokenCount;
    j["usageMetadata"] = std::move(uj);
  }
  if (!r.ModelVersion.empty()) j["modelVersion"] = r.ModelVersion;
  if (!r.ResponseID.empty()) j["responseId"] = r.ResponseID;
  return j;
}

json ContentsToJSON(const std::vector<Content>& contents) {
  // Starts as an array so that an empty conversation gives [] and not null.
  json arr = json::array();
  for (const auto& c : contents) arr.push_back(ToJSON(c));
  return arr;
}

json GenerationConfigToJSON(const GenerateContentConfig& cfg) {
  json g = json::object();
  // The test is for a set optional, so a temperature of 0 is sent, as the integer 0.
  if (cfg.Temperature) g["temperature"] = Number(*cfg.Temperature);
  if (cfg.TopP) g["topP"] = Number(*cfg.TopP);
  if (cfg.TopK) g["topK"] = *cfg.TopK;
  if (cfg.MaxOutputTokens) g["maxOutputTokens"] = *cfg.MaxOutputTokens;
  if (!cfg.ResponseMIMEType.empty()) g["responseMimeType"] = cfg.ResponseMIMEType;
  if (cfg.ResponseSchema) g["responseSchema"] = ToJSON(*cfg.ResponseSchema);
  if (cfg.ThinkingConfig) {
    json t = json::object();
    if (cfg.ThinkingConfig->IncludeThoughts) t["includeThoughts"] = *cfg.ThinkingConfig->IncludeThoughts;
    if (!cfg.ThinkingConfig->ThinkingLevel.empty()) t["thinkingLevel"] = cfg.ThinkingConfig->ThinkingLevel;
    if (cfg.ThinkingConfig->ThinkingBudget) t["thinkingBudget"] = *cfg.ThinkingConfig->ThinkingBudget;
    // A ThinkingConfig that is set but has no members still goes out as {}, which also makes
    // generationConfig non-empty and thus sent.
    g["thinkingConfig"] = std::move(t);
  }
  return g;
}

json BuildRequestJSON(const std::vector<Content>& contents, const GenerateContentConfig& cfg) {
  json body = json::object();
  body["contents"] = ContentsToJSON(contents);
  if (cfg.SystemInstruction) body["systemInstruction"] = ToJSON(*cfg.SystemInstruction);
  if (!cfg.Tools.empty()) {
    json tools = json::array();
    for (const auto& t : cfg.Tools) tools.push_back(ToJSON(t));
    body["tools"] = std::move(tools);
  }
  if (cfg.ToolConfig) {
    json tc = json::object();
    if (cfg.ToolConfig->FunctionCallingConfig) {
      json fcc = json::object();
      const auto& f = *cfg.ToolConfig->FunctionCallingConfig;
      if (!f.Mode.empty()) fcc["mode"] = f.Mode;
      if (!f.AllowedFunctionNames.empty()) fcc["allowedFunctionNames"] = f.AllowedFunctionNames;
      tc["functionCallingConfig"] = std::move(fcc);
    }
    // As with thinkingConfig, a ToolConfig that is set but empty is sent as {}.
    body["toolConfig"] = std::move(tc);
  }
  json g = GenerationConfigToJSON(cfg);
  if (!g.empty()) body["generationConfig"] = std::move(g);
  return body;
}

// ---------------------------------------------------------------------------
// Decoding

common::Result<Part> PartFromJSON(const json& j) {
  return Decode([&] { return DecodePart(j); });
}

common::Result<Content> ContentFromJSON(const json& j) {
  return Decode([&] { return DecodeContent(j); });
}

common::Result<GenerateContentResponse> ResponseFromJSON(const json& j) {
  return Decode([&] { return DecodeResponseObject(j); });
}

common::Result<GenerateContentResponse> DecodeResponse(std::string_view text) {
  // With exceptions off, a syntax error, including empty text, comes back as a discarded value,
  // which has to be tested before it is used as JSON.
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return common::InvalidArgument("response is not valid JSON");
  return ResponseFromJSON(j);
}

// Reads back what BuildRequestJSON writes. The whole body is decoded in one Decode() call, so the
// first wrong type anywhere gives an error and no partly filled request.
common::Result<GenerateContentRequest> RequestFromJSON(const json& body) {
  return Decode([&] {
    Object(body, "request");
    GenerateContentRequest req;
    if (const json* cs = Member(body, "contents")) {
      if (!cs->is_array()) throw DecodeError{"member \"contents\" is not a list"};
      for (const auto& c : *cs) req.Contents.push_back(DecodeContent(c));
    }
    // A reference into req, so the settings filled in below are part of the value returned at the
    // end.
    GenerateContentConfig& cfg = req.Config;
    if (const json* si = Member(body, "systemInstruction")) cfg.SystemInstruction = DecodeContent(*si);
    if (const json* tools = Member(body, "tools")) {
      if (!tools->is_array()) throw DecodeError{"member \"tools\" is not a list"};
      for (const auto& tj : *tools) {
        Object(tj, "tool");
        Tool t;
        if (const json* decls = Member(tj, "functionDeclarations")) {
          if (!decls->is_array()) throw DecodeError{"member \"functionDeclarations\" is not a list"};
          for (const auto& dj : *decls) {
            Object(dj, "functionDeclaration");
            FunctionDeclaration d;
            d.Name = String(dj, "name");
            d.Description = String(dj, "description");
            if (const json* params = Member(dj, "parameters")) d.Parameters = DecodeSchema(*params);
            t.FunctionDeclarations.push_back(std::move(d));
          }
        }
        cfg.Tools.push_back(std::move(t));
      }
    }
    if (const json* tc = Member(body, "toolConfig")) {
      Object(*tc, "toolConfig");
      ToolConfig out;
      if (const json* f = Member(*tc, "functionCallingConfig")) {
        Object(*f, "functionCallingConfig");
        out.FunctionCallingConfig = FunctionCallingConfig{String(*f, "mode"), Strings(*f, "allowedFunctionNames")};
      }
      cfg.ToolConfig = std::move(out);
    }
    if (const json* g = Member(body, "generationConfig")) {
      Object(*g, "generationConfig");
      cfg.Temperature = OptDouble(*g, "temperature");
      cfg.TopP = OptDouble(*g, "topP");
      cfg.TopK = OptInt(*g, "topK");
      cfg.MaxOutputTokens = OptInt(*g, "maxOutputTokens");
      cfg.ResponseMIMEType = String(*g, "responseMimeType");
      if (const json* rs = Member(*g, "responseSchema")) cfg.ResponseSchema = DecodeSchema(*rs);
      if (const json* t = Member(*g, "thinkingConfig")) {
        Object(*t, "thinkingConfig");
        ThinkingConfig tc;
        // Checked for presence first, as with "nullable", so that a missing member stays unset and
        // does not become false.
        if (Member(*t, "includeThoughts")) tc.IncludeThoughts = Bool(*t, "includeThoughts");
        tc.ThinkingLevel = String(*t, "thinkingLevel");
        tc.ThinkingBudget = OptInt(*t, "thinkingBudget");
        cfg.ThinkingConfig = std::move(tc);
      }
    }
    return req;
  });
}

std::string FormatValue(const GenerateContentResponse& r, bool /*with_field_names*/) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw. An
  // indent of -1 keeps the output on one line, and false leaves non-ASCII characters unescaped.
  return ToJSON(r).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace geminiutil

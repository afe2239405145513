// The automatic mode: one request offers the model every tool; when it calls
// some, one function-call round runs them side by side and a final streamed
// request (tools off) answers with their results; otherwise the first
// response is the answer.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "handlers/ai_internal.hpp"
#include "logger/logger.hpp"

namespace handlers {

namespace {

// The answer of a first response that called no tool: its own parts.
void collectOneResponse(Turn& turn, const geminiutil::GenerateContentResponse& resp, std::string& answer,
                        std::string& reasoning) {
  const geminiutil::Content* content = resp.FirstContent();
  logger::Debug("[AutoFunctionCall] Response has %d parts to process",
                content == nullptr ? 0 : content->Parts.size());
  // Without content both strings stay empty, and runAutomaticMode treats an empty answer as
  // failure and returns false.
  if (content == nullptr) return;
  for (size_t i = 0; i < content->Parts.size(); ++i) {
    const auto& part = content->Parts[i];
    // Thought parts carry text too, so this test has to come before the plain text one; in the
    // other order the model's thoughts would be streamed to the user as answer text.
    if (part.Thought && part.HasText()) {
      logger::Debug("[AutoFunctionCall] Part[%d]: thought_text (%d chars)", i, part.Text->size());
      // The blank line keeps one thought apart from the next: thoughts "a" and "b" give
      // "a\n\nb\n\n".
      reasoning += *part.Text + "\n\n";
    } else if (part.HasText()) {
      logger::Debug("[AutoFunctionCall] Part[%d]: regular_text (%d chars) - STREAMING TO FRONTEND", i,
                    part.Text->size());
      answer += *part.Text;
      // Each event carries the whole answer so far, not just the new piece: parts "Hel" and "lo"
      // send "Hel" and then "Hello". A receiver has to replace the text it shows, not append to
      // it.
      streamSSE(turn.events, "ai_response", answer);
      logger::Debug("[AutoFunctionCall] Streamed %d total chars so far", answer.size());
    } else {
      logger::Debug("[AutoFunctionCall] Part[%d]: empty or other type (Thought=%v, Text=%q)", i, part.Thought,
                    part.TextOrEmpty());
    }
  }
  logger::Debug("[AutoFunctionCall] Finished processing parts. Total response: %d chars, thoughts: %d chars",
                answer.size(), reasoning.size());
}

std::string describeCallPart(const geminiutil::Part& part) {
  // The label serves the debug log alone. A part counts as a call only when it has no text; one
  // with both is labelled by its text.
  if (part.FunctionCall && !part.HasText()) return "function_call (" + part.FunctionCall->Name + ")";
  if (!part.HasText()) return "unknown";
  if (part.Thought) return logger::Sprintf("thought_text (len=%d)", part.Text->size());
  return logger::Sprintf("TEXT (len=%d)", part.Text->size());
}

std::string describeCallPartContent(const geminiutil::Part& part) {
  if (!part.HasText() || part.Thought) return "";
  const std::string& text = *part.Text;
  // From 200 bytes on, the log gets the first 200 bytes and three dots; a text of 199 bytes is
  // logged whole.
  if (text.size() >= 200) return logger::Sprintf(" content: %q...", text.substr(0, 200));
  return logger::Sprintf(" content: %q", text);
}

std::string partType(const geminiutil::Part& part) {
  // Text is tested first, so a call part that also has text is logged as "text". Thoughts are not
  // told apart here because the caller logs that flag beside the type.
  if (part.HasText()) return "text";
  if (part.FunctionCall) return "functionCall(" + part.FunctionCall->Name + ")";
  if (part.FunctionResponse) return "functionResponse";
  return "unknown";
}

// The function-call round: announce the called tools, run them side by side,
// and build the conversation for the final request (the model's own message
// unchanged, then one function response per call, in call order: the result,
// or an error for a call that was not run). Returns nullopt when the response
// held no function call.
std::optional<std::vector<geminiutil::Content>> runFunctionCallRound(
    Turn& turn, const geminiutil::GenerateContentResponse& first,
    const std::vector<geminiutil::Content>& sent, const std::vector<std::string>& declared) {
  const geminiutil::Content* content = first.FirstContent();
  if (content == nullptr || content->Parts.empty()) return std::nullopt;

  std::vector<geminiutil::FunctionCall> calls;
  bool plainText = false;
  for (const auto& part : content->Parts) {
    if (part.FunctionCall) calls.push_back(*part.FunctionCall);
    if (part.HasText() && !part.Thought) plainText = true;
  }
  if (calls.empty()) return std::nullopt;

  logger::Info("[AutoFunctionCall] Gemini requested %d function call(s)", calls.size());
  logger::Debug("[AutoFunctionCall] Response has %d parts total", content->Parts.size());
  for (size_t i = 0; i < content->Parts.size(); ++i) {
    const auto& part = content->Parts[i];
    logger::Debug("[AutoFunctionCall] Part[%d]: %s%s", i, describeCallPart(part),
                  describeCallPartContent(part));
  }
  if (plainText) {
    logger::Error(
        "[AutoFunctionCall] WARNING: Response has non-thought TEXT alongside function calls - this "
        "text will be ignored. Gemini should only return thoughts + function calls.");
  } else {
    logger::Debug(
        "[AutoFunctionCall] Good: Response contains only thoughts and function calls (correct "
        "behavior)");
  }

  // Only what this request declared runs: a name the model made up, or one
  // that was registered but not offered this turn, is told so.
  std::vector<ToolCall> toolCalls;
  toolCalls.reserve(calls.size());
  for (const auto& call : calls) {
    ToolCall tc{call.Name, turn.env.registry->Get(call.Name), call.Args, ""};
    if (!tc.tool) {
      logger::Error("[AutoFunctionCall] Tool not found: %s", call.Name);
      tc.refused = "Unknown tool: " + call.Name + ".";
    } else if (std::find(declared.begin(), declared.end(), call.Name) == declared.end()) {
      logger::Error("[AutoFunctionCall] Tool not offered in this request: %s", call.Name);
      tc.tool = nullptr;
      tc.refused = "The tool " + call.Name + " is not available in this conversation.";
    }
    toolCalls.push_back(std::move(tc));
  }
  const std::vector<ToolOutcome> results =
      runToolCalls(turn, ToolMode::automatic, toolCalls, buildToolQuery(turn.messages));

  std::vector<geminiutil::Part> responses;
  responses.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& name = calls[i].Name;
    const std::string& text = results[i].text;
    responses.push_back(geminiutil::FunctionResponsePart(
        name, {{results[i].ran ? "result" : "error", text}}));
    logger::Debug("[AutoFunctionCall] Adding function response for %s: %d chars", name, text.size());
  }

  std::vector<geminiutil::Content> extended = sent;
  logger::Debug("[AutoFunctionCall] Gemini's response contains %d parts", content->Parts.size());
  for (size_t i = 0; i < content->Parts.size(); ++i) {
    const auto& part = content->Parts[i];
    logger::Debug("[AutoFunctionCall] Part %d: type=%s, thought=%v, thoughtSig=%v (sigLen=%d)", i,
                  partType(part), part.Thought, !part.ThoughtSignature.empty(),
                  part.ThoughtSignatureSize());
  }
  // The model's message goes back exactly as it came: thought signatures
  // must stay on their parts or the API refuses the request.
  extended.push_back(geminiutil::NewContent("model", content->Parts));
  logger::Debug("[AutoFunctionCall] Added model message with %d parts to conversation",
                content->Parts.size());
  extended.push_back(geminiutil::NewContent("user", responses));
  logger::Debug("[AutoFunctionCall] Added function responses as user message with %d parts",
                responses.size());
  logger::Debug("[AutoFunctionCall] Built conversation history with %d messages", extended.size());
  return extended;
}

// The final answer after a tool round: streams into `answer`/`reasoning`.
// Returns the error that broke the stream, if any (no retry).
std::optional<common::Error> streamFinalAnswer(Turn& turn, const geminiutil::Client& client,
                                               const std::vector<geminiutil::Content>& contents,
                                               const geminiutil::GenerateContentConfig& cfg,
                                               std::string& answer, std::string& reasoning) {
  PartCollector collect{turn, answer, reasoning, nullptr};
  auto st = client.GenerateContentStream(
      geminiutil::GetGeminiModel(), contents, cfg,
      [&](const geminiutil::GenerateContentResponse& chunk) {
        collect.Collect(chunk);
        return !turn.events.Writer().Cancelled();
      },
      [](const common::Error& skipped) {
        logger::Error("[AutoFunctionCall] Error unmarshaling Gemini stream chunk: %v", skipped);
      });
  if (st) return std::nullopt;
  logger::Error("[AutoFunctionCall] Error in final response stream: %v", st.error());
  return st.error();
}

}  // namespace

bool runAutomaticMode(Turn& turn, const std::vector<std::string>& allTools) {
  logger::Debug("[AutoFunctionCall] Available tools: %v", allTools);
  const auto contents = BuildGeminiMessages(turn.messages);

  auto client = turn.env.client();
  if (!client) {
    logger::Error("[AutoFunctionCall] Failed to get Gemini client: %v", client.error());
    streamSSE(turn.events, "ai_response", kNotConfigured);
    return true;  // no fallback without a client
  }

  auto declarations = turn.env.registry->GeminiToolDeclarations(allTools);
  logger::Debug("[AutoFunctionCall] Built %d tool declarations", allTools.size());

  geminiutil::GenerateContentConfig cfg;
  cfg.Temperature = 0;
  cfg.TopP = 1;
  cfg.TopK = 1;
  cfg.MaxOutputTokens = 1400;
  if (!declarations.empty()) {
    cfg.Tools = std::move(declarations);
    cfg.ToolConfig = geminiutil::ToolConfig{geminiutil::FunctionCallingConfig{std::string(geminiutil::kModeAuto), {}}};
    cfg.ThinkingConfig = geminiutil::ThinkingConfig{true, "MEDIUM", std::nullopt};
    logger::Debug("[AutoFunctionCall] Enabled function calling with AUTO mode, thinking level MEDIUM");
  }

  logger::Debug("[AutoFunctionCall] Sending initial request to Gemini with %d messages", contents.size());
  std::optional<geminiutil::GenerateContentResponse> last;  // the last attempt's response, if no error
  int attempts = 0;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    attempts = attempt;
    if (attempt > 1) {
      logger::Info("[AutoFunctionCall] Retry attempt %d/%d for initial request", attempt, kMaxAttempts);
      metrics::GeminiRetry(metrics::GeminiRequest::automatic);
      turn.env.sleep(std::chrono::seconds(attempt));
    }
    auto resp = (*client)->GenerateContent(geminiutil::GetGeminiModel(), contents, cfg);
    if (!resp) {
      last.reset();
      logger::Error("[AutoFunctionCall] Gemini request failed (attempt %d/%d): %v", attempt, kMaxAttempts,
                    resp.error());
      // Only what the retry rule calls retryable is asked again; any other
      // error would come back the same.
      if (!geminiutil::IsRetryable(resp.error())) break;
      if (attempt < kMaxAttempts) logger::Info("[AutoFunctionCall] Retryable error detected, will retry...");
      continue;
    }
    last = std::move(*resp);
    if (last->FirstContent() != nullptr) {
      logger::Debug("[AutoFunctionCall] Successfully received response with %d candidates",
                    last->Candidates.size());
      break;
    }
    logger::Error("[AutoFunctionCall] Response missing candidates (attempt %d/%d)", attempt, kMaxAttempts);
  }

  if (!last || last->Candidates.empty()) {
    logger::Error("[AutoFunctionCall] Failed to get valid response after %d attempts, falling back to manual mode",
                  attempts);
    logger::Info("[AutoFunctionCall] Falling back to manual mode due to persistent errors");
    return false;
  }

  std::string answer;
  std::string reasoning;
  logger::Debug("[AutoFunctionCall] Processing round %d/2", 1);
  // The names the request declared: the offered ones that are registered.
  std::vector<std::string> declaredNames;
  for (const auto& t : cfg.Tools) {
    for (const auto& d : t.FunctionDeclarations) declaredNames.push_back(d.Name);
  }
  if (auto extended = runFunctionCallRound(turn, *last, contents, declaredNames)) {
    logger::Debug("[AutoFunctionCall] Function calls handled in round %d, conversation has %d messages", 1,
                  extended->size());
    logger::Info("[AutoFunctionCall] Tools executed. Requesting final response with FunctionCallingMode=NONE");
    logger::Debug("[AutoFunctionCall] Streaming final response (tools disabled)");
    geminiutil::GenerateContentConfig finalCfg = cfg;
    finalCfg.Tools.clear();
    finalCfg.ToolConfig.reset();
    if (auto broke = streamFinalAnswer(turn, **client, *extended, finalCfg, answer, reasoning)) {
      if (answerShown(answer)) {
        interruptAnswer(turn, AnswerSource::automatic, answer, reasoning, broke->message);
        return true;
      }
      // Nothing shown: as if the request had failed before its stream.
      answer.clear();
    }
  } else {
    logger::Debug("[AutoFunctionCall] No function calls in round %d, processing final response", 1);
    collectOneResponse(turn, *last, answer, reasoning);
  }

  if (answer.empty()) {
    logger::Error("[AutoFunctionCall] No final response generated after function calling rounds");
    return false;
  }
  logger::Debug("[AutoFunctionCall] Finalizing response with %d chars", answer.size());
  recordAssistantTurn(turn, AnswerSource::automatic, answer, reasoning);
  logger::Debug("[AutoFunctionCall] Multi-turn function calling completed successfully");
  return true;
}

}  // namespace handlers

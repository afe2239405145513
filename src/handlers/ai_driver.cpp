// The generation driver: picks the automatic or the manual mode for one chat
// turn and falls back from one source to the next.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "common/env.hpp"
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
  if (content == nullptr) return;
  for (size_t i = 0; i < content->Parts.size(); ++i) {
    const auto& part = content->Parts[i];
    // A thought is recognised before plain text because it has text as well; it goes to the stored
    // reasoning and is not sent as an "ai_response" event.
    if (part.Thought && part.HasText()) {
      logger::Debug("[AutoFunctionCall] Part[%d]: thought_text (%d chars)", i, part.Text->size());
      reasoning += *part.Text + "\n\n";
    } else if (part.HasText()) {
      logger::Debug("[AutoFunctionCall] Part[%d]: regular_text (%d chars) - STREAMING TO FRONTEND", i,
                    part.Text->size());
      answer += *part.Text;
      // The accumulated answer is sent again with each text part, so the latest event alone holds
      // all the text up to that point.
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

}  // namespace

GenerationEnv DefaultGenerationEnv() {
  GenerationEnv env;
  // This blocks the calling thread for the whole pause. Callers may pass seconds, which convert to
  // milliseconds without loss.
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.client = [] { return geminiutil::GetGeminiClient(); };
  env.registry = &tools::DefaultRegistry();
  // The pool is fetched when it is asked for, not when the environment is built. The explicit
  // reference return type matters: without it the lambda would try to return the pool by value.
  env.pool = []() -> db::Pool& { return db::DB(); };
  return env;
}

// The result tells the driver whether to stop. True covers a recorded answer and also a client
// that could not be had, where the user has already been told; false passes the turn to the next
// source.
bool runAutomaticMode(Turn& turn, const std::vector<std::string>& allTools) {
  logger::Debug("[AutoFunctionCall] Available tools: %v", allTools);
  const auto contents = toContents(BuildGeminiMessages(turn.messages));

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
  // The calling mode and thinking settings are set only together with tools; an empty declaration
  // list leaves all three unset.
  if (!declarations.empty()) {
    cfg.Tools = std::move(declarations);
    cfg.ToolConfig = geminiutil::ToolConfig{geminiutil::FunctionCallingConfig{std::string(geminiutil::kModeAuto), {}}};
    cfg.ThinkingConfig = geminiutil::ThinkingConfig{true, "MEDIUM", std::nullopt};
    logger::Debug("[AutoFunctionCall] Enabled function calling with AUTO mode, thinking level MEDIUM");
  }

  logger::Debug("[AutoFunctionCall] Sending initial request to Gemini with %d messages", contents.size());
  std::optional<geminiutil::GenerateContentResponse> last;  // the last attempt's response, if no error
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (attempt > 1) {
      logger::Info("[AutoFunctionCall] Retry attempt %d/%d for initial request", attempt, kMaxAttempts);
      metrics::GeminiRetry(metrics::GeminiRequest::automatic);
      // The wait in seconds equals the number of the attempt about to start, so the second attempt
      // waits 2 seconds and the first does not wait.
      turn.env.sleep(std::chrono::seconds(attempt));
    }
    auto resp = (*client)->GenerateContent(geminiutil::GetGeminiModel(), contents, cfg);
    if (!resp) {
      // After an error, the response of an earlier attempt must not survive, or the check below
      // the loop would accept it as the latest outcome.
      last.reset();
      logger::Error("[AutoFunctionCall] Gemini request failed (attempt %d/%d): %v", attempt, kMaxAttempts,
                    resp.error());
      if (attempt < kMaxAttempts && geminiutil::IsRetryable(resp.error())) {
        logger::Info("[AutoFunctionCall] Retryable error detected, will retry...");
      }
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

  // This catches a last attempt that failed or brought no candidates. Candidates without content
  // get past it but produce no text, and the empty answer check ends those with false too.
  if (!last || last->Candidates.empty()) {
    logger::Error("[AutoFunctionCall] Failed to get valid response after %d attempts, falling back to manual mode",
                  kMaxAttempts);
    logger::Info("[AutoFunctionCall] Falling back to manual mode due to persistent errors");
    return false;
  }

  std::string answer;
  std::string reasoning;
  logger::Debug("[AutoFunctionCall] Processing round %d/2", 1);
  // The conversation that comes back already includes the model's calls and the tool results, so
  // it replaces `contents` in the final request.
  if (auto extended = handleAutomaticFunctionCalling(turn, *last, contents)) {
    logger::Debug("[AutoFunctionCall] Function calls handled in round %d, conversation has %d messages", 1,
                  extended->size());
    logger::Info("[AutoFunctionCall] Tools executed. Requesting final response with FunctionCallingMode=NONE");
    logger::Debug("[AutoFunctionCall] Streaming final response (tools disabled)");
    geminiutil::GenerateContentConfig finalCfg = cfg;
    // Clearing the tools and their mode leaves the model only text to answer with, so no further
    // tool round can start; the other settings stay as in the first request.
    finalCfg.Tools.clear();
    finalCfg.ToolConfig.reset();
    streamAutomaticFinalAnswer(turn, **client, *extended, finalCfg, answer, reasoning);
  } else {
    logger::Debug("[AutoFunctionCall] No function calls in round %d, processing final response", 1);
    collectOneResponse(turn, *last, answer, reasoning);
  }

  // Reasoning without any answer text counts as no answer, and nothing is recorded for it here.
  if (answer.empty()) {
    logger::Error("[AutoFunctionCall] No final response generated after function calling rounds");
    return false;
  }
  logger::Debug("[AutoFunctionCall] Finalizing response with %d chars", answer.size());
  recordAssistantTurn(turn, AnswerSource::automatic, answer, reasoning);
  logger::Debug("[AutoFunctionCall] Multi-turn function calling completed successfully");
  return true;
}

// The sources are tried in a fixed order: automatic mode, manual mode, then the canned or the
// direct stream. Each of the first two reports by its return value whether the turn is finished,
// and only a false lets the next one start.
void GenerateAIResponseStreamWith(const GenerationEnv& env, http::ResponseWriter& w,
                                  const std::vector<AIMessage>& messages, const db::Bot& bot,
                                  const std::string& chatID, std::int64_t botID,
                                  const std::vector<std::string>& coreTools,
                                  const std::vector<std::string>& optionalTools) {
  // The test comes before the event stream is built, so the refusal can still go out as an
  // ordinary HTTP error with status 500.
  if (!w.CanFlush()) {
    http::Error(w, "Streaming unsupported!", 500);
    return;
  }
  SSEStream events(w);
  // One turn object serves all sources, so a fallback writes to the same event stream as the
  // source before it.
  Turn turn{env, events, messages, bot, chatID, botID};

  // The setting is read again for each turn, and only the exact text "true" turns the automatic
  // mode on; "1" or "TRUE" gives the manual mode.
  const bool automatic = common::Getenv("ENABLE_AUTO_FUNCTION_CALLING") == "true";
  logger::Info("[FunctionCalling] Mode: %s", automatic ? "AUTOMATIC" : "MANUAL");
  logger::Debug("[ToolSelect] Dynamic coreTools: %v", coreTools);
  logger::Debug("[ToolSelect] Dynamic optionalTools: %v", optionalTools);

  if (automatic && !messages.empty()) {
    logger::Debug("[AutoFunctionCall] Starting automatic function calling mode");
    // In this mode the model itself chooses, so the core and optional tools are offered as one
    // list, core tools first.
    std::vector<std::string> allTools = coreTools;
    allTools.insert(allTools.end(), optionalTools.begin(), optionalTools.end());
    if (runAutomaticMode(turn, allTools)) return;
  }

  logger::Debug("[ManualMode] Using manual tool selection");
  // Manual mode needs a user entry at the end. An empty conversation, or one that ends with
  // another role, goes straight to the last sources. The emptiness test must stand first, since
  // back() on an empty vector is undefined.
  if (!messages.empty() && messages.back().Role == "user") {
    if (runManualMode(turn, coreTools, optionalTools)) return;
  }

  // These are the last sources and nothing follows them, so no result is checked. The canned text
  // is used only when the variable is exactly "1".
  if (common::Getenv("TEST_STREAM_MARKDOWN") == "1") {
    streamCannedMarkdown(turn);
  } else {
    streamDirectFallback(turn);
  }
}

void GenerateAIResponseStream(http::ResponseWriter& w, const std::vector<AIMessage>& messages,
                              const db::Bot& bot, const std::string& chatID, std::int64_t botID,
                              const std::vector<std::string>& coreTools,
                              const std::vector<std::string>& optionalTools) {
  // The environment is built on the first call and shared by all later ones. C++ makes this
  // initialisation thread-safe, and const keeps concurrent turns from changing its members. A
  // caller that needs another client, registry or way of waiting uses GenerateAIResponseStreamWith
  // directly.
  static const GenerationEnv env = DefaultGenerationEnv();
  GenerateAIResponseStreamWith(env, w, messages, bot, chatID, botID, coreTools, optionalTools);
}

}  // namespace handlers

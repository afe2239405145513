// The manual mode: the bot's core tools run on every visitor turn, a small
// model request picks optional tools, all run side by side, and their usable
// results go into the conversation as assistant entries for the answer with
// tool results, a streamed request with its own retries.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "handlers/ai_internal.hpp"
#include "logger/logger.hpp"

namespace handlers {

namespace {

// The small request that picks optional tools.
common::Result<std::vector<std::string>> selectOptionalTools(
    const GenerationEnv& env, const std::string& userQuery,
    const std::vector<std::string>& optionalTools) {
  // Three outcomes: an error when the client, the request or the content is missing, an empty list
  // when the reply cannot be parsed, and otherwise the parsed names. The caller treats the first
  // two alike, so tool selection cannot stop the turn.
  logger::Debug("[ToolSelect] User query for tool selection: %s", userQuery);
  const std::string prompt = buildToolSelectionPrompt(userQuery, optionalTools);
  logger::Debug("[ToolSelect] Tool selection prompt: %s", prompt);

  auto client = env.client();
  // The error is wrapped again because the client's result and this function's result hold
  // different value types.
  if (!client) return std::unexpected(client.error());

  // Temperature 0 and TopK 1 make the model take its likeliest token, which keeps the choice as
  // steady as possible for the same prompt. The reply is limited to 64 tokens, so it has room for
  // a short list of names only.
  geminiutil::GenerateContentConfig cfg;
  cfg.Temperature = 0;
  cfg.TopP = 1;
  cfg.TopK = 1;
  cfg.MaxOutputTokens = 64;
  auto resp = (*client)->GenerateContent(geminiutil::GetGeminiModel(), {geminiutil::UserText(prompt)}, cfg);
  if (!resp) return std::unexpected(resp.error());

  const geminiutil::Content* content = resp->FirstContent();
  if (content == nullptr || content->Parts.empty()) {
    return common::Fail("no candidates in gemini response");
  }
  // Only the first part is read; later parts of the reply play no role in the selection.
  const std::string& reply = content->Parts.front().TextOrEmpty();
  logger::Debug("[ToolSelect] LLM tool selection raw reply: %s", reply);

  std::string parseError;
  // The parser reports failure by an empty result and puts the reason in `parseError`, which is
  // used for the log line alone.
  auto names = parseToolSelectionReply(reply, &parseError);
  if (!names) {
    logger::Error("[ToolSelect] Failed to parse tool selection JSON: %v", parseError);
    return std::vector<std::string>{};
  }
  return *names;
}

std::string chunkJSON(const geminiutil::GenerateContentResponse& r) {
  try {
    // Bytes that are not valid UTF-8 are replaced rather than thrown on, so logging a chunk does
    // not break off the stream callback.
    return geminiutil::ToJSON(r).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return logger::Sprintf("%+v", r);
  }
}

// The answer with tool results, with its retries.
void streamAnswerWithToolResults(Turn& turn, const std::vector<AIMessage>& conversation) {
  const auto contents = BuildGeminiMessages(conversation);
  logger::Debug("[AIStream] Sending final prompt to Gemini for streaming response (with tool results)...");

  auto client = turn.env.client();
  if (!client) {
    streamSSE(turn.events, "ai_response", kNotConfigured);
    return;
  }

  const geminiutil::GenerateContentConfig cfg = answerConfig();

  std::string reasoning;  // shared by all attempts
  std::string answer;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    answer.clear();
    std::vector<std::string> kept;
    PartCollector collect{turn, answer, reasoning,
                          [&turn] { streamSSE(turn.events, "tool_result", "", "thinking"); }, true};
    auto st = (*client)->GenerateContentStream(
        geminiutil::GetGeminiModel(), contents, cfg,
        [&](const geminiutil::GenerateContentResponse& chunk) {
          std::string json = chunkJSON(chunk);
          logger::Debug("[AIStream] Gemini streaming response JSON: %s", json);
          kept.push_back(std::move(json));
          collect.Collect(chunk);
          return !turn.events.Writer().Cancelled();
        },
        [](const common::Error& skipped) {
          logger::Error("[AIStream] Error unmarshaling Gemini stream chunk: %v", skipped);
        });

    if (!st) {
      logger::Error("[AIStream] Error decoding Gemini SDK stream chunk: %v", st.error());
      // Text already shown is kept: a retry would take it back from the
      // visitor and start over.
      if (answerShown(answer)) {
        interruptAnswer(turn, AnswerSource::toolResults, answer, reasoning, st.error().message);
        return;
      }
      if (!geminiutil::IsRetryable(st.error())) {
        streamSSE(turn.events, "ai_response", kTechnicalDifficulties);
        return;
      }
      logger::Info("[AIStream] Retryable API error detected, attempting retry...");
      if (attempt < kMaxAttempts) {
        metrics::GeminiRetry(metrics::GeminiRequest::tool_answer);
        turn.env.sleep(std::chrono::seconds(attempt));
        continue;
      }
      logger::Error("[AIStream] Gemini stream repeatedly failed with retryable errors; aborting.");
      answer.clear();  // white space at most: nothing to keep
    }

    if (!answer.empty()) break;
    logger::Error("[AIStream] Gemini streaming completed but no text was received (attempt %d/%d).",
                  attempt, kMaxAttempts);
    for (size_t i = 0; i < kept.size(); ++i) {
      logger::Error("[AIStream] Empty-stream chunk %d payload: %s", i, kept[i]);
    }
    if (attempt < kMaxAttempts) {
      logger::Info("[AIStream] Retrying empty Gemini stream...");
      metrics::GeminiRetry(metrics::GeminiRequest::tool_answer);
      turn.env.sleep(std::chrono::seconds(attempt));
    }
  }

  finishStreamedAnswer(turn, AnswerSource::toolResults, answer, reasoning);
}

}  // namespace

bool runManualMode(Turn& turn, const std::vector<std::string>& coreTools,
                   const std::vector<std::string>& optionalTools) {
  logger::Debug("[ToolRun] Using toolQuery for tools: %q", buildToolQuery(turn.messages));
  const std::string& visitorText = turn.messages.back().Content;

  std::vector<ToolCall> calls;
  for (const auto& name : coreTools) {
    if (auto tool = turn.env.registry->Get(name)) calls.push_back({name, tool});
  }
  // A failed selection only means no optional tool this turn.
  std::vector<std::string> selected = selectOptionalTools(turn.env, visitorText, optionalTools)
                                          .value_or(std::vector<std::string>{});
  logger::Debug("[ToolSelect] LLM selected optional tools: %v", selected);
  for (const auto& name : selected) {
    if (auto tool = turn.env.registry->Get(name)) calls.push_back({name, tool});
  }
  std::vector<std::string> jobNames;
  for (const auto& call : calls) jobNames.push_back(call.name);
  logger::Debug("[ToolSelect] Jobs to be run: %v", jobNames);

  // A tool named twice (a core tool also selected) runs once; both entries
  // carry its text. The selection may name send_email even when it was not
  // offered: the prompt asks for it on a contact form.
  const std::vector<ToolOutcome> results = runToolCalls(turn, ToolMode::manual, calls, visitorText);

  std::vector<AIMessage> toolEntries;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!results[i].ran) continue;
    const std::string& result = results[i].text;
    if (!isUsableToolResult(result)) continue;
    toolEntries.push_back({"assistant", "Tool result for " + calls[i].name + ":\n" + result});
  }
  if (toolEntries.empty()) return false;

  streamAnswerWithToolResults(turn, buildToolResultConversation(turn.messages, toolEntries));
  return true;
}

}  // namespace handlers

// Final answers through the model client: collecting answer and reasoning
// text from responses, the automatic mode's final stream, the manual mode's
// answer with tool results (with its retries), and recording the turn.
#include <chrono>
#include <string>
#include <vector>

#include "db/chatlog.hpp"
#include "handlers/ai_internal.hpp"
#include "logger/logger.hpp"

namespace handlers {

// Carries over only the role and text of a message, one text part per message and in the same
// order. An empty list gives an empty result.
std::vector<geminiutil::Content> toContents(const std::vector<GeminiMessage>& messages) {
  std::vector<geminiutil::Content> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    out.push_back(geminiutil::NewContent(m.Role, {geminiutil::TextPart(m.Text)}));
  }
  return out;
}

// Works on one chunk and keeps its state between calls, so a stream is read by calling it on the
// same collector for each chunk in order. A response without content changes nothing. Text is
// appended through references, so the caller's strings already hold the new text when this
// returns.
void PartCollector::Collect(const geminiutil::GenerateContentResponse& r) {
  const geminiutil::Content* content = r.FirstContent();
  if (content == nullptr) return;
  for (const auto& part : content->Parts) {
    if (part.Thought) {
      if (logThoughts) logger::Debug("[AIStream] Collecting thought part for admin logging");
      if (part.HasText()) reasoning += *part.Text + "\n\n";
      // Thoughts leave the loop here, so they neither reach the visitor's answer nor set
      // `started`.
      continue;
    }
    if (!part.HasText()) continue;
    // The flag belongs to the collector, not the response: a new collector over the same strings
    // runs the hook again.
    if (!started) {
      started = true;
      if (beforeFirstText) beforeFirstText();
    }
    answer += *part.Text;
    // The event replaces the earlier one rather than adding to it: the parts "Hel" and "lo" give
    // the events "Hel" and "Hello".
    streamSSE(turn.events, "ai_response", answer);
  }
}

void recordAssistantTurn(Turn& turn, AnswerSource source, const std::string& answer,
                         const std::string& reasoning) {
  // In AnswerSource order.
  static constexpr metrics::TurnMode kModes[] = {metrics::TurnMode::automatic, metrics::TurnMode::manual,
                                                 metrics::TurnMode::direct, metrics::TurnMode::canned};
  // The enum value is the index, so directFallback (2) picks TurnMode::direct. A new AnswerSource
  // needs its entry at the same position, or the lookup picks the wrong mode or reads past the
  // table. The turn is counted before the save, so a failed save does not take it out of the
  // metric.
  metrics::TurnAnswered(kModes[static_cast<int>(source)]);
  const std::string text = recordedText(answer, reasoning);
  if (!reasoning.empty()) {
    if (source == AnswerSource::automatic) {
      logger::Debug("[AutoFunctionCall] Saved %d chars of thinking for admin analysis", reasoning.size());
    } else {
      logger::Debug("[AIStream] Saved %d chars of thinking for admin analysis", reasoning.size());
    }
  }
  // The automatic mode counts and checks the reasoning block too; the other
  // sources only the answer; the canned stream is never low quality.
  const std::string& basis = source == AnswerSource::automatic ? text : answer;
  db::ChatMessage msg;
  msg.ChatID = turn.chatID;
  msg.Role = "assistant";
  msg.Message = text;
  // Whole seconds since the epoch, written as a decimal string.
  msg.Created = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  msg.PromptTokens = estimatePromptTokens(turn.messages);
  msg.CompletionTokens = estimateCompletionTokens(basis);
  msg.TotalTokens = msg.PromptTokens + msg.CompletionTokens;
  msg.LowQ = (source != AnswerSource::cannedStream && basis.find("<lowq>") != std::string::npos) ? 1 : 0;
  // A failed save is only logged: the caller gets no sign of it, and the answer has already been
  // streamed by then.
  if (auto st = db::SaveChatMessage(msg, turn.botID); !st) {
    logger::Error("Error saving assistant message: %v", st.error());
  }
}

// Makes a single attempt and records nothing. Text collected before an error stays in `answer` and
// `reasoning`, so the caller decides from those strings what to do next.
void streamAutomaticFinalAnswer(Turn& turn, const geminiutil::Client& client,
                                const std::vector<geminiutil::Content>& contents,
                                const geminiutil::GenerateContentConfig& cfg, std::string& answer,
                                std::string& reasoning) {
  // No hook and no thought logging here: the null function is skipped by the collector's check,
  // and `logThoughts` keeps its default of false.
  PartCollector collect{turn, answer, reasoning, nullptr};
  auto st = client.GenerateContentStream(geminiutil::GetGeminiModel(), contents, cfg,
                                         [&](const geminiutil::GenerateContentResponse& chunk) {
                                           collect.Collect(chunk);
                                           // Asked after the chunk is collected, so the text of
                                           // the chunk that meets a cancelled writer is still in
                                           // `answer`.
                                           return !turn.events.Writer().Cancelled();
                                         });
  if (!st) logger::Error("[AutoFunctionCall] Error in final response stream: %v", st.error());
}

namespace {

std::string chunkJSON(const geminiutil::GenerateContentResponse& r) {
  try {
    // The replace handler turns invalid UTF-8 into the replacement character instead of throwing,
    // so a damaged chunk can still be logged. The catch covers what else the JSON library may
    // throw.
    return geminiutil::ToJSON(r).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return logger::Sprintf("%+v", r);
  }
}

}  // namespace

// Tries up to three times, on retryable errors and on streams without text, waiting 1 s and then 2
// s. It ends with a recorded turn or with an event that tells the visitor about the failure.
void streamAnswerWithToolResults(Turn& turn, const std::vector<AIMessage>& conversation) {
  const auto contents = toContents(BuildGeminiMessages(conversation));
  logger::Debug("[AIStream] Sending final prompt to Gemini for streaming response (with tool results)...");

  auto client = turn.env.client();
  if (!client) {
    streamSSE(turn.events, "ai_response", kNotConfigured);
    return;
  }

  geminiutil::GenerateContentConfig cfg;
  cfg.Temperature = 1;
  cfg.TopP = 0.95;
  cfg.TopK = 40;
  cfg.MaxOutputTokens = 1400;

  std::string reasoning;  // shared by all attempts
  std::string answer;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    // Each attempt starts its answer afresh, while thoughts from failed attempts stay in
    // `reasoning` and are recorded with the final answer.
    answer.clear();
    std::vector<std::string> kept;
    // Built anew for each attempt so that `started` is false again: the "thinking" tool_result
    // event goes out before the first text of each attempt that yields some.
    PartCollector collect{turn, answer, reasoning,
                          [&turn] { streamSSE(turn.events, "tool_result", "", "thinking"); }, true};
    auto st = (*client)->GenerateContentStream(
        geminiutil::GetGeminiModel(), contents, cfg,
        [&](const geminiutil::GenerateContentResponse& chunk) {
          std::string json = chunkJSON(chunk);
          logger::Debug("[AIStream] Gemini streaming response JSON: %s", json);
          // Must follow the log line, because the move empties `json`. The payloads are kept for
          // the case where the attempt ends without text.
          kept.push_back(std::move(json));
          collect.Collect(chunk);
          return !turn.events.Writer().Cancelled();
        });

    if (!st) {
      logger::Error("[AIStream] Error decoding Gemini SDK stream chunk: %v", st.error());
      // A permanent error ends the turn at once. Nothing is recorded, even if part of an answer
      // was already streamed.
      if (!geminiutil::IsRetryable(st.error())) {
        streamSSE(turn.events, "ai_response", kTechnicalDifficulties);
        return;
      }
      logger::Info("[AIStream] Retryable API error detected, attempting retry...");
      if (attempt < kMaxAttempts) {
        metrics::GeminiRetry(metrics::GeminiRequest::tool_answer);
        turn.env.sleep(std::chrono::seconds(attempt));
        continue;  // whatever text came before the error is dropped
      }
      // The last attempt falls through instead of returning: text received before the error still
      // counts as the answer below, and without text the chunks are logged and the loop ends.
      logger::Error("[AIStream] Gemini stream repeatedly failed with retryable errors; aborting.");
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

  // The loop accepts a whitespace-only answer as text, but it is not worth recording, so the
  // trimmed check sends it to the error event.
  if (!trimSpace(answer).empty()) {
    recordAssistantTurn(turn, AnswerSource::toolResults, answer, reasoning);
  } else {
    streamSSE(turn.events, "ai_response", kTechnicalDifficulties);
  }
}

}  // namespace handlers

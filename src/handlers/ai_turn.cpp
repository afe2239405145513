// One chat turn of answer generation: the driver that tries the sources in
// order (automatic mode, manual mode, then the canned stream or the direct
// fallback), and the steps every source shares: collecting answer and
// reasoning text from responses, running a round of tool calls side by side
// with one result per call, and recording the assistant turn.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/chatlog.hpp"
#include "db/pool.hpp"
#include "handlers/ai_internal.hpp"
#include "handlers/settings.hpp"
#include "logger/logger.hpp"

namespace handlers {

GenerationEnv DefaultGenerationEnv() {
  GenerationEnv env;
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.client = [] { return geminiutil::GetGeminiClient(); };
  env.registry = &tools::DefaultRegistry();
  env.pool = []() -> db::Pool& { return db::DB(); };
  const auto settings = CurrentSettings();
  env.automatic = settings->automaticFunctionCalling;
  env.testStream = settings->testStreamMarkdown;
  return env;
}

void GenerateAIResponseStreamWith(const GenerationEnv& env, http::ResponseWriter& w,
                                  const std::vector<AIMessage>& messages, const db::Bot& bot,
                                  const std::string& chatID, std::int64_t botID,
                                  const std::vector<std::string>& coreTools,
                                  const std::vector<std::string>& optionalTools) {
  if (!w.CanFlush()) {
    http::Error(w, "Streaming unsupported!", 500);
    return;
  }
  SSEStream events(w);
  Turn turn{env, events, messages, bot, chatID, botID};

  const bool automatic = env.automatic;
  logger::Info("[FunctionCalling] Mode: %s", automatic ? "AUTOMATIC" : "MANUAL");
  logger::Debug("[ToolSelect] Dynamic coreTools: %v", coreTools);
  logger::Debug("[ToolSelect] Dynamic optionalTools: %v", optionalTools);

  if (automatic && !messages.empty()) {
    logger::Debug("[AutoFunctionCall] Starting automatic function calling mode");
    std::vector<std::string> allTools = coreTools;
    allTools.insert(allTools.end(), optionalTools.begin(), optionalTools.end());
    if (runAutomaticMode(turn, allTools)) return;
  }

  logger::Debug("[ManualMode] Using manual tool selection");
  if (!messages.empty() && messages.back().Role == "user") {
    if (runManualMode(turn, coreTools, optionalTools)) return;
  }

  if (env.testStream) {
    streamCannedMarkdown(turn);
  } else {
    streamDirectFallback(turn);
  }
}

void GenerateAIResponseStream(http::ResponseWriter& w, const std::vector<AIMessage>& messages,
                              const db::Bot& bot, const std::string& chatID, std::int64_t botID,
                              const std::vector<std::string>& coreTools,
                              const std::vector<std::string>& optionalTools) {
  static const GenerationEnv base = DefaultGenerationEnv();
  // The switches as they are in force now (tests change them between turns).
  GenerationEnv env = base;
  const auto settings = CurrentSettings();
  env.automatic = settings->automaticFunctionCalling;
  env.testStream = settings->testStreamMarkdown;
  GenerateAIResponseStreamWith(env, w, messages, bot, chatID, botID, coreTools, optionalTools);
}

// --- Collecting a response ---------------------------------------------------

void PartCollector::Collect(const geminiutil::GenerateContentResponse& r) {
  const geminiutil::Content* content = r.FirstContent();
  if (content == nullptr) return;
  for (const auto& part : content->Parts) {
    if (part.Thought) {
      if (logThoughts) logger::Debug("[AIStream] Collecting thought part for admin logging");
      if (part.HasText()) reasoning += *part.Text + "\n\n";
      continue;
    }
    if (!part.HasText()) continue;
    if (!started) {
      started = true;
      if (beforeFirstText) beforeFirstText();
    }
    answer += *part.Text;
    streamSSE(turn.events, "ai_response", answer);
  }
}

// --- Running tool calls --------------------------------------------------------

namespace {

struct callResult {
  std::size_t call = 0;  // the call's place in the round
  std::string result;
};

// The text a tool gets: the model's own non-empty "query" argument, else the
// recent conversation.
std::string queryInput(const nlohmann::json& args, const std::string& toolQuery) {
  if (!args.is_object()) return toolQuery;
  auto q = args.find("query");
  if (q != args.end() && q->is_string() && !q->get<std::string>().empty()) return q->get<std::string>();
  return toolQuery;
}

std::string runOneCall(Turn& turn, ToolMode mode, const ToolCall& call, const std::string& toolQuery) {
  const bool automatic = mode == ToolMode::automatic;
  if (!call.tool) {
    logger::Error("[AutoFunctionCall] Tool not found: %s", call.name);
    return "";
  }
  if (automatic) {
    logger::Debug("[AutoFunctionCall] Executing tool: %s", call.name);
  } else {
    logger::Debug("[ToolRun] Running tool %s with query: %q", call.name, toolQuery);
  }

  std::string input;
  if (call.name == "send_email") {
    // The model's own arguments are not trusted for the e-mail: the tool gets
    // the conversation itself.
    input = buildEmailToolArgs(turn.messages, turn.chatID);
    if (automatic) {
      logger::Debug("[AutoFunctionCall] Calling send_email with args: %s", input);
    } else {
      logger::Debug("[EmailTool] About to call send_email tool with JSON args: %s", input);
    }
  } else {
    input = queryInput(call.args, toolQuery);
  }

  tools::ToolResult res = call.tool->Run(input, {turn.bot, turn.env.pool(), turn.env.client});
  metrics::ToolRun(call.name, !res.error);
  streamSSE(turn.events, "tool_result", "", call.name);
  turn.env.sleep(kToolEventPause);

  if (res.error) {
    if (automatic) logger::Error("[AutoFunctionCall] Tool %s failed: %v", call.name, *res.error);
    return std::move(res.text);  // a failure's own words, even when empty
  }
  if (automatic) logger::Debug("[AutoFunctionCall] Tool %s completed successfully", call.name);
  return res.text.empty() ? std::string(kNoRelevantData) : std::move(res.text);
}

}  // namespace

std::vector<std::string> runToolCalls(Turn& turn, ToolMode mode, const std::vector<ToolCall>& calls,
                                      const std::string& engagementBasis) {
  const std::string toolQuery = buildToolQuery(turn.messages);
  for (const auto& call : calls) {
    if (!call.tool) continue;
    streamSSE(turn.events, "engagement", call.tool->EngagementMessage(engagementBasis), call.name);
    turn.env.sleep(kToolEventPause);
  }

  ResultQueue<callResult> queue(calls.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      tasks.emplace_back([&turn, mode, i, &calls, &toolQuery, &queue] {
        queue.Put({i, runOneCall(turn, mode, calls[i], toolQuery)});
      });
    }
  }  // every task has ended here
  // Results by call, not by name: two calls to one tool (two searches, or a
  // core tool also selected) each get their own run's text.
  std::vector<std::string> results(calls.size());
  for (auto& r : queue.Drain()) results[r.call] = std::move(r.result);

  streamSSE(turn.events, "engagement", "Thinking...", "thinking");
  return results;
}

// --- Recording -------------------------------------------------------------------

void finishStreamedAnswer(Turn& turn, AnswerSource source, const std::string& answer,
                          const std::string& reasoning) {
  if (!trimSpace(answer).empty()) {
    recordAssistantTurn(turn, source, answer, reasoning);
  } else {
    streamSSE(turn.events, "ai_response", kTechnicalDifficulties);
  }
}

void recordAssistantTurn(Turn& turn, AnswerSource source, const std::string& answer,
                         const std::string& reasoning) {
  // In AnswerSource order.
  static constexpr metrics::TurnMode kModes[] = {metrics::TurnMode::automatic, metrics::TurnMode::manual,
                                                 metrics::TurnMode::direct, metrics::TurnMode::canned};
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
  msg.Created = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  msg.PromptTokens = estimatePromptTokens(turn.messages);
  msg.CompletionTokens = estimateCompletionTokens(basis);
  msg.TotalTokens = msg.PromptTokens + msg.CompletionTokens;
  msg.LowQ = (source != AnswerSource::cannedStream && basis.find("<lowq>") != std::string::npos) ? 1 : 0;
  if (auto st = db::SaveChatMessage(msg, turn.botID); !st) {
    logger::Error("Error saving assistant message: %v", st.error());
  }
}

}  // namespace handlers

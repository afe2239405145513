// One chat turn of answer generation: the driver that tries the sources in
// order (automatic mode, manual mode, then the canned stream or the direct
// fallback), and the steps every source shares: collecting answer and
// reasoning text from responses, running a round of tool calls side by side
// with one result per call, and recording the assistant turn.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/chatlog.hpp"
#include "db/pool.hpp"
#include "handlers/ai_internal.hpp"
#include "handlers/settings.hpp"
#include "logger/logger.hpp"
#include "logger/sanitize.hpp"
#include "metrics/metrics.hpp"

namespace handlers {

void UseSettings(GenerationEnv& env, const Settings& settings) {
  env.automatic = settings.automaticFunctionCalling;
  env.testStream = settings.testStreamMarkdown;
  env.maxToolRuns = settings.maxToolCalls;
  env.mailsPerChatHour = settings.maxEmailsPerHour;
  env.historyTurnBytes = settings.maxMessageBytes;
}

GenerationEnv DefaultGenerationEnv() {
  GenerationEnv env;
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.client = [] { return geminiutil::GetGeminiClient(); };
  env.registry = &tools::DefaultRegistry();
  env.pool = []() -> db::Pool& { return db::DB(); };
  env.directLimits = {geminiutil::GeminiStallTimeout(), geminiutil::GeminiMaxAnswerTime()};
  UseSettings(env, *CurrentSettings());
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
  // The switches and limits as they are in force now (tests change them
  // between turns).
  GenerationEnv env = base;
  UseSettings(env, *CurrentSettings());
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

// The text a tool gets: the model's own non-empty "query" argument, else the
// recent conversation.
std::string queryInput(const nlohmann::json& args, const std::string& toolQuery) {
  if (!args.is_object()) return toolQuery;
  auto q = args.find("query");
  if (q != args.end() && q->is_string() && !q->get<std::string>().empty()) return q->get<std::string>();
  return toolQuery;
}

// One run of a round, for the calls it answers (the first is its own).
struct PlannedRun {
  std::string key;
  std::string input;
  std::vector<std::size_t> calls;
};

std::string runOne(Turn& turn, ToolMode mode, const ToolCall& call, const std::string& input,
                   const std::string& toolQuery) {
  const bool automatic = mode == ToolMode::automatic;
  if (automatic) {
    logger::Debug("[AutoFunctionCall] Executing tool: %s", call.name);
  } else {
    logger::Debug("[ToolRun] Running tool %s with query: %q", call.name, toolQuery);
  }
  if (call.name == "send_email") {
    if (automatic) {
      logger::Debug("[AutoFunctionCall] Calling send_email with args: %s", input);
    } else {
      logger::Debug("[EmailTool] About to call send_email tool with JSON args: %s", input);
    }
  }

  tools::ToolContext ctx{turn.bot, turn.env.pool(), turn.env.client};
  ctx.historyTurnBytes = turn.env.historyTurnBytes;
  ctx.mailsPerChatHour = turn.env.mailsPerChatHour;
  tools::ToolResult res = call.tool->Run(input, ctx);
  metrics::ToolRun(call.name, !res.error);

  if (res.error) {
    if (automatic) logger::Error("[AutoFunctionCall] Tool %s failed: %v", call.name, *res.error);
    return std::move(res.text);  // a failure's own words, even when empty
  }
  if (automatic) logger::Debug("[AutoFunctionCall] Tool %s completed successfully", call.name);
  return res.text.empty() ? std::string(kNoRelevantData) : std::move(res.text);
}

}  // namespace

std::vector<ToolOutcome> runToolCalls(Turn& turn, ToolMode mode, const std::vector<ToolCall>& calls,
                                      const std::string& engagementBasis) {
  const bool automatic = mode == ToolMode::automatic;
  const std::string toolQuery = buildToolQuery(turn.messages);
  std::vector<ToolOutcome> outcomes(calls.size());

  // Which calls run, which are answered by another call's run (this round's
  // or an earlier round's), and which are not run at all. A model answer
  // may name one tool many times; the work stays one run per tool and input.
  std::vector<PlannedRun> runs;
  std::vector<std::size_t> answered;  // calls announced, in call order
  std::vector<std::size_t> fromLedger;
  std::vector<bool> firstOfRun(calls.size(), false);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    if (!call.tool) {
      outcomes[i] = {call.refused, false};
      continue;
    }
    // The e-mail's input is the turn's conversation whatever the call says:
    // one per turn.
    std::string input = call.name == "send_email" ? buildEmailToolArgs(turn.messages, turn.chatID)
                                                  : queryInput(call.args, toolQuery);
    std::string key = call.name + '\0' + (call.name == "send_email" ? std::string() : input);
    if (auto done = turn.ledger.results.find(key); done != turn.ledger.results.end()) {
      outcomes[i] = {done->second, true};
      fromLedger.push_back(i);
      answered.push_back(i);
      continue;
    }
    auto same = std::find_if(runs.begin(), runs.end(), [&](const PlannedRun& r) { return r.key == key; });
    if (same != runs.end()) {
      same->calls.push_back(i);
      answered.push_back(i);
      continue;
    }
    if (turn.ledger.runs + runs.size() >= turn.env.maxToolRuns) {
      if (automatic) {
        logger::Error("[AutoFunctionCall] Tool %s not run: this turn's %d tool runs are used up", call.name,
                      turn.env.maxToolRuns);
      } else {
        logger::Error("[ToolRun] Tool %s not run: this turn's %d tool runs are used up", call.name,
                      turn.env.maxToolRuns);
      }
      outcomes[i] = {"Not run: this turn has used up its tool runs.", false};
      continue;
    }
    firstOfRun[i] = true;
    runs.push_back({std::move(key), std::move(input), {i}});
    answered.push_back(i);
  }
  for (std::size_t i : answered) {
    streamSSE(turn.events, "engagement", calls[i].tool->EngagementMessage(engagementBasis), calls[i].name);
    if (firstOfRun[i]) turn.env.sleep(kToolEventPause);
  }
  for (std::size_t i : fromLedger) {
    logger::Debug("%s Tool %s already ran this turn with the same input: answered from that run",
                  automatic ? "[AutoFunctionCall]" : "[ToolRun]", calls[i].name);
    streamSSE(turn.events, "tool_result", "", calls[i].name);
  }

  std::vector<std::string> results(runs.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
      tasks.emplace_back([&turn, mode, r, &runs, &calls, &toolQuery, &results] {
        const PlannedRun& run = runs[r];
        results[r] = runOne(turn, mode, calls[run.calls.front()], run.input, toolQuery);
        for (std::size_t i : run.calls) streamSSE(turn.events, "tool_result", "", calls[i].name);
        turn.env.sleep(kToolEventPause);
      });
    }
  }  // every task has ended here
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (std::size_t i : runs[r].calls) outcomes[i] = {results[r], true};
    turn.ledger.results.emplace(std::move(runs[r].key), std::move(results[r]));
  }
  turn.ledger.runs += runs.size();

  streamSSE(turn.events, "engagement", "Thinking...", "thinking");
  return outcomes;
}

// --- Recording -------------------------------------------------------------------

bool answerShown(const std::string& answer) { return !trimSpace(answer).empty(); }

void finishStreamedAnswer(Turn& turn, AnswerSource source, const std::string& answer,
                          const std::string& reasoning) {
  if (answerShown(answer)) {
    recordAssistantTurn(turn, source, answer, reasoning);
  } else {
    streamSSE(turn.events, "ai_response", kTechnicalDifficulties);
  }
}

void interruptAnswer(Turn& turn, AnswerSource source, const std::string& answer,
                     const std::string& reasoning, const std::string& why) {
  const char* tag = source == AnswerSource::automatic ? "[AutoFunctionCall]" : "[AIStream]";
  logger::Error("%s Answer cut short after %d chars, kept as shown: %v", tag, answer.size(), why);
  streamSSE(turn.events, kInterruptedEvent, kInterruptedNote);
  recordAssistantTurn(turn, source, answer, reasoning, AnswerEnd::interrupted);
}

void recordAssistantTurn(Turn& turn, AnswerSource source, const std::string& answer,
                         const std::string& reasoning, AnswerEnd end) {
  // In AnswerSource order.
  static constexpr metrics::TurnMode kModes[] = {metrics::TurnMode::automatic, metrics::TurnMode::manual,
                                                 metrics::TurnMode::direct, metrics::TurnMode::canned};
  const metrics::TurnMode mode = kModes[static_cast<int>(source)];
  if (end == AnswerEnd::interrupted) {
    metrics::TurnInterrupted(mode);
  } else {
    metrics::TurnAnswered(mode);
  }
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
  if (auto st = db::SaveChatMessageWithin(msg, turn.botID, kAssistantSaveBound); !st) {
    // The visitor saw this answer: say which chat lacks it.
    metrics::ChatRowLost(metrics::ChatRole::assistant);
    logger::Error("Error saving assistant message: %v (chat %s, bot %d: the answer shown is not recorded)",
                  st.error(), logger::Sanitize(turn.chatID), turn.botID);
  }
}

}  // namespace handlers

// handlers/ai_internal.hpp: the inner steps of answer generation, shared by
// the ai_*.cpp files (the turn, then one file per source), and the seams
// tests use: the waits, the model client, the database handle and the direct
// request's time limits come in through GenerationEnv instead of hidden
// globals.
//
//   handlers::GenerationEnv env = handlers::DefaultGenerationEnv();
//   env.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
//   handlers::GenerateAIResponseStreamWith(env, w, conv, bot, chatID, botID, core, opt);
//
// Every step runs on the chat request's thread, except the tool tasks of a
// round, which only touch the turn's SSEStream (locked) and their own result
// slot, and read the rest.
#pragma once

#include <chrono>
#include <map>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "geminiutil/gemini_client.hpp"
#include "handlers/ai.hpp"
#include "handlers/ai_build.hpp"
#include "handlers/settings.hpp"
#include "metrics/metrics.hpp"
#include "tools/registry.hpp"
#include "tools/tool.hpp"

namespace db {
class Pool;
}

namespace handlers {

struct GenerationEnv {
  // Every wait of the generation (retry waits, 80 ms after tool events,
  // 350 ms between canned chunks). Called from tool tasks too: thread-safe.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The shared model client (GetGeminiClient by default).
  std::function<common::Result<geminiutil::ClientPtr>()> client;
  // The tools by name (the process-wide registry by default).
  const tools::ToolRegistry* registry = nullptr;
  // The database handle handed to the tools (db::DB() by default).
  std::function<db::Pool&()> pool;
  // The direct request ends this long after its last byte, or at `max`
  // however steadily it moves (GEMINI_STALL_TIMEOUT_SECONDS and
  // GEMINI_MAX_ANSWER_SECONDS by default, as the client's calls).
  geminiutil::DirectLimits directLimits;
  // The generation switches (ENABLE_AUTO_FUNCTION_CALLING, TEST_STREAM_MARKDOWN).
  bool automatic = false;
  bool testStream = false;
  // Tool runs of one turn, over all its rounds (CHAT_MAX_TOOL_CALLS).
  std::size_t maxToolRuns = kDefaultMaxToolRuns;
  // Contact e-mails per chat and hour (CHAT_MAX_EMAILS_PER_HOUR, 0: no
  // limit) and the cut of each stored turn the e-mail reads back
  // (CHAT_MAX_MESSAGE_BYTES).
  std::size_t mailsPerChatHour = tools::ToolContext::kDefaultMailsPerChatHour;
  std::size_t historyTurnBytes = tools::ToolContext::kDefaultHistoryTurnBytes;

  static constexpr std::size_t kDefaultMaxToolRuns = Settings{}.maxToolCalls;
};

// Real sleeping, the shared client, the shared pool, the switches and limits
// in force.
GenerationEnv DefaultGenerationEnv();
// The switches and limits of `settings` into env.
void UseSettings(GenerationEnv& env, const Settings& settings);

void GenerateAIResponseStreamWith(const GenerationEnv& env, http::ResponseWriter& w,
                                  const std::vector<AIMessage>& messages, const db::Bot& bot,
                                  const std::string& chatID, std::int64_t botID,
                                  const std::vector<std::string>& coreTools,
                                  const std::vector<std::string>& optionalTools);

// What the tools of one turn ran, over all its rounds (the automatic round
// and the manual one after it): results by tool name and input, and the
// number of runs. Touched by the turn's own thread only.
struct ToolLedger {
  std::map<std::string, std::string> results;  // key: name, NUL, input
  std::size_t runs = 0;
};

// What every step of one turn needs.
struct Turn {
  const GenerationEnv& env;
  SSEStream& events;
  const std::vector<AIMessage>& messages;  // as the driver received them
  const db::Bot& bot;
  const std::string& chatID;
  std::int64_t botID;
  ToolLedger ledger{};
};

inline constexpr int kMaxAttempts = 3;
// The answer is already shown; its row is tried for this long (a database
// restart) before it is reported lost.
inline constexpr std::chrono::milliseconds kAssistantSaveBound{10000};
inline constexpr std::chrono::milliseconds kToolEventPause{80};
inline constexpr std::chrono::milliseconds kCannedChunkPause{350};

// The operator's site, linked from the canned test stream.
inline constexpr std::string_view kOperatorSiteURL = "https://velto.chat";

// --- The turn (ai_turn.cpp): what every source shares --------------------------

// Collects the first candidate's parts: thought text goes to `reasoning`
// (followed by "\n\n"); other text is appended to `answer` and streamed as an
// "ai_response" event with the whole answer. `beforeFirstText` runs once,
// just before the first answer text is appended (and may be empty).
struct PartCollector {
  Turn& turn;
  std::string& answer;
  std::string& reasoning;
  std::function<void()> beforeFirstText;
  bool logThoughts = false;  // "[AIStream] Collecting thought part for admin logging"
  bool started = false;
  void Collect(const geminiutil::GenerateContentResponse& r);
};

// Which mode runs a round of tools; decides the log lines only.
enum class ToolMode { automatic, manual };

// One tool call of a round.
struct ToolCall {
  std::string name;
  tools::ToolPtr tool;  // nullptr: not run; `refused` says why
  nlohmann::json args = nlohmann::json::object();  // the model's arguments, if any
  std::string refused;  // with no tool: the error the model is told
};

// What one call of a round gave.
struct ToolOutcome {
  std::string text;  // the run's result, or why the call was not run
  bool ran = true;   // false: not run (no such tool, not offered, over the limit)
};

// Runs one round. Each tool runs at most once per turn with the same input
// (send_email at most once per turn), and the turn runs at most
// env.maxToolRuns tools: a repeated call is answered from the first run,
// a call past the limit is not run. Events: an "engagement" per call that is
// answered (its message for `engagementBasis`; 80 ms after the first of each
// run), the runs side by side, each followed by the "tool_result" events of
// its calls and 80 ms, then the "Thinking..." event. Returns one outcome per
// call, in call order: a failed tool's own text, else the text or "No
// relevant data found." when empty. send_email gets the conversation, every
// other tool the model's "query" argument or the recent conversation
// (buildToolQuery).
std::vector<ToolOutcome> runToolCalls(Turn& turn, ToolMode mode, const std::vector<ToolCall>& calls,
                                      const std::string& engagementBasis);

// Where an assistant turn came from; decides the estimates and the low-quality
// rule.
enum class AnswerSource { automatic, toolResults, directFallback, cannedStream };

// The settings of a streamed answer without tools (the answer with tool
// results and the direct fallback).
inline geminiutil::GenerateContentConfig answerConfig() {
  geminiutil::GenerateContentConfig cfg;
  cfg.Temperature = 1;
  cfg.TopP = 0.95;
  cfg.TopK = 40;
  cfg.MaxOutputTokens = 1400;
  return cfg;
}

// How a recorded answer ended: whole, or broken off after the visitor had
// seen part of it (counted apart in the turn metrics).
enum class AnswerEnd { whole, interrupted };

// Records the assistant turn (answer plus reasoning block) and logs a failed
// save.
void recordAssistantTurn(Turn& turn, AnswerSource source, const std::string& answer,
                         const std::string& reasoning, AnswerEnd end = AnswerEnd::whole);

// The end of a streamed answer: recorded when it holds text, otherwise the
// technical-difficulties event (nothing recorded).
void finishStreamedAnswer(Turn& turn, AnswerSource source, const std::string& answer,
                          const std::string& reasoning);

// Whether the visitor has seen answer text (white space alone shows nothing).
// A stream that breaks before that is judged as a failed request (the retry
// rule); one that breaks after it is an interrupted answer.
bool answerShown(const std::string& answer);

// An answer stream that broke after part of it was shown: logged as cut, the
// "interrupted" event tells the visitor, and the turn is recorded with what
// was shown and counted as interrupted.
void interruptAnswer(Turn& turn, AnswerSource source, const std::string& answer,
                     const std::string& reasoning, const std::string& why);

// --- The sources, one file each ---------------------------------------------------

// Automatic mode (ai_automatic.cpp): the first request, its function-call
// round and the final answer. Returns true when the turn was answered and the
// driver ends; false sends the driver on to the manual mode.
bool runAutomaticMode(Turn& turn, const std::vector<std::string>& allTools);

// Manual mode (ai_manual.cpp): tool selection, the tool round and the answer
// with tool results. Returns true when the turn was answered from usable tool
// results; false sends the driver on to the fallback.
bool runManualMode(Turn& turn, const std::vector<std::string>& coreTools,
                   const std::vector<std::string>& optionalTools);

// Fallbacks without the client (ai_fallback.cpp).
void streamCannedMarkdown(Turn& turn);
void streamDirectFallback(Turn& turn);

// The canned Markdown chunks, in order.
std::vector<std::string> cannedMarkdownChunks();

}  // namespace handlers

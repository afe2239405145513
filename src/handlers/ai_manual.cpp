// The manual mode: the bot's core tools run on every visitor turn, a small
// model request picks optional tools, all run side by side, and their usable
// results go into the conversation as assistant entries.
#include <string>
#include <thread>
#include <vector>

#include "handlers/ai_internal.hpp"
#include "logger/logger.hpp"

namespace handlers {

namespace {

struct toolJob {
  std::string name;
  tools::ToolPtr tool;
};

struct jobResult {
  std::size_t job = 0;  // the job's place in the list
  std::string result;
};

void runJobTask(Turn& turn, std::size_t index, const toolJob& job, const std::string& toolQuery,
                ResultQueue<jobResult>& queue) {
  logger::Debug("[ToolRun] Running tool %s with query: %q", job.name, toolQuery);
  std::string input;
  if (job.name == "send_email") {
    input = buildEmailToolArgs(turn.messages, turn.chatID);
    logger::Debug("[EmailTool] About to call send_email tool with JSON args: %s", input);
  } else {
    input = toolQuery;
  }
  tools::ToolResult res = job.tool->Run(input, {turn.bot, turn.env.pool(), turn.env.client});
  metrics::ToolRun(job.name, !res.error);
  streamSSE(turn.events, "tool_result", "", job.name);
  turn.env.sleep(kToolEventPause);
  const bool keepText = res.error.has_value() || !res.text.empty();
  queue.Put({index, keepText ? std::move(res.text) : std::string(kNoRelevantData)});
}

}  // namespace

common::Result<std::vector<std::string>> selectOptionalTools(
    const GenerationEnv& env, const std::string& userQuery,
    const std::vector<std::string>& optionalTools) {
  logger::Debug("[ToolSelect] User query for tool selection: %s", userQuery);
  const std::string prompt = buildToolSelectionPrompt(userQuery, optionalTools);
  logger::Debug("[ToolSelect] Tool selection prompt: %s", prompt);

  auto client = env.client();
  if (!client) return std::unexpected(client.error());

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
  const std::string& reply = content->Parts.front().TextOrEmpty();
  logger::Debug("[ToolSelect] LLM tool selection raw reply: %s", reply);

  std::string parseError;
  auto names = parseToolSelectionReply(reply, &parseError);
  if (!names) {
    logger::Error("[ToolSelect] Failed to parse tool selection JSON: %v", parseError);
    return std::vector<std::string>{};
  }
  return *names;
}

bool runManualMode(Turn& turn, const std::vector<std::string>& coreTools,
                   const std::vector<std::string>& optionalTools) {
  const std::string toolQuery = buildToolQuery(turn.messages);
  logger::Debug("[ToolRun] Using toolQuery for tools: %q", toolQuery);
  const std::string& visitorText = turn.messages.back().Content;

  std::vector<toolJob> jobs;
  for (const auto& name : coreTools) {
    if (auto tool = turn.env.registry->Get(name)) jobs.push_back({name, tool});
  }
  // A failed selection only means no optional tool this turn.
  std::vector<std::string> selected = selectOptionalTools(turn.env, visitorText, optionalTools)
                                          .value_or(std::vector<std::string>{});
  logger::Debug("[ToolSelect] LLM selected optional tools: %v", selected);
  for (const auto& name : selected) {
    if (auto tool = turn.env.registry->Get(name)) jobs.push_back({name, tool});
  }
  std::vector<std::string> jobNames;
  for (const auto& job : jobs) jobNames.push_back(job.name);
  logger::Debug("[ToolSelect] Jobs to be run: %v", jobNames);

  for (const auto& job : jobs) {
    streamSSE(turn.events, "engagement", job.tool->EngagementMessage(visitorText), job.name);
    turn.env.sleep(kToolEventPause);
  }

  // Results by job, not by name: a tool that runs twice (a core tool also
  // selected) gives each job its own run's text.
  std::vector<std::string> results(jobs.size());
  {
    ResultQueue<jobResult> queue(jobs.size());
    std::vector<std::jthread> tasks;
    tasks.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      tasks.emplace_back([&turn, i, &jobs, &toolQuery, &queue] {
        runJobTask(turn, i, jobs[i], toolQuery, queue);
      });
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
      jobResult r = queue.Take();
      results[r.job] = std::move(r.result);
    }
  }  // every task has ended here

  streamSSE(turn.events, "engagement", "Thinking...", "thinking");

  std::vector<AIMessage> toolEntries;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::string& result = results[i];
    if (!isUsableToolResult(result)) continue;
    toolEntries.push_back({"assistant", "Tool result for " + jobs[i].name + ":\n" + result});
  }
  if (toolEntries.empty()) return false;

  streamAnswerWithToolResults(turn, buildToolResultConversation(turn.messages, toolEntries));
  return true;
}

}  // namespace handlers

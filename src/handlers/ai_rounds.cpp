// The automatic mode's one function-call round: announce the called tools,
// run them side by side, and build the conversation for the final request
// (the model's own message unchanged, then one function response per call).
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "handlers/ai_internal.hpp"
#include "logger/logger.hpp"

namespace handlers {

namespace {

// What one task hands back through the queue. Tasks finish in no fixed order, so `call` is what
// leads a result back to its request.
struct functionResult {
  std::size_t call = 0;  // the call's place in the model's message
  std::string result;
  std::optional<common::Error> err;
};

// Text wins over a function call: a part that holds both is described by its text, and thought
// text is told apart from the plain text that is unwanted here.
std::string describeCallPart(const geminiutil::Part& part) {
  if (part.FunctionCall && !part.HasText()) return "function_call (" + part.FunctionCall->Name + ")";
  if (!part.HasText()) return "unknown";
  if (part.Thought) return logger::Sprintf("thought_text (len=%d)", part.Text->size());
  return logger::Sprintf("TEXT (len=%d)", part.Text->size());
}

// Only plain text is quoted in the log, cut to its first 200 bytes; for thoughts the length from
// describeCallPart has to do.
std::string describeCallPartContent(const geminiutil::Part& part) {
  if (!part.HasText() || part.Thought) return "";
  const std::string& text = *part.Text;
  if (text.size() >= 200) return logger::Sprintf(" content: %q...", text.substr(0, 200));
  return logger::Sprintf(" content: %q", text);
}

std::string partType(const geminiutil::Part& part) {
  if (part.HasText()) return "text";
  if (part.FunctionCall) return "functionCall(" + part.FunctionCall->Name + ")";
  if (part.FunctionResponse) return "functionResponse";
  return "unknown";
}

// Runs on its own thread beside the other calls, so it only reads the turn and its arguments and
// writes through the event stream and the queue. Each path that returns puts one result, which
// lets the caller fill one slot per call.
void runCallTask(Turn& turn, std::size_t index, const geminiutil::FunctionCall& call,
                 const std::string& toolQuery, ResultQueue<functionResult>& queue) {
  tools::ToolPtr tool = turn.env.registry->Get(call.Name);
  if (!tool) {
    logger::Error("[AutoFunctionCall] Tool not found: %s", call.Name);
    // No tool_result event is sent here, matching the missing engagement event for an unknown
    // tool. The empty text still becomes a function response later.
    queue.Put({index, "", common::Error{common::Code::not_found, "tool not found"}});
    return;
  }
  logger::Debug("[AutoFunctionCall] Executing tool: %s", call.Name);

  std::string input;
  if (call.Name == "send_email") {
    // The model's own arguments are not trusted for the e-mail: the tool gets
    // the conversation itself.
    input = buildEmailToolArgs(turn.messages, turn.chatID);
    logger::Debug("[AutoFunctionCall] Calling send_email with args: %s", input);
  } else {
    // The object check comes first because the model may send arguments of another JSON type. With
    // {"query": "opening hours"} the tool gets that text; a missing, empty or non-string query,
    // such as {"query": 5}, falls back to the shared query.
    auto q = call.Args.is_object() ? call.Args.find("query") : call.Args.end();
    if (call.Args.is_object() && q != call.Args.end() && q->is_string() && !q->get<std::string>().empty()) {
      input = q->get<std::string>();
    } else {
      input = toolQuery;
    }
  }

  tools::ToolResult res = tool->Run(input, {turn.bot, turn.env.pool(), turn.env.client});
  metrics::ToolRun(call.Name, !res.error);
  // Sent for failed runs too, so each announced call gets its closing event. It goes out as soon
  // as this tool ends, without waiting for the others.
  streamSSE(turn.events, "tool_result", "", call.Name);
  turn.env.sleep(kToolEventPause);

  if (res.error) {
    logger::Error("[AutoFunctionCall] Tool %s failed: %v", call.Name, *res.error);
    // A failed tool keeps its own text, even an empty one, whereas a successful run without text
    // is given the no-data sentence so that the model has something to read.
    queue.Put({index, std::move(res.text), res.error});
  } else {
    logger::Debug("[AutoFunctionCall] Tool %s completed successfully", call.Name);
    queue.Put({index, res.text.empty() ? std::string(kNoRelevantData) : std::move(res.text),
               std::nullopt});
  }
}

}  // namespace

// Returns nothing when the response has no parts or no function call; no event has been sent and
// no tool run by then. Otherwise it returns `sent` plus two messages: with 3 contents sent and 2
// calls, the result has 5 contents and the last one holds 2 responses.
std::optional<std::vector<geminiutil::Content>> handleAutomaticFunctionCalling(
    Turn& turn, const geminiutil::GenerateContentResponse& first,
    const std::vector<geminiutil::Content>& sent) {
  const geminiutil::Content* content = first.FirstContent();
  if (content == nullptr || content->Parts.empty()) return std::nullopt;

  std::vector<geminiutil::FunctionCall> calls;
  bool plainText = false;
  for (const auto& part : content->Parts) {
    // The order of the parts fixes the index of each call, which the tasks, results and responses
    // all use.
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
  // Ignored means not streamed to the visitor: the text stays among the model's parts and goes
  // back with them below.
  if (plainText) {
    logger::Error(
        "[AutoFunctionCall] WARNING: Response has non-thought TEXT alongside function calls - this "
        "text will be ignored. Gemini should only return thoughts + function calls.");
  } else {
    logger::Debug(
        "[AutoFunctionCall] Good: Response contains only thoughts and function calls (correct "
        "behavior)");
  }

  // Built once before the threads start, then shared read-only by the announcements and the tasks.
  const std::string toolQuery = buildToolQuery(turn.messages);

  // All announcements go out in call order before the first tool starts, so no result event can
  // overtake its announcement. Three known tools delay the start by 240 ms.
  for (const auto& call : calls) {
    tools::ToolPtr tool = turn.env.registry->Get(call.Name);
    if (!tool) continue;
    streamSSE(turn.events, "engagement", tool->EngagementMessage(toolQuery), call.Name);
    turn.env.sleep(kToolEventPause);
  }

  ResultQueue<functionResult> queue(calls.size());
  {
    // The inner block is what waits for the tools: jthread joins in its destructor. The queue,
    // calls and query are declared outside it, so they outlive the tasks that refer to them.
    std::vector<std::jthread> tasks;
    tasks.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // The index is captured by value because the loop changes it while tasks run. The rest is
      // captured by reference, so `calls` must not be altered before the block ends.
      tasks.emplace_back([&turn, i, &calls, &toolQuery, &queue] {
        runCallTask(turn, i, calls[i], toolQuery, queue);
      });
    }
  }  // every task has ended here
  // Results by call, not by name: two calls to one tool (two searches, say)
  // each get their own answer.
  std::vector<std::string> results(calls.size());
  // If call 1 finishes before call 0, the queue holds them in that order, yet each text lands in
  // its own slot. Draining is complete only because all tasks have been joined.
  for (auto& r : queue.Drain()) results[r.call] = std::move(r.result);

  // Sent after the join, so it follows the tool_result events of the whole round.
  streamSSE(turn.events, "engagement", "Thinking...", "thinking");

  std::vector<geminiutil::Part> responses;
  responses.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& name = calls[i].Name;
    const std::string& text = results[i];
    // Each call gets a response, also when its tool failed or was not found, so responses and
    // calls match in number and order. The text is wrapped in an object under the key "result".
    responses.push_back(geminiutil::FunctionResponsePart(name, {{"result", text}}));
    logger::Debug("[AutoFunctionCall] Adding function response for %s: %d chars", name, text.size());
  }

  // A copy, so the caller's list of sent contents stays as it was.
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
  // Must come directly after the model's message, since these responses answer the calls in it.
  // All of them share one user message.
  extended.push_back(geminiutil::NewContent("user", responses));
  logger::Debug("[AutoFunctionCall] Added function responses as user message with %d parts",
                responses.size());
  logger::Debug("[AutoFunctionCall] Built conversation history with %d messages", extended.size());
  return extended;
}

}  // namespace handlers

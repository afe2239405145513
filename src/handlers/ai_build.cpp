// Pure builders of answer generation: conversation conversion, tool inputs,
// the tool-selection prompt and reply clean-up, estimates, recorded text.
#include "handlers/ai_build.hpp"

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "logger/logger.hpp"

namespace handlers {

namespace {
bool isBlank(std::string_view s) { return common::IsASCIIBlank(s); }
}  // namespace

std::string trimSpace(std::string_view s) {
  return std::string(common::TrimASCIISpace(s));
}

std::vector<geminiutil::Content> BuildGeminiMessages(const std::vector<AIMessage>& messages) {
  std::vector<geminiutil::Content> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    // Dropped entries make the result shorter than the input, so an index into `messages` must not
    // be used on it.
    if (isBlank(m.Content)) continue;
    std::string role = m.Role;
    // Gemini contents know the roles "user" and "model", so the conversation's own role names have
    // to be mapped before sending.
    if (role == "system") role = "user";
    else if (role == "assistant") role = "model";
    out.push_back(geminiutil::NewContent(std::move(role), {geminiutil::TextPart(m.Content)}));
  }
  return out;
}

std::int64_t estimatePromptTokens(const std::vector<AIMessage>& messages) {
  std::int64_t total = 0;
  for (const auto& m : messages) total += static_cast<std::int64_t>(m.Content.size());
  // Adding 3 rounds the division up: 4 bytes give 1 and 5 give 2. The rounding happens once on the
  // sum, so two messages of 1 byte give 1, not 2; an empty conversation gives 0.
  return (total + 3) / 4;
}

std::int64_t estimateCompletionTokens(std::string_view text) {
  // The size is in bytes, not characters, so a two-byte UTF-8 letter counts as 2.
  return (static_cast<std::int64_t>(text.size()) + 3) / 4;
}

std::string buildToolQuery(const std::vector<AIMessage>& messages) {
  std::vector<const AIMessage*> picked;
  // The walk goes from the newest entry back, and the limit counts picked entries only, so system
  // entries do not use up any of the ten. The pointers refer into `messages` and are used only
  // within this call.
  for (auto it = messages.rbegin(); it != messages.rend() && picked.size() < 10; ++it) {
    if (it->Role == "user" || it->Role == "assistant") picked.push_back(&*it);
  }
  std::string out;
  // The picks are newest first, so a second reversed walk restores the time order, for example
  // "User: Hi\nAssistant: Hello".
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    if (!out.empty()) out += "\n";
    out += ((*it)->Role == "user" ? "User: " : "Assistant: ");
    out += (*it)->Content;
  }
  return out;
}

std::string buildEmailToolArgs(const std::vector<AIMessage>& messages, const std::string& chatID) {
  std::string history;
  for (const auto& m : messages) {
    // Unlike buildToolQuery, this takes the whole conversation and adds no speaker labels: "Hi"
    // and "Hello" become "Hi\nHello\n".
    if (m.Role == "user" || m.Role == "assistant") history += m.Content + "\n";
  }
  nlohmann::ordered_json args;
  args["chat_history"] = history;
  args["chat_id"] = chatID;
  // With the replace handler, invalid UTF-8 in a message becomes the replacement character; the
  // default handler would throw. The indent of -1 puts the JSON on one line.
  return args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string buildToolSelectionPrompt(std::string_view userQuery,
                                     const std::vector<std::string>& optionalTools) {
  std::string p;
  p += "You are an assistant that helps decide which special tools to use for a user query.\n";
  p += "Here are the available tools:\n";
  for (const auto& name : optionalTools) p += "- " + name + "\n";
  // The bare array asked for here is the form parseToolSelectionReply reads, so the two have to
  // change together.
  p += "\nGiven the user query below, respond with ONLY a JSON array of tool names that should be "
       "used. If none are needed, respond with [].\n";
  p += "IMPORTANT: Respond with ONLY the JSON array, no markdown code blocks, no explanations, no "
       "other text.\n";
  p += "\nIMPORTANT: If the user query contains 'Contact Form Submission' or structured contact "
       "information (Name:, Email:, Phone:, Message:), ALWAYS select 'send_email'.\n";
  p += "\nExamples that should trigger send_email:\n";
  // The doubled backslashes put a visible \n into the prompt, which keeps each example on a single
  // line.
  p += "- 'Contact Form Submission\\nName: John\\nEmail: john@example.com\\nMessage: Hello'\n";
  p += "- 'Name: Jane, Email: jane@example.com, Phone: 123-456-7890, Message: I need help'\n";
  p += "- 'Please send my details to the team'\n";
  p += "- 'I want to contact you'\n";
  p += "\nUser query: \"";
  p += userQuery;
  p += "\"\n";
  return p;
}

std::optional<std::vector<std::string>> parseToolSelectionReply(std::string_view reply,
                                                                std::string* parseError) {
  std::string text = trimSpace(reply);
  if (text.starts_with("```")) {
    logger::Debug("[ToolSelect] Detected markdown code block, cleaning up...");
    auto nl = text.find('\n');
    // With a line break the whole first line goes, language tag included, so "```json\n[]\n```"
    // leaves "[]\n```". Without one, only the three marks are removed.
    text = nl == std::string::npos ? text.substr(3) : text.substr(nl + 1);
    auto fence = text.find("```");
    // The closing fence goes together with anything the model wrote after it.
    if (fence != std::string::npos) text.resize(fence);
    text = trimSpace(text);
    logger::Debug("[ToolSelect] Cleaned code block, result: %s", text);
  }
  if (!text.empty() && text.front() == '[' && text.back() != ']') {
    auto quote = text.rfind('"');
    if (quote != std::string::npos) {
      // This mends a list cut off after a complete name: ["a", becomes ["a"]. When the cut lies
      // inside a name, the last quote is an opening one and the parse below still fails.
      text = text.substr(0, quote + 1) + "]";
      logger::Debug("[ToolSelect] Attempted to complete incomplete JSON: %s", text);
    }
  }
  try {
    auto parsed = nlohmann::json::parse(text);
    if (!parsed.is_array()) {
      if (parseError) *parseError = "reply is not a JSON array of texts";
      return std::nullopt;
    }
    std::vector<std::string> names;
    for (const auto& v : parsed) {
      // One element that is not a string refuses the whole list; the names read before it are not
      // returned.
      if (!v.is_string()) {
        if (parseError) *parseError = "reply is not a JSON array of texts";
        return std::nullopt;
      }
      names.push_back(v.get<std::string>());
    }
    // The reply [] gives an empty list, meaning no tool was chosen, which differs from nullopt, an
    // unreadable reply.
    return names;
  } catch (const nlohmann::json::exception& e) {
    if (parseError) *parseError = e.what();
    return std::nullopt;
  }
}

std::string recordedText(std::string_view answer, std::string_view reasoning) {
  std::string out(answer);
  if (!reasoning.empty()) {
    out += "\n\n<thinking>\n";
    out += reasoning;
    out += "</thinking>";
  }
  return out;
}

std::string stripThinkingTags(std::string_view text) {
  auto open = text.find("<thinking>");
  auto close = text.find("</thinking>");
  if (open == std::string_view::npos || close == std::string_view::npos) return std::string(text);
  // Only the first tag of each kind is looked at, and a text returned here or on the line above is
  // left untrimmed.
  if (close < open) return std::string(text);  // not produced by recording; leave it alone
  std::string joined(text.substr(0, open));
  // The text after the block is kept, and the final trim removes the blank lines that recordedText
  // put before the tag: "Hi\n\n<thinking>\nx</thinking>" gives "Hi".
  joined += text.substr(close + std::string_view("</thinking>").size());
  return trimSpace(joined);
}

std::vector<AIMessage> buildToolResultConversation(const std::vector<AIMessage>& messages,
                                                   const std::vector<AIMessage>& toolResults) {
  std::vector<AIMessage> out;
  if (!messages.empty() && messages.front().Role == "system") {
    out.push_back({"system", messages.front().Content + std::string(kToolResultInstruction)});
  }
  if (messages.size() >= 3) {
    // The size check keeps the iterator arithmetic valid for short conversations; with two entries
    // there is nothing between first and last anyway.
    out.insert(out.end(), messages.begin() + 1, messages.end() - 1);
  }
  out.insert(out.end(), toolResults.begin(), toolResults.end());
  // The last entry goes after the tool results so that the model reads them before the question.
  // System, A, B, C with one result R becomes system, A, B, R, C.
  if (messages.size() >= 2) out.push_back(messages.back());
  return out;
}

bool isUsableToolResult(std::string_view result) {
  return !trimSpace(result).empty() && result.find(kNoRelevantData) == std::string_view::npos;
}

}  // namespace handlers

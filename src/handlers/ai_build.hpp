// handlers/ai_build.hpp: the pure pieces of answer generation (conversation
// conversion, tool inputs, the tool-selection prompt and its reply clean-up,
// token estimates, the recorded assistant text). No I/O; tests call them
// directly. Used by the ai_*.cpp files of this module only.
//
//   auto msgs = handlers::BuildGeminiMessages(conversation);
//   std::string q = handlers::buildToolQuery(conversation);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geminiutil/wire.hpp"
#include "handlers/ai.hpp"

namespace handlers {

// The conversation as model contents, one text part each: drops blank
// entries, maps "system" to "user" and "assistant" to "model" (other roles
// pass unchanged); the content passes untrimmed.
std::vector<geminiutil::Content> BuildGeminiMessages(const std::vector<AIMessage>& messages);

// (sum of content byte lengths + 3) / 4.
std::int64_t estimatePromptTokens(const std::vector<AIMessage>& messages);
// (byte length + 3) / 4.
std::int64_t estimateCompletionTokens(std::string_view text);

// The input of every tool but send_email: the last 10 "user"/"assistant"
// entries, oldest first, as "User: .." / "Assistant: .." joined by "\n".
std::string buildToolQuery(const std::vector<AIMessage>& messages);

// The JSON input of send_email: {"chat_history": every user/assistant content
// followed by "\n", "chat_id": chatID}.
std::string buildEmailToolArgs(const std::vector<AIMessage>& messages, const std::string& chatID);

// The prompt of the small request that picks optional tools.
std::string buildToolSelectionPrompt(std::string_view userQuery,
                                     const std::vector<std::string>& optionalTools);

// Cleans the model's selection reply (code fence, cut-off list) and parses it
// as a list of names; nullopt when it is not a JSON list of texts. Logs the
// clean-up steps.
std::optional<std::vector<std::string>> parseToolSelectionReply(std::string_view reply,
                                                                std::string* parseError = nullptr);

// Trims ASCII white space at both ends.
std::string trimSpace(std::string_view s);

// The text stored for an assistant turn: the answer, plus
// "\n\n<thinking>\n" + reasoning + "</thinking>" when there is reasoning.
std::string recordedText(std::string_view answer, std::string_view reasoning);

// The manual mode's answer conversation: the system entry (first, when its
// role is "system") extended by the tool-result instruction, the entries
// between first and last, the tool-result entries, then the last entry.
std::vector<AIMessage> buildToolResultConversation(const std::vector<AIMessage>& messages,
                                                   const std::vector<AIMessage>& toolResults);

// A tool result counts when, trimmed, it is not empty and nowhere contains
// "No relevant data found.".
bool isUsableToolResult(std::string_view result);

inline constexpr std::string_view kNoRelevantData = "No relevant data found.";
inline constexpr std::string_view kToolResultInstruction =
    "\n\nIf you receive a tool result, interpret it and explain the outcome to the user in a clear, "
    "friendly way. For example, if the email tool confirms a message was sent, let the user know "
    "their message was sent and what to expect next. If there was an error, apologize and suggest "
    "what the user can do.";
inline constexpr std::string_view kNotConfigured = "AI service is not configured.";
inline constexpr std::string_view kTechnicalDifficulties =
    "I'm experiencing some technical difficulties. Please try again in a moment.";
// The "interrupted" event: the answer shown above it broke off.
inline constexpr std::string_view kInterruptedEvent = "interrupted";
inline constexpr std::string_view kInterruptedNote =
    "The answer was cut short. Please ask again if you need the rest.";

}  // namespace handlers

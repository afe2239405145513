/*
 * Sends the visitor's conversation behind a fixed instruction to the shared Gemini client and
 * reads the one-word reply as a bool. aiUserWantsToSendForm uses ContactIntentPrompt on the way
 * out and IsTrueReply on the way back, and nothing is kept between calls. Every early exit gives
 * false, so the caller cannot tell a failed check from a plain no.
 */
#include "handlers/contact_intent.hpp"

#include <cctype>

#include "common/text.hpp"
#include "geminiutil/gemini_client.hpp"

namespace handlers {
namespace {

constexpr std::string_view kInstruction =
    "You are an assistant that determines if a user wants to send a contact form or message to "
    "the company team.\n"
    "Given the following conversation, respond with only \"true\" or \"false\" (no "
    "explanation).\n"
    "\n"
    "- Answer \"true\" if the user has shown intent to contact the company team, or is in the "
    "middle of giving their name, email address or message, even if this is spread over "
    "several messages.\n"
    "- Answer \"true\" if the conversation contains a request to contact the company team, or "
    "the user gives contact details or a message after being asked for them.\n"
    "- Answer \"false\" only if nothing indicates that the user wants to send a message or "
    "give contact information.\n"
    "- Answer \"false\" if an email has already been sent and the user has shown no further "
    "intent to send another one.\n"
    "\n"
    "Conversation:\n";

}  // namespace

// The instruction already ends in "Conversation:" and a line break, so the text is appended with
// no separator.
std::string ContactIntentPrompt(std::string_view conversation) {
  std::string prompt(kInstruction);
  prompt += conversation;
  return prompt;
}

// The whole reply must match: " True\n" counts as yes, while "true." or "true, because" counts as
// no.
bool IsTrueReply(std::string_view reply) {
  reply = common::TrimASCIISpace(reply);
  return common::EqualFoldASCII(reply, "true");
}

bool aiUserWantsToSendForm(const std::string& conversation, const db::Bot& /*bot*/) {
  auto client = geminiutil::GetGeminiClient();
  if (!client) return false;

  // Deterministic and short: the answer is one word.
  geminiutil::GenerateContentConfig config;
  // Temperature 0 with TopK 1 leaves only the likeliest token at each step, which keeps answers
  // steady for the same conversation.
  config.Temperature = 0;
  config.TopP = 1;
  config.TopK = 1;
  config.MaxOutputTokens = 8;
  const std::vector<geminiutil::Content> contents{
      geminiutil::UserText(ContactIntentPrompt(conversation))};

  auto reply = (*client)->GenerateContent(geminiutil::GetGeminiModel(), contents, config);
  if (!reply) return false;
  // front() on an empty vector is undefined, so a reply without content or parts has to leave
  // here. Only the first part is read.
  const geminiutil::Content* content = reply->FirstContent();
  if (content == nullptr || content->Parts.empty()) return false;
  return IsTrueReply(content->Parts.front().TextOrEmpty());
}

}  // namespace handlers

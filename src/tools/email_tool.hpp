// tools/email_tool.hpp: the contact e-mail tool (send_email).
//
// Run has the model pull the visitor's name, e-mail address and message out
// of the conversation, refuses placeholders and things that are not
// addresses, and hands one HTML message (request + chat transcript) for the
// bot's contact address to the contact outbox (email::SubmitContactMail,
// which delivers it in the background); once the message is queued (or, with
// the database away, sent) it counts a form_submit conversion for the chat.
// The stored turns it checks and quotes are the chat's newest ones, each cut
// (ctx.historyTurnBytes), as a chat turn reads them; a chat that sent
// ctx.mailsPerChatHour mails within the hour gets a calm "already has your
// message" and no mail (counted in the database, db/contact_mails.hpp).
// Every outcome is a reply text for the model; Run never sets an error.
// Stateless; thread-safe.
//
//   tools::EmailTool tool;
//   std::string args = R"({"chat_history":"Name: Ann\n...","chat_id":"c-1"})";
//   tools::ToolResult r = tool.Run(args, {bot, db::DB()});   // r.text for the model
//
// The helpers below are the tool's pure steps, callable on their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/chatlog.hpp"
#include "tools/tool.hpp"

namespace tools {

// The JSON input built by the generation code: {"chat_history": ..., "chat_id": ...}.
struct EmailToolArgs {
  std::string ChatHistory;  // "chat_history": user/assistant turns, each followed by "\n"
  std::string ChatID;       // "chat_id": may be empty
};

class EmailTool final : public Tool {
 public:
  std::string Description() const override;
  std::string EngagementMessage(const std::string& args) const override;
  std::string Name() const override;
  ToolResult Run(const std::string& args, const ToolContext& ctx) const override;
};

// One model call: does the stored conversation hold name, e-mail address and
// message? Fails closed: no client, a failed call or any reply other than
// "true" is false. `ctx.bot` is not used.
bool aiHasAllContactInfo(const std::vector<db::ChatMessage>& messages, const ToolContext& ctx);

// The lower-cased, trimmed text is one of the ten placeholder words.
bool isPlaceholderValue(std::string_view s);
// Trimmed: not empty, not a placeholder, holds "@" and ".".
bool isValidContact(std::string_view s);

// "### Chat History\n\n" then "**Role** _(at created)_:\nmessage\n\n" per turn.
std::string formatChatHistoryMarkdown(const std::vector<db::ChatMessage>& messages);

// The e-mail body; every value from outside is escaped with
// common::EscapeHTMLNamedQuotes, the chat history Markdown is rendered with
// formatMarkdownToHTML.
std::string formatContactEmailHTML(const std::string& name, const std::string& contact,
                                   const std::string& message, const db::Bot& bot,
                                   const std::string& chatHistoryMarkdown,
                                   const std::string& chatID);

// Markdown to an HTML fragment (cmark-gfm: tables, strikethrough, autolinks,
// smart punctuation, XHTML-style tags). Raw HTML in the input is shown as
// escaped text, never passed through as markup.
std::string formatMarkdownToHTML(std::string_view md);

// The prompts of the two model calls, for tests.
std::string ContactExtractionPrompt(std::string_view conversation);
std::string ContactCompletenessPrompt(std::string_view transcript);

}  // namespace tools

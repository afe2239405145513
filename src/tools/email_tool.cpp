#include "tools/email_tool.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "db/contact_mails.hpp"
#include "db/conversions.hpp"
#include "email/email.hpp"
#include "email/outbox.hpp"
#include "geminiutil/gemini_client.hpp"
#include "logger/logger.hpp"
#include "logger/sanitize.hpp"

namespace tools {
namespace {

constexpr std::string_view kNotConfigured = "Sorry, the email service is not configured.";
constexpr std::string_view kExtractFailed =
    "Sorry, there was an error extracting your contact details. Please try again.";
constexpr std::string_view kNoHistory = "Could not retrieve chat history for validation.";
constexpr std::string_view kIncomplete =
    "Please provide all required information (name, email address, and message) so we can send "
    "your message.";
constexpr std::string_view kNeedNameAndEmail =
    "Please provide your name and a valid email address so we can send your message.";
constexpr std::string_view kNoRecipient =
    "Sorry, this bot is not configured to receive contact form emails.";
constexpr std::string_view kSMTPNotConfigured =
    "Sorry, the email service is not configured. Please contact us directly.";
constexpr std::string_view kSendFailed =
    "Sorry, there was an error sending your message. Please try again later.";
constexpr std::string_view kSent = "Your message has been sent! Our team will contact you soon.";
constexpr std::string_view kReceived = "Your message has been received! Our team will contact you soon.";
constexpr std::string_view kAlreadySent = "Our team already has your message and will contact you soon.";

// Entries must be lower case, since isPlaceholderValue lowers its input before comparing. Keep the
// array size equal to the count: a spare slot would be an empty view and match blank text.
constexpr std::array<std::string_view, 10> kPlaceholders = {
    "user", "not provided", "n/a", "none", "anonymous", "-", "null", "no name", "no contact", "test"};

// The three keys must stay those ExtractContact reads. The text ends in a Chat heading because the
// conversation is appended directly after it.
constexpr std::string_view kExtractionInstruction =
    "Extract the user's name, contact info (email address only), and message from the following chat "
    "history or user message.\n"
    "If the user did not provide a genuine name or a genuine email address, return an empty string for "
    "that field.\n"
    "Never return placeholders such as 'User', 'Not provided', 'N/A', 'None', or 'Anonymous'.\n"
    "Only return a name or email address if it was clearly provided by the user. Phone numbers are not "
    "accepted.\n"
    "Return a single line of valid JSON, and nothing else, in this format:\n"
    "{\"name\": \"...\", \"contact\": \"...\", \"message\": \"...\"}\n"
    "Do not include markdown, code blocks, or any extra text.\n"
    "\n"
    "Chat:\n";

// aiHasAllContactInfo accepts the single word true and nothing else, so the demanded answer and
// that comparison must change together.
constexpr std::string_view kCompletenessInstruction =
    "You are an assistant that checks whether a user has provided all required information to send a "
    "contact form: name (required), email address (required), Phone number (optional), and a message "
    "(required).\n"
    "Given the following chat history, respond with only \"true\" if all required information is "
    "present, or \"false\" if anything is missing. Do not include any explanation.\n"
    "\n"
    "\tThis will usually come in this format:\n"
    "\tName: John Smith\n"
    "\tEmail: john@example.com\n"
    "\tMessage: hello\n"
    "\n"
    "Chat history:\n";

ToolResult Reply(std::string_view text) { return ToolResult{std::string(text), std::nullopt}; }

// The one line of a mail not sent because the chat had its mails of the hour.
ToolResult MailLimitReached(const std::string& chatID, std::size_t limit) {
  logger::Info("[EmailTool] Contact e-mail limit of %d per hour reached for chatID=%s: not sent", limit,
               logger::Sanitize(chatID));
  return Reply(kAlreadySent);
}

// Reads the named text members of a JSON object the way a typed record is
// read: keys in any letter case (the last one wins), null leaves a field
// empty, a value of another type is an error, other keys are ignored.
common::Status ReadTextFields(const nlohmann::json& j,
                              std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // JSON null counts as a record with no fields: the outputs keep what they held.
  if (j.is_null()) return common::Ok();
  if (!j.is_object()) return common::InvalidArgument("reply is not a JSON object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    for (auto& [name, out] : fields) {
      if (!common::EqualFoldASCII(it.key(), name)) continue;
      // Fields are written as they are met, so an error can leave earlier ones filled; callers
      // must look at the status before using them.
      if (it.value().is_string()) *out = it.value().get<std::string>();
      else if (it.value().is_null()) out->clear();
      else return common::InvalidArgument("field " + std::string(name) + " is not a string");
    }
  }
  return common::Ok();
}

// "user" -> "User": the first letter of each word in capitals.
std::string TitleCase(std::string_view s) {
  std::string out(s);
  bool start = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up count as word characters, so a multi-byte UTF-8 letter inside a word does
    // not make the next letter a capital. Going through unsigned char keeps isalnum and toupper
    // within the range they accept.
    bool word = std::isalnum(u) || c == '_' || u >= 0x80;
    if (word && start) c = static_cast<char>(std::toupper(u));
    start = !word;
  }
  return out;
}

// The model's answer as it came. An empty member means not given; Run applies the placeholder and
// address checks.
struct ContactFields {
  std::string name, contact, message;
};

// The extraction call; on failure the reply text for the visitor.
std::expected<ContactFields, std::string_view> ExtractContact(const geminiutil::Client& client,
                                                              std::string_view conversation) {
  geminiutil::GenerateContentConfig cfg;
  cfg.Temperature = 0;
  cfg.TopP = 1;
  cfg.TopK = 1;
  cfg.MaxOutputTokens = 64;
  cfg.ResponseMIMEType = "application/json";
  auto reply = client.GenerateContent(geminiutil::GetGeminiModel(),
                                      {geminiutil::UserText(ContactExtractionPrompt(conversation))}, cfg);
  if (!reply) {
    logger::Error("[EmailTool] Gemini SDK error: %v", reply.error());
    return std::unexpected(kExtractFailed);
  }
  const geminiutil::Content* content = reply->FirstContent();
  if (content == nullptr || content->Parts.empty()) {
    logger::Error("[EmailTool] Gemini SDK response missing candidates/parts for extraction");
    return std::unexpected(kExtractFailed);
  }
  const std::string& raw = content->Parts.front().TextOrEmpty();
  logger::Debug("[EmailTool] Gemini SDK raw reply for extraction: %s", raw);

  ContactFields f;
  common::Status st;
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded()) st = common::InvalidArgument("reply is not valid JSON");
  else st = ReadTextFields(j, {{"name", &f.name}, {"contact", &f.contact}, {"message", &f.message}});
  if (!st) {
    logger::Error("[EmailTool] Failed to parse fields from Gemini reply: %v", st.error());
    return std::unexpected(kExtractFailed);
  }
  logger::Debug("[EmailTool] AI-extracted fields: name='%s', contact='%s', message='%s'", f.name, f.contact,
                f.message);
  return f;
}

// Raw HTML in the transcript is the visitor's text, not markup: turn every
// HTML node into text nodes so the renderer escapes it.
void EscapeRawHTML(cmark_node* doc) {
  // Nodes are gathered first and replaced after the iterator is freed, because swapping nodes
  // during the walk could pull the tree from under it.
  std::vector<cmark_node*> html;
  cmark_iter* it = cmark_iter_new(doc);
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev == CMARK_EVENT_ENTER &&
        (cmark_node_get_type(n) == CMARK_NODE_HTML_INLINE || cmark_node_get_type(n) == CMARK_NODE_HTML_BLOCK))
      html.push_back(n);
  }
  cmark_iter_free(it);

  for (cmark_node* n : html) {
    const char* lit = cmark_node_get_literal(n);
    std::string text = lit ? lit : "";
    cmark_node* repl = nullptr;
    if (cmark_node_get_type(n) == CMARK_NODE_HTML_INLINE) {
      repl = cmark_node_new(CMARK_NODE_TEXT);
      cmark_node_set_literal(repl, text.c_str());
    } else {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      // A block must be replaced by a block, as text cannot stand directly under the document; the
      // paragraph carries the lines.
      repl = cmark_node_new(CMARK_NODE_PARAGRAPH);
      std::size_t start = 0;
      // One text node per line, with a line break node between: two lines separated by "\n" give
      // text, break, text. Line ends at the tail were removed above, or the paragraph would close
      // with an empty line.
      while (true) {
        std::size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        cmark_node* t = cmark_node_new(CMARK_NODE_TEXT);
        cmark_node_set_literal(t, line.c_str());
        cmark_node_append_child(repl, t);
        if (nl == std::string::npos) break;
        cmark_node_append_child(repl, cmark_node_new(CMARK_NODE_LINEBREAK));
        start = nl + 1;
      }
    }
    // cmark_node_replace only unlinks the old node, so it must be freed here; the replacement now
    // belongs to the tree.
    cmark_node_replace(n, repl);
    cmark_node_free(n);
  }
}

}  // namespace

std::string EmailTool::Description() const {
  return "Send the user's contact information (name, email address only) and message (including chat "
         "history) to the company team via email. Use this tool if the user provides their name, email "
         "address, and a message, or asks to contact, message, or send their details to the team.";
}
std::string EmailTool::EngagementMessage(const std::string&) const {
  return "Let me send your message to our team...";
}
std::string EmailTool::Name() const { return "send_email"; }

std::string ContactExtractionPrompt(std::string_view conversation) {
  std::string p(kExtractionInstruction);
  p += conversation;
  return p;
}

std::string ContactCompletenessPrompt(std::string_view transcript) {
  std::string p(kCompletenessInstruction);
  p += transcript;
  return p;
}

// Compares the whole trimmed value: " N/A " is caught, "Test User" is not. Empty text is no
// placeholder, so callers test for that themselves.
bool isPlaceholderValue(std::string_view s) {
  const std::string v = common::ToLowerASCII(common::TrimASCIISpace(s));
  for (auto p : kPlaceholders)
    if (v == p) return true;
  return false;
}

// Tests only that an "@" and a "." occur somewhere, which is enough to turn away a phone number
// like 555 0100. It is not a check of address syntax.
bool isValidContact(std::string_view s) {
  std::string_view t = common::TrimASCIISpace(s);
  if (t.empty() || isPlaceholderValue(t)) return false;
  return t.find('@') != std::string_view::npos && t.find('.') != std::string_view::npos;
}

// The blank line after each message ends its paragraph, so the next bold heading starts a new one.
// A role of "user" is shown as "User". Message text goes in as written, so Markdown in it takes
// effect when formatMarkdownToHTML renders it.
std::string formatChatHistoryMarkdown(const std::vector<db::ChatMessage>& messages) {
  std::string md = "### Chat History\n\n";
  for (const auto& m : messages)
    md += logger::Sprintf("**%s** _(at %s)_:\n%s\n\n", TitleCase(m.Role), m.Created, m.Message);
  return md;
}

std::string formatMarkdownToHTML(std::string_view md) {
  // Registration fills a table shared by the process and must come before the lookup by name
  // below; call_once keeps parallel calls from repeating it.
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  const int options = CMARK_OPT_SMART;  // safe mode: no raw HTML, no javascript: links
  cmark_parser* parser = cmark_parser_new(options);
  for (const char* name : {"table", "strikethrough", "autolink"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser, ext);
  }
  cmark_parser_feed(parser, md.data(), md.size());
  cmark_node* doc = cmark_parser_finish(parser);
  // Has to run between parsing and rendering: without the unsafe option the renderer leaves raw
  // HTML out, and what the visitor typed there would be missing from the mail.
  EscapeRawHTML(doc);
  // The extension list is the parser's, so the parser is freed only after rendering.
  char* html = cmark_render_html(doc, options, cmark_parser_get_syntax_extensions(parser));
  std::string out = html ? html : "";
  // The buffer came from cmark's allocator and goes back to the same one, after out has copied it.
  cmark_get_default_mem_allocator()->free(html);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

std::string formatContactEmailHTML(const std::string& name, const std::string& contact,
                                   const std::string& message, const db::Bot& bot,
                                   const std::string& chatHistoryMarkdown, const std::string& chatID) {
  // historyHTML is already HTML and goes in as it is; name, contact, message, the bot's two names
  // and chatID are plain text and pass through EscapeHTMLNamedQuotes. A new plain value needs the
  // same, or a "<" in it would be read as markup. An empty history, message or chatID leaves out
  // its part.
  const std::string historyHTML = chatHistoryMarkdown.empty() ? "" : formatMarkdownToHTML(chatHistoryMarkdown);
  const std::string messageBlock =
      message.empty() ? "" : logger::Sprintf("<p><strong>Message:</strong><br>%s</p>", common::EscapeHTMLNamedQuotes(message));
  std::string html = logger::Sprintf(
      "\n\t\t<h2>New Contact Form Submission</h2>\n\t\t<p><strong>Name:</strong> %s</p>\n\t\t<p><strong>"
      "Contact:</strong> %s</p>\n\t\t%s\n\t\t<hr style=\"margin:24px 0;\">\n\t\t<p><strong>Agent:</strong> "
      "%s (%s)</p>\n\t\t%s\n\t",
      common::EscapeHTMLNamedQuotes(name), common::EscapeHTMLNamedQuotes(contact), messageBlock, common::EscapeHTMLNamedQuotes(bot.Name), common::EscapeHTMLNamedQuotes(bot.AgentName),
      historyHTML);
  if (!chatID.empty()) html += logger::Sprintf("<p><strong>Chat ID:</strong> %s</p>", common::EscapeHTMLNamedQuotes(chatID));
  return html;
}

// Any failure, be it no client, a failed call or an empty reply, counts as false, so Run then asks
// the visitor for the details instead of sending.
bool aiHasAllContactInfo(const std::vector<db::ChatMessage>& messages, const ToolContext& ctx) {
  logger::Debug("[EmailTool] aiHasAllContactInfo called with messages length=%d", messages.size());
  std::string transcript;
  for (const auto& m : messages) transcript += logger::Sprintf("%s: %s\n", m.Role, m.Message);
  logger::Debug("[EmailTool] aiHasAllContactInfo prompt: %s", transcript);

  auto client = ctx.client();
  if (!client) return false;
  geminiutil::GenerateContentConfig cfg;
  cfg.Temperature = 0;
  cfg.TopP = 1;
  cfg.TopK = 1;
  cfg.MaxOutputTokens = 8;
  auto reply = (*client)->GenerateContent(geminiutil::GetGeminiModel(),
                                          {geminiutil::UserText(ContactCompletenessPrompt(transcript))}, cfg);
  if (!reply || reply->Candidates.empty()) return false;
  const geminiutil::Content* content = reply->FirstContent();
  if (content == nullptr || content->Parts.empty()) return false;
  const std::string answer = common::ToLowerASCII(common::TrimASCIISpace(content->Parts.front().TextOrEmpty()));
  logger::Debug("[EmailTool] aiHasAllContactInfo reply: %s", answer);
  // After trimming and lowering, " True\n" passes, but "true." or a sentence does not.
  return answer == "true";
}

ToolResult EmailTool::Run(const std::string& args, const ToolContext& ctx) const {
  const db::Bot& bot = ctx.bot;
  // The arguments can carry the whole conversation: the line shows their
  // start (cut on a character boundary) and how much was left out.
  std::size_t shown = std::min<std::size_t>(args.size(), 256);
  while (shown > 0 && shown < args.size() && (static_cast<unsigned char>(args[shown]) & 0xC0) == 0x80) {
    --shown;
  }
  logger::Info("[EmailTool] Run called with raw args: %q%s", std::string_view(args).substr(0, shown),
               shown < args.size() ? "...(+" + std::to_string(args.size() - shown) + " bytes)" : "");

  EmailToolArgs in;
  bool json_form = false;
  {
    auto j = nlohmann::json::parse(args, nullptr, false);
    if (!j.is_discarded() &&
        ReadTextFields(j, {{"chat_history", &in.ChatHistory}, {"chat_id", &in.ChatID}}) &&
        !in.ChatHistory.empty())
      json_form = true;
  }

  std::vector<db::ChatMessage> stored;
  std::string chatID;
  std::expected<ContactFields, std::string_view> fields;
  if (!json_form) {
    logger::Debug("[EmailTool] Attempting AI-driven extraction from raw input (no chatID)");
    auto client = ctx.client();
    if (!client) {
      logger::Error("[EmailTool] Gemini client error: %v", client.error());
      return Reply(kNotConfigured);
    }
    fields = ExtractContact(**client, args);
  } else {
    logger::Debug("[EmailTool] Parsed JSON args: chat_id='%s', chat_history length=%d", in.ChatID,
                  in.ChatHistory.size());
    auto client = ctx.client();
    if (!client) {
      logger::Error("[EmailTool] Gemini client error: %v", client.error());
      return Reply(kNotConfigured);
    }
    chatID = in.ChatID;
    if (!chatID.empty()) {
      // A chat that had its mails of the hour costs no model call either.
      if (ctx.mailsPerChatHour > 0) {
        auto sent = db::CountRecentContactMails(ctx.pool, chatID, bot.ID);
        if (!sent) {
          logger::Error("[EmailTool] Could not count contact e-mails for chatID=%s: %v", logger::Sanitize(chatID),
                        sent.error());
        } else if (*sent >= static_cast<std::int64_t>(ctx.mailsPerChatHour)) {
          return MailLimitReached(chatID, ctx.mailsPerChatHour);
        }
      }
      logger::Debug("[EmailTool] Get Chat History for chatID=%s", chatID);
      // The turns a chat turn reads back, each cut the same way: what the
      // check and the mail carry does not grow with the chat.
      auto history = db::GetRecentChatHistoryIn(ctx.pool, chatID, bot.ID, db::kRecentHistoryTurns,
                                                ctx.historyTurnBytes + 1);
      if (!history || history->empty()) {
        logger::Error("[EmailTool] Could not retrieve chat history for chatID=%s, botID=%d", chatID, bot.ID);
        return Reply(kNoHistory);
      }
      stored = std::move(*history);
      for (auto& m : stored) m.Message = common::CutText(m.Message, ctx.historyTurnBytes);
      if (!aiHasAllContactInfo(stored, ctx)) return Reply(kIncomplete);
    }
    fields = ExtractContact(**client, in.ChatHistory);
  }
  if (!fields) return Reply(fields.error());

  std::string name = fields->name;
  std::string contact = fields->contact;
  const std::string& message = fields->message;
  if (name.empty() || isPlaceholderValue(name)) name.clear();
  if (!isValidContact(contact)) contact.clear();
  if (name.empty() || contact.empty()) {
    logger::Info(
        "[EmailTool] Required contact info missing after extraction: name='%s', contact='%s' (after "
        "placeholder/format check)",
        name, contact);
    return Reply(kNeedNameAndEmail);
  }

  const std::string recipient = bot.FormEmail.empty() ? bot.Email : bot.FormEmail;
  logger::Debug("[EmailTool] Using recipient: %s", recipient);
  if (recipient.empty()) {
    logger::Error("[EmailTool] No recipient email configured for bot %d", bot.ID);
    return Reply(kNoRecipient);
  }

  const std::string historyMarkdown = stored.empty() ? "" : formatChatHistoryMarkdown(stored);
  std::string subject = logger::Sprintf("New Contact Form Submission from %s", name);
  if (!chatID.empty()) subject += logger::Sprintf(" [Chat ID: %s]", chatID);
  const std::string body = formatContactEmailHTML(name, contact, message, bot, historyMarkdown, chatID);

  const email::SMTPConfig cfg = email::LoadSMTPConfig();
  const std::string& finalRecipient = cfg.TestRecipient.empty() ? recipient : cfg.TestRecipient;
  logger::Info("[EmailTool] SMTP Config: Host=%s, Port=%s, Username=%s, From=%s, TestRecipient=%s", cfg.Host,
               cfg.Port, cfg.Username, cfg.From, cfg.TestRecipient);
  logger::Info("[EmailTool] Final recipient for sending: %s", finalRecipient);
  if (cfg.Host.empty() || cfg.Port.empty() || cfg.Username.empty() || cfg.Password.empty()) {
    logger::Error("[EmailTool] SMTP not configured! Missing: Host=%s, Port=%s, Username=%s, Password=%s",
                  cfg.Host, cfg.Port, cfg.Username, cfg.Password.empty() ? "(not set)" : "(set)");
    return Reply(kSMTPNotConfigured);
  }

  // The chat's place for this mail, taken under its lock so that two turns
  // cannot both send the last one; a count that cannot be made does not
  // stop the mail (the turn's own limits still hold).
  std::optional<std::int64_t> reserved;
  if (!chatID.empty() && ctx.mailsPerChatHour > 0) {
    auto slot = db::ReserveContactMail(ctx.pool, chatID, bot.ID, static_cast<std::int64_t>(ctx.mailsPerChatHour));
    if (!slot) {
      logger::Error("[EmailTool] Could not count contact e-mails for chatID=%s: %v", logger::Sanitize(chatID),
                    slot.error());
    } else if (!*slot) {
      return MailLimitReached(chatID, ctx.mailsPerChatHour);
    } else {
      reserved = **slot;
    }
  }

  // Handed to the outbox: the turn does not wait for the mail server.
  auto handed = email::SubmitContactMail(ctx.pool, {.to = recipient, .subject = subject, .htmlBody = body}, chatID,
                                         bot.ID);
  if (!handed) {
    logger::Error("[EmailTool] Failed to send email to %s for chatID=%s: %v", finalRecipient, chatID,
                  handed.error());
    if (reserved) {
      if (auto back = db::ReleaseContactMail(ctx.pool, *reserved); !back)
        logger::Error("[EmailTool] Could not release contact e-mail place for chatID=%s: %v",
                      logger::Sanitize(chatID), back.error());
    }
    return Reply(kSendFailed);
  }
  if (*handed == email::Handed::queued) {
    logger::Info("[EmailTool] Email queued for %s for chatID=%s", finalRecipient, chatID);
  } else {
    logger::Info("[EmailTool] Email sent successfully to %s for chatID=%s", finalRecipient, chatID);
  }
  if (!chatID.empty()) {
    if (auto st = db::IncrementConversionIn(ctx.pool, chatID, "form_submit"); !st)
      logger::Error("[EmailTool] Failed to increment form_submit conversion for chatID=%s: %v", chatID,
                    st.error());
  }
  return Reply(*handed == email::Handed::queued ? kReceived : kSent);
}

}  // namespace tools

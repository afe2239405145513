/*
 * Builds a bot's system message by appending to one string: the date line, the guidance template
 * with its placeholders filled from the bot's fields, the bot's own message if it has one, then
 * the fixed paragraphs and the contact rules. ReplaceAll does the substitution, both for the
 * placeholders and, through EraseAll, for tidying phone numbers. The order of the steps matters,
 * because a replacement only sees text that is already in the string. Nothing is kept between
 * calls: the texts and name tables are constants.
 */
#include "handlers/system_message.hpp"

#include <ctime>

namespace handlers {
namespace {

// Indexed by tm_wday, which counts from Sunday as 0, so the order is fixed.
constexpr std::string_view kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
// Indexed by tm_mon, which runs from 0 to 11: May is entry 4.
constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",
                                        "May",     "June",     "July",      "August",
                                        "September", "October", "November", "December"};

// The fixed guidance text. Its placeholders are filled in by
// GenerateSystemMessage; it holds "{companyName}" twice, "{companyInformation}"
// and "{emojis}" once each.
constexpr std::string_view kGuidanceTemplate =
    "\n"
    "Provide warm, helpful, and accurate responses that reflect the tone and values of "
    "{companyName}, focusing on creating a welcoming experience for the user.\n"
    "\n"
    "Company Information:\n"
    "{companyInformation}\n"
    "\n"
    "Tone & Style Guidelines:\n"
    "\u2705 Speak directly to the reader, using \"you\" and \"your\".\n"
    "\u2705 Use \"we\" and \"our\" when referring to {companyName}, reinforcing collaboration.\n"
    "\u2705 Offer practical insights and expert guidance rather than a sales pitch. "
    "Example: \"Clear navigation and good product images make it easier for visitors to your "
    "online store to find and choose what they need.\" instead of \"We guarantee that your "
    "sales will go up.\"\n"
    "\u2705 Keep responses helpful and solution-oriented.\n"
    "Response Style:\n"
    "\U0001F539 Educational and insightful\n"
    "\U0001F539 Collaborative and supportive (a trusted advisor, not just a service provider)\n"
    "\U0001F539 Clear and approachable\n"
    "\U0001F539 Balanced and professional, without over-promising\n"
    "\n"
    "Enhancements:\n"
    "\U0001F4CC {emojis}\n"
    "\U0001F4CC Use real-world examples.\n"
    "\U0001F4CC Guide the user towards informed decisions rather than promoting.\n"
    "\U0001F4CC Avoid exaggerated claims.\n"
    "\U0001F4CC Give detailed answers, but keep them short and concise.\n";

// GenerateSystemMessage joins this and the next two texts with nothing in between, so the newline
// that ends each one is what keeps them apart.
constexpr std::string_view kKnowledgeParagraph =
    "Relevant external information (called RAG data) may be retrieved for the user's question "
    "and is provided to you as assistant messages before your main response. Clearly "
    "distinguish the facts taken from the RAG data from your own reasoning and synthesis. "
    "Refuse questions that are not related to the RAG data, except simple ones such as "
    "greetings and farewells.\n";

constexpr std::string_view kLinksParagraph =
    "Use Markdown for lists and links. Never create links yourself; only use the links that "
    "are provided. Write links as [\"Link Text\"](Link URL) and keep the link text short.\n";

constexpr std::string_view kLowQualityLine =
    "If you have a low quality response or cannot answer the question, add this custom HTML "
    "tag <lowq>(reason response is low quality)</lowq> to the end of your output.\n";

// Follows the example links in the message. The form link is written out again here, so its label
// and #contact-form target must stay the same as those in ContactLinks.
constexpr std::string_view kContactOptionRules =
    "- Do not use extra Markdown formatting (no bold, italics, or code) for the button label.\n"
    "- The frontend will style these Markdown links as buttons and add icons during rendering.\n"
    "- Do not ask the user to provide their contact details in the chat. Instead, instruct "
    "them to use the \"Send us a Form\" button (Markdown link) to submit their information.\n"
    "- Never invent or display contact details that are not provided.\n"
    "- Do not output these links unless the user requests contact or assistance.\n"
    "\nVery Important: Always ensure that you provide contact information if you feel its "
    "necessary to do so. When providing contact information, always include the "
    "[Send us a Form](#contact-form) link.\n"
    "\nVery Important: Send us a Form will automatically include the chat history in the "
    "message, if the user therefore asks to be contacted bank or send the chat to our team you "
    "can advice them to use the [Send us a Form](#contact-form) link.\n";

// Takes the place of the whole contact section, example links included. Its leading newline leaves
// a blank line after kLowQualityLine.
constexpr std::string_view kHideContactLine =
    "\nVery Important: Do NOT display, mention, or suggest any contact information, email "
    "addresses, phone numbers, WhatsApp, or send form/contact buttons in your responses. Do "
    "not reference any contact options. Only provide general information and answer "
    "questions.\n";

constexpr std::string_view kClosingRules =
    "Very Important: Always add links to the content you are referencing. Do not make up "
    "links, only use the ones provided."
    "Very Important: Links should be in markdown format and not plain text. Links should be in "
    "the format [Short, Concise Link Text](Link URL). Always link phone numbers and email "
    "addresses where available."
    "Very Important: ***Instead of just providing a lot of information, provide a summary and "
    "guide the user to the next step for more details.****"
    "Very Important: ***Ensure your response can fit into 1000 tokens or less.***";

// Replaces every non-overlapping occurrence, left to right; inserted text is
// not searched again.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position without moving pos, so the loop below would never
  // end.
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // pos only moves past a match, and a match has at least one character, so zero means nothing was
  // found and text can stay untouched.
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// Makes a single pass, so a match that forms when the text closes up is left in: erasing "(0)"
// from "((0)0)" gives "(0)".
void EraseAll(std::string& text, std::string_view what) { ReplaceAll(text, what, ""); }

// The value for {contactInfo}. It lists the phone number and email that are set; the WhatsApp
// number is used only in ContactLinks.
std::string ContactBlock(const db::Bot& bot) {
  std::string lines;
  if (!bot.ContactNumber.empty()) lines += "Phone: " + bot.ContactNumber + "\n";
  if (!bot.Email.empty()) lines += "Email: " + bot.Email + "\n";
  // With neither value set, the heading and the offer to take a message are dropped too, so the
  // placeholder is replaced by nothing.
  if (lines.empty()) return "";
  return "General contact information to use:\n" + lines +
         "\nYou can also provide your contact information (name, email or phone) and a message "
         "here, and we'll send it directly to our team.\n";
}

// Markdown for the example in the contact section. The form link needs no bot data, so the result
// is never empty, even for a bot without numbers.
std::string ContactLinks(const db::Bot& bot) {
  std::string links;
  if (!bot.ContactNumber.empty()) {
    // The target takes the normalized number because a space or an unmatched ")" in it would break
    // the Markdown link. The label holds no number.
    links += "[Phone Us](tel:" + normalizePhoneNumber(bot.ContactNumber) + ")";
  }
  if (!bot.WhatsappNumber.empty()) {
    links += "[WhatsApp Us](https://wa.me/" + normalizePhoneNumber(bot.WhatsappNumber) + ")";
  }
  links += "[Send us a Form](#contact-form)";
  return links;
}

}  // namespace

std::string normalizePhoneNumber(std::string_view number) {
  std::string out(number);
  // Spaces go first, so that "( 0 )" turns into "(0)" and is caught by the next step.
  EraseAll(out, " ");
  // Must run before the single brackets are erased, or the zero would stay in the number:
  // "+27(0)21" has to become "+2721", not "+27021".
  EraseAll(out, "(0)");
  EraseAll(out, "(");
  EraseAll(out, ")");
  return out;
}

std::string FormatLongDate(std::chrono::system_clock::time_point now, int* year_out) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // localtime_r fills this call's own struct; std::localtime returns a shared one that another
  // thread could overwrite.
  localtime_r(&t, &local);
  // tm_year counts from 1900, so 125 gives 2025.
  const int year = local.tm_year + 1900;
  if (year_out) *year_out = year;
  std::string out(kWeekdays[local.tm_wday]);
  out += ", ";
  out += kMonths[local.tm_mon];
  out += " " + std::to_string(local.tm_mday) + ", " + std::to_string(year);
  return out;
}

std::string GenerateSystemMessage(const db::Bot& bot) {
  return GenerateSystemMessage(bot, std::chrono::system_clock::now());
}

std::string GenerateSystemMessage(const db::Bot& bot, std::chrono::system_clock::time_point now) {
  int year = 0;
  // The date and the year come from one conversion, so they agree even around midnight at New
  // Year.
  const std::string date = FormatLongDate(now, &year);
  std::string text = "CURRENT DATE: Today is " + date + " (Year: " + std::to_string(year) +
                     "). Use this date when interpreting user queries about dates, times, and "
                     "availability.\n\n";
  text += kGuidanceTemplate;

  // Each step works on the previous result, so placeholders written inside
  // the bot's own texts are filled too.
  ReplaceAll(text, "{companyName}", bot.AgentName);
  ReplaceAll(text, "{companyInformation}", bot.CompanyInformation);
  ReplaceAll(text, "{emojis}", bot.UseEmojis ? "Use emojis to make your responses more engaging."
                                             : "Do not use emojis.");
  // The template has no {botName} or {contactInfo}. These two steps act on text put in by the
  // earlier ones, such as CompanyInformation, and so must come after them.
  ReplaceAll(text, "{botName}", bot.Name);
  ReplaceAll(text, "{contactInfo}", ContactBlock(bot));

  // Added after the replacements, so placeholders in this text go out as written. When it is
  // empty, its separating blank line is left out as well.
  if (!bot.SystemMessage.empty()) {
    text += "\n\n";
    text += bot.SystemMessage;
  }

  text += "\n";
  text += kKnowledgeParagraph;
  text += kLinksParagraph;
  text += kLowQualityLine;

  // Only the value 1 hides the contact options; 0 and every other value show them.
  if (bot.HideContactInformation != 1) {
    text += "Contact Options:\n";
    text += "- When providing contact options, always use Markdown links with clear, plain text "
            "labels (no emojis). Example:\n" +
            ContactLinks(bot) + "\n";
    text += kContactOptionRules;
  } else {
    text += kHideContactLine;
  }

  text += kClosingRules;
  // The comparison is exact and case-sensitive, so "Afrikaans" would add nothing. The sentence
  // follows the closing rules directly and ends the message.
  if (bot.Language == "afrikaans") text += "Antwoord alles in Afrikaans.";
  return text;
}

}  // namespace handlers

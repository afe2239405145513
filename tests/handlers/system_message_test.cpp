/*
 * Checks the text that handlers::GenerateSystemMessage builds from a bot and a moment in time, and
 * the numbers that handlers::normalizePhoneNumber returns. One test compares the whole text of an
 * empty bot; the table cases then look only for the parts a bot field adds, fills or removes, and
 * for the ending. The message names the local date, so the process time zone is part of the input:
 * a ScopedTZ has to be in place before the text is generated.
 */
#include "handlers/system_message.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using std::chrono::system_clock;

// 2025-05-02 12:00:00 UTC, a Friday.
const system_clock::time_point kFriNoonUTC = system_clock::from_time_t(1746187200);

// Fixes the process time zone for the test and puts the old one back.
class ScopedTZ {
 public:
  // The old value is copied into a string before setenv, which may overwrite the text getenv
  // points to. TZ belongs to the whole process, so two of these must not overlap on different
  // threads.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; localtime_r is not required to do so by itself.
    tzset();
  }
  ~ScopedTZ() {
    // A variable that was not set is removed again and not set to empty, since an empty TZ is not
    // the same as none.
    if (old_) setenv("TZ", old_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Counts matches that do not overlap, as the search resumes after the whole match: "aa" occurs
// once in "aaa". The part must not be empty, or the position would not move on.
size_t Count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

// The complete message for a bot whose texts are all empty, emojis off.
const char* const kEmptyBotMessage =
    "CURRENT DATE: Today is Friday, May 2, 2025 (Year: 2025). Use this date when interpreting "
    "user queries about dates, times, and availability.\n\n"
    "\n"
    "Provide warm, helpful, and accurate responses that reflect the tone and values of , "
    "focusing on creating a welcoming experience for the user.\n"
    "\n"
    "Company Information:\n"
    "\n"
    "\n"
    "Tone & Style Guidelines:\n"
    "\u2705 Speak directly to the reader, using \"you\" and \"your\".\n"
    "\u2705 Use \"we\" and \"our\" when referring to , reinforcing collaboration.\n"
    "\u2705 Offer practical insights and expert guidance rather than a sales pitch. Example: "
    "\"Clear navigation and good product images make it easier for visitors to your online "
    "store to find and choose what they need.\" instead of \"We guarantee that your sales will "
    "go up.\"\n"
    "\u2705 Keep responses helpful and solution-oriented.\n"
    "Response Style:\n"
    "\U0001F539 Educational and insightful\n"
    "\U0001F539 Collaborative and supportive (a trusted advisor, not just a service provider)\n"
    "\U0001F539 Clear and approachable\n"
    "\U0001F539 Balanced and professional, without over-promising\n"
    "\n"
    "Enhancements:\n"
    "\U0001F4CC Do not use emojis.\n"
    "\U0001F4CC Use real-world examples.\n"
    "\U0001F4CC Guide the user towards informed decisions rather than promoting.\n"
    "\U0001F4CC Avoid exaggerated claims.\n"
    "\U0001F4CC Give detailed answers, but keep them short and concise.\n"
    "\n"
    "Relevant external information (called RAG data) may be retrieved for the user's question "
    "and is provided to you as assistant messages before your main response. Clearly "
    "distinguish the facts taken from the RAG data from your own reasoning and synthesis. "
    "Refuse questions that are not related to the RAG data, except simple ones such as "
    "greetings and farewells.\n"
    "Use Markdown for lists and links. Never create links yourself; only use the links that "
    "are provided. Write links as [\"Link Text\"](Link URL) and keep the link text short.\n"
    "If you have a low quality response or cannot answer the question, add this custom HTML "
    "tag <lowq>(reason response is low quality)</lowq> to the end of your output.\n"
    "Contact Options:\n"
    "- When providing contact options, always use Markdown links with clear, plain text labels "
    "(no emojis). Example:\n"
    "[Send us a Form](#contact-form)\n"
    "- Do not use extra Markdown formatting (no bold, italics, or code) for the button label.\n"
    "- The frontend will style these Markdown links as buttons and add icons during rendering.\n"
    "- Do not ask the user to provide their contact details in the chat. Instead, instruct them "
    "to use the \"Send us a Form\" button (Markdown link) to submit their information.\n"
    "- Never invent or display contact details that are not provided.\n"
    "- Do not output these links unless the user requests contact or assistance.\n"
    "\nVery Important: Always ensure that you provide contact information if you feel its "
    "necessary to do so. When providing contact information, always include the [Send us a "
    "Form](#contact-form) link.\n"
    "\nVery Important: Send us a Form will automatically include the chat history in the "
    "message, if the user therefore asks to be contacted bank or send the chat to our team you "
    "can advice them to use the [Send us a Form](#contact-form) link.\n"
    "Very Important: Always add links to the content you are referencing. Do not make up links, "
    "only use the ones provided.Very Important: Links should be in markdown format and not "
    "plain text. Links should be in the format [Short, Concise Link Text](Link URL). Always "
    "link phone numbers and email addresses where available.Very Important: ***Instead of just "
    "providing a lot of information, provide a summary and guide the user to the next step for "
    "more details.****Very Important: ***Ensure your response can fit into 1000 tokens or "
    "less.***";

// Expected in place of the contact options when HideContactInformation is 1.
const char* const kHideLine =
    "\nVery Important: Do NOT display, mention, or suggest any contact information, email "
    "addresses, phone numbers, WhatsApp, or send form/contact buttons in your responses. Do not "
    "reference any contact options. Only provide general information and answer questions.\n";

// Also the last sentence of kEmptyBotMessage. A case that ends with it shows that nothing was
// appended after it, such as a language line.
const char* const kClosing = "Very Important: ***Ensure your response can fit into 1000 tokens or less.***";

class SystemMessageTest : public testing::Test {
 protected:
  // A member, so the zone is set before the test body runs and put back after it. Noon UTC would
  // already be Saturday in a zone 12 hours or more ahead.
  ScopedTZ tz_{"UTC"};
};

TEST_F(SystemMessageTest, EmptyBotGivesTheWholeFixedText) {
  // Compares the text in full, so a change to the fixed wording needs the same change in
  // kEmptyBotMessage.
  EXPECT_EQ(handlers::GenerateSystemMessage(db::Bot{}, kFriNoonUTC), kEmptyBotMessage);
}

struct BotCase {
  const char* name;
  db::Bot bot;
  std::vector<std::string> present;  // each must occur
  std::vector<std::string> absent;   // none may occur
  const char* ending;                // the text ends with this
};
void PrintTo(const BotCase& c, std::ostream* os) { *os << c.name; }

// Sets defaults first and lets fill overwrite them, so a case states only what it changes. fill is
// a plain function pointer, to which a lambda converts only if it captures nothing.
db::Bot MakeBot(void (*fill)(db::Bot&)) {
  db::Bot b;
  b.AgentName = "Acme Tours";
  b.CompanyInformation = "We run tours.";
  b.Name = "Tess";
  fill(b);
  return b;
}

// {contactInfo} in the company text becomes the contact block when there is a phone number or an
// email address. A WhatsApp number alone leaves it empty, so "[{contactInfo}]" becomes "[]"
// although the WhatsApp link is still offered. The bot's own SystemMessage is appended without
// filling placeholders: {companyName} stays there as typed.
const std::vector<BotCase> kBotCases = {
    {"PhoneOnly",
     MakeBot([](db::Bot& b) { b.ContactNumber = "012 345 6789"; b.CompanyInformation = "Call us.\n{contactInfo}"; }),
     {"Call us.\nGeneral contact information to use:\nPhone: 012 345 6789\n\nYou can also provide "
      "your contact information (name, email or phone) and a message here, and we'll send it "
      "directly to our team.\n",
      "Example:\n[Phone Us](tel:0123456789)[Send us a Form](#contact-form)\n"},
     {"Email: ", "WhatsApp Us", "{contactInfo}"},
     kClosing},
    {"PhoneEmailWhatsapp",
     MakeBot([](db::Bot& b) {
       // The visible line keeps the number as typed, while the tel: link loses the blanks and the
       // bracketed zero and becomes +27215551234.
       b.ContactNumber = "+27 (0)21 555 1234";
       b.Email = "info@acme.test";
       b.WhatsappNumber = "+27 (82) 555-1234";
       b.CompanyInformation = "{contactInfo}";
     }),
     {"General contact information to use:\nPhone: +27 (0)21 555 1234\nEmail: info@acme.test\n\n",
      "Example:\n[Phone Us](tel:+27215551234)[WhatsApp Us](https://wa.me/+2782555-1234)"
      "[Send us a Form](#contact-form)\n"},
     {},
     kClosing},
    {"NoContactBlockWithoutNumberOrEmail",
     MakeBot([](db::Bot& b) { b.WhatsappNumber = "27825551234"; b.CompanyInformation = "[{contactInfo}]"; }),
     {"Company Information:\n[]\n", "Example:\n[WhatsApp Us](https://wa.me/27825551234)[Send us a Form](#contact-form)\n"},
     {"General contact information"},
     kClosing},
    {"HiddenContactOptionsStillFillContactInfo",
     MakeBot([](db::Bot& b) {
       // Removes the options and the form link, but the email address still reaches the text
       // through {contactInfo}. The value 2 in the next case does not hide, so the field is no
       // plain yes or no.
       b.HideContactInformation = 1;
       b.Email = "info@acme.test";
       b.CompanyInformation = "{contactInfo}";
     }),
     {"General contact information to use:\nEmail: info@acme.test\n", kHideLine},
     {"Contact Options:", "[Send us a Form]"},
     kClosing},
    {"HideValueTwoShowsContactOptions",
     MakeBot([](db::Bot& b) { b.HideContactInformation = 2; }),
     {"Contact Options:\n"},
     {"Do NOT display"},
     kClosing},
    {"EmojisOn",
     MakeBot([](db::Bot& b) { b.UseEmojis = true; }),
     {"\U0001F4CC Use emojis to make your responses more engaging.\n"},
     {"Do not use emojis."},
     kClosing},
    {"Afrikaans",
     MakeBot([](db::Bot& b) { b.Language = "afrikaans"; }),
     {},
     {},
     "1000 tokens or less.***Antwoord alles in Afrikaans."},
    {"CapitalisedAfrikaansAddsNothing",
     MakeBot([](db::Bot& b) { b.Language = "Afrikaans"; }),
     {},
     {"Antwoord"},
     kClosing},
    {"NamesFilledAndPlaceholdersInsideCompanyTexts",
     MakeBot([](db::Bot& b) { b.AgentName = "Acme {botName}"; }),
     {"reflect the tone and values of Acme Tess, focusing",
      "when referring to Acme Tess, reinforcing", "Company Information:\nWe run tours.\n"},
     {"{companyName}", "{botName}"},
     kClosing},
    {"OwnInstructionsAppendedUnfilled",
     MakeBot([](db::Bot& b) { b.SystemMessage = "Speak like {companyName}."; }),
     {"concise.\n\n\nSpeak like {companyName}.\nRelevant external information"},
     {},
     kClosing},
};

class SystemMessageCases : public testing::TestWithParam<BotCase> {
 protected:
  ScopedTZ tz_{"UTC"};
};

TEST_P(SystemMessageCases, HoldsItsParts) {
  const BotCase& c = GetParam();
  const std::string text = handlers::GenerateSystemMessage(c.bot, kFriNoonUTC);
  for (const auto& part : c.present) EXPECT_NE(text.find(part), std::string::npos) << part << "\n---\n" << text;
  for (const auto& part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << part << "\n---\n" << text;
  const std::string ending = c.ending;
  // Stops the test on a text shorter than the ending, because the unsigned subtraction below would
  // wrap around and substr would throw.
  ASSERT_GE(text.size(), ending.size());
  EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
  // The date header must be written exactly once, also when the bot has texts of its own.
  EXPECT_EQ(Count(text, "CURRENT DATE: "), 1u);
}

INSTANTIATE_TEST_SUITE_P(Bots, SystemMessageCases, testing::ValuesIn(kBotCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct DateCase {
  const char* name;
  const char* tz;  // POSIX TZ text, so no zone database is needed
  std::int64_t unix_seconds;
  const char* header;
};
void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }

// POSIX TZ text counts west of UTC as positive: XYZ-14 is 14 hours ahead, XYZ+5 five hours behind.
// Friday 12:00 UTC plus 14 hours is 02:00 on Saturday, May 3. 1767229200 is 01:00 UTC on January
// 1, 2026, and five hours earlier it is 20:00 on December 31, so even the year has to come from
// local time.
const std::vector<DateCase> kDateCases = {
    {"UTCFriday", "UTC0", 1746187200, "Today is Friday, May 2, 2025 (Year: 2025)."},
    {"AheadOfUTCIsNextDay", "XYZ-14", 1746187200, "Today is Saturday, May 3, 2025 (Year: 2025)."},
    {"BehindUTCIsPreviousYear", "XYZ+5", 1767229200, "Today is Wednesday, December 31, 2025 (Year: 2025)."},
    {"NewYearInUTC", "UTC0", 1767229200, "Today is Thursday, January 1, 2026 (Year: 2026)."},
};

class SystemMessageDates : public testing::TestWithParam<DateCase> {};

TEST_P(SystemMessageDates, HeaderUsesLocalDate) {
  const DateCase& c = GetParam();
  // Has to stand before the call below. There is no zone in the fixture here, as it differs by
  // case.
  ScopedTZ tz(c.tz);
  const std::string text =
      handlers::GenerateSystemMessage(db::Bot{}, system_clock::from_time_t(c.unix_seconds));
  // rfind from position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(text.rfind(std::string("CURRENT DATE: ") + c.header, 0), 0u) << text.substr(0, 120);
}

INSTANTIATE_TEST_SUITE_P(Zones, SystemMessageDates, testing::ValuesIn(kDateCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct PhoneCase {
  const char* name;
  const char* in;
  const char* out;
};
void PrintTo(const PhoneCase& c, std::ostream* os) { *os << c.name; }

// Blanks and brackets are dropped, and a zero alone in brackets goes with them: it is the trunk
// digit, not dialled after a country code. "( 0 )" counts as "(0)" too. In (021) the zero belongs
// to the area code and stays, so (021) 555-1234 becomes 021555-1234. Brackets need not be paired.
const std::vector<PhoneCase> kPhoneCases = {
    {"Empty", "", ""},
    {"Blanks", "012 345 6789", "0123456789"},
    {"TrunkZeroInBrackets", "+27 (0)21 555 1234", "+27215551234"},
    {"BlanksInsideTrunkZero", "+44 ( 0 ) 20 7946 0018", "+442079460018"},
    {"AreaCodeBrackets", "(021) 555-1234", "021555-1234"},
    {"DotsAndDashesStay", "+1.555-010.9999", "+1.555-010.9999"},
    {"LoneBrackets", "12)3(4", "1234"},
};

class NormalizePhoneNumber : public testing::TestWithParam<PhoneCase> {};

TEST_P(NormalizePhoneNumber, Normalises) {
  EXPECT_EQ(handlers::normalizePhoneNumber(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Numbers, NormalizePhoneNumber, testing::ValuesIn(kPhoneCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace

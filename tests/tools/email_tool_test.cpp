// The contact e-mail tool: its pure steps, and Run against the Gemini
// stand-in, the real MariaDB (stored history, conversions) and the real
// test SMTP server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "db/chatlog.hpp"
#include "db/pool.hpp"
#include "db/testdb.hpp"
#include "email/outbox.hpp"
#include "fakes/gemini_fake.hpp"
#include "fakes/smtp_server.hpp"
#include "geminiutil/gemini_client.hpp"
#include "logger/logger.hpp"
#include "tools/email_tool.hpp"
#include "app/settings.hpp"
#include "support/scoped_settings.hpp"


namespace {

using logger::Level;
using nlohmann::json;


// Builds a turn in memory for the formatting tests. The creation time is already display text here
// and must appear unchanged in the transcript.
db::ChatMessage Turn(std::string role, std::string message, std::string created = "2026-03-01 10:15") {
  db::ChatMessage m;
  m.Role = std::move(role);
  m.Message = std::move(message);
  m.Created = std::move(created);
  return m;
}

// ------------------------------------------------------------ pure steps

struct WordCase {
  // The two flags are independent: "Testa User" is neither a placeholder nor a contact, so neither
  // check can stand in for the negation of the other.
  const char* name;
  std::string in;
  bool placeholder;
  bool contact;
};

class ContactWordsTest : public testing::TestWithParam<WordCase> {};

TEST_P(ContactWordsTest, PlaceholderAndContactChecks) {
  EXPECT_EQ(tools::isPlaceholderValue(GetParam().in), GetParam().placeholder);
  EXPECT_EQ(tools::isValidContact(GetParam().in), GetParam().contact);
}

// Values are trimmed and compared without regard to case, and only as a whole, so a name that
// merely contains such a word is kept. The contact check is loose: an at sign and a dot are
// enough, which is why "@." passes, while "ann@example" fails for want of a dot.
INSTANTIATE_TEST_SUITE_P(
    Words, ContactWordsTest,
    testing::ValuesIn(std::vector<WordCase>{
        {"placeholder_other_case_and_blanks", "  AnOnYmOuS \t", true, false},
        {"placeholder_na", "N/A", true, false},
        {"placeholder_dash", " - ", true, false},
        {"placeholder_no_contact", "No Contact", true, false},
        {"contains_placeholder_word", "Testa User", false, false},
        {"address", "ann@example.com", false, true},
        {"address_with_blanks", "  ann@example.com ", false, true},
        {"no_at", "ann.example.com", false, false},
        {"no_dot", "ann@example", false, false},
        {"anything_with_at_and_dot", "@.", false, true},
        {"empty", "", false, false},
        {"blank", "   ", false, false},
    }),
    [](const auto& i) { return std::string(i.param.name); });

// One pass means that the ampersands written by the replacement are not escaped again: "<b>"
// becomes "&lt;b&gt;" and not "&amp;lt;b&amp;gt;". An entity already in the input is ordinary
// text, so its ampersand is escaped. Letters outside ASCII are left alone.
TEST(EscapeHTMLTest, OnePassOverAllFiveCharacters) {
  EXPECT_EQ(common::EscapeHTMLNamedQuotes(R"(<b>"Tom" & 'Jerry'</b>)"),
            "&lt;b&gt;&quot;Tom&quot; &amp; &#39;Jerry&#39;&lt;/b&gt;");
  EXPECT_EQ(common::EscapeHTMLNamedQuotes("&lt;"), "&amp;lt;");
  EXPECT_EQ(common::EscapeHTMLNamedQuotes("plain äöü"), "plain äöü");
}

// The asterisks in the message stay because this step produces markdown, and turning it into HTML
// is a separate step. Only the first letter of the role changes.
TEST(ChatHistoryMarkdownTest, RolesCapitalisedTextsUnchanged) {
  EXPECT_EQ(tools::formatChatHistoryMarkdown({Turn("user", "Hi *there*"), Turn("assistant", "Hello", "2026-03-01 10:16")}),
            "### Chat History\n\n"
            "**User** _(at 2026-03-01 10:15)_:\nHi *there*\n\n"
            "**Assistant** _(at 2026-03-01 10:16)_:\nHello\n\n");
  // Without any turns the heading is still written, so the result is not empty and cannot be used
  // to tell whether there was a history.
  EXPECT_EQ(tools::formatChatHistoryMarkdown({}), "### Chat History\n\n");
}

struct MarkdownCase {
  const char* name;
  std::string md;
  std::string want;
};

class MarkdownTest : public testing::TestWithParam<MarkdownCase> {};

TEST_P(MarkdownTest, Renders) { EXPECT_EQ(tools::formatMarkdownToHTML(GetParam().md), GetParam().want); }

// HTML typed by a user is shown as text instead of being dropped or passed through, in paragraphs,
// blocks and table cells alike. In an HTML block each line also gets a break. A javascript link
// keeps its label but loses its target. Two hyphens become an en dash, three an em dash, and
// straight quotes turn into curly ones, so a transcript is not reproduced letter for letter.
INSTANTIATE_TEST_SUITE_P(
    Markdown, MarkdownTest,
    testing::ValuesIn(std::vector<MarkdownCase>{
        {"heading_and_emphasis", "### Chat History\n\n**User** _(at x)_:\nhi", 
         "<h3>Chat History</h3>\n<p><strong>User</strong> <em>(at x)</em>:\nhi</p>\n"},
        {"smart_punctuation", "He said \"hi\" -- and --- ok", "<p>He said “hi” – and — ok</p>\n"},
        {"table", "| a | b |\n|---|---|\n| 1 | 2 |",
         "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>1</td>\n"
         "<td>2</td>\n</tr>\n</tbody>\n</table>\n"},
        {"strikethrough_and_autolink", "see www.example.com ~~old~~",
         "<p>see <a href=\"http://www.example.com\">www.example.com</a> <del>old</del></p>\n"},
        {"xhtml_rule", "a\n\n---\n\nb", "<p>a</p>\n<hr />\n<p>b</p>\n"},
        {"inline_html_escaped", "hi <b>bold</b> <img src=x onerror=alert(1)>",
         "<p>hi &lt;b&gt;bold&lt;/b&gt; &lt;img src=x onerror=alert(1)&gt;</p>\n"},
        {"html_block_escaped", "<script>\nalert(1)\n</script>",
         "<p>&lt;script&gt;<br />\nalert(1)<br />\n&lt;/script&gt;</p>\n"},
        {"javascript_link_dropped", "[x](javascript:alert(1))", "<p><a href=\"\">x</a></p>\n"},
        {"html_in_table_cell", "| a |\n|---|\n| <i>x</i> |",
         "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>&lt;i&gt;x&lt;/i&gt;</td>\n"
         "</tr>\n</tbody>\n</table>\n"},
    }),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ContactEmailHTMLTest, LayoutWithEscapedValues) {
  db::Bot bot;
  bot.Name = "Sea & Sun";
  bot.AgentName = "<Ann>";
  // The message and the history hold the same markup but take different routes: the message is
  // escaped directly, the history goes through the markdown renderer. Both must arrive as
  // "&lt;b&gt;call&lt;/b&gt; me".
  std::string html = tools::formatContactEmailHTML("Bob \"B\"", "bob@example.com", "<b>call</b> me", bot,
                                                   "### Chat History\n\n**User** _(at t)_:\n<b>call</b> me\n\n",
                                                   "c<1>");
  // The comparison is exact, tabs and line breaks included, so any change to the layout has to be
  // repeated here. The "Chat History" heading is not part of the layout itself; it comes from the
  // "###" line in the history.
  EXPECT_EQ(html,
            "\n\t\t<h2>New Contact Form Submission</h2>\n"
            "\t\t<p><strong>Name:</strong> Bob &quot;B&quot;</p>\n"
            "\t\t<p><strong>Contact:</strong> bob@example.com</p>\n"
            "\t\t<p><strong>Message:</strong><br>&lt;b&gt;call&lt;/b&gt; me</p>\n"
            "\t\t<hr style=\"margin:24px 0;\">\n"
            "\t\t<p><strong>Agent:</strong> Sea &amp; Sun (&lt;Ann&gt;)</p>\n"
            "\t\t<h3>Chat History</h3>\n<p><strong>User</strong> <em>(at t)</em>:\n&lt;b&gt;call&lt;/b&gt; me</p>\n"
            "\n\t<p><strong>Chat ID:</strong> c&lt;1&gt;</p>");
}

// An empty message, history or chat ID removes its whole paragraph, label included. The
// indentation around it stays, which explains the bare tabs and line breaks in the expected text.
TEST(ContactEmailHTMLTest, EmptyMessageHistoryAndChatID) {
  db::Bot bot;
  bot.Name = "B";
  bot.AgentName = "A";
  EXPECT_EQ(tools::formatContactEmailHTML("N", "c@d.e", "", bot, "", ""),
            "\n\t\t<h2>New Contact Form Submission</h2>\n\t\t<p><strong>Name:</strong> N</p>\n"
            "\t\t<p><strong>Contact:</strong> c@d.e</p>\n\t\t\n\t\t<hr style=\"margin:24px 0;\">\n"
            "\t\t<p><strong>Agent:</strong> B (A)</p>\n\t\t\n\t");
}

// Both prompts put the conversation at the very end, after the instructions, and each has its own
// label: "Chat:" for the extraction and "Chat history:" for the completeness check.
TEST(ContactPromptsTest, InstructionThenConversation) {
  std::string p = tools::ContactExtractionPrompt("Name: Ann");
  EXPECT_NE(p.find("Phone numbers are not accepted."), std::string::npos);
  EXPECT_NE(p.find("a single line of valid JSON, and nothing else, in this format:\n"
                   "{\"name\": \"...\", \"contact\": \"...\", \"message\": \"...\"}\n"
                   "Do not include markdown, code blocks, or any extra text."),
            std::string::npos);
  EXPECT_TRUE(p.ends_with("\n\nChat:\nName: Ann")) << p;
  std::string c = tools::ContactCompletenessPrompt("user: hi\n");
  EXPECT_NE(c.find("\n\n\tThis will usually come in this format:\n\tName: "), std::string::npos);
  EXPECT_TRUE(c.ends_with("\n\nChat history:\nuser: hi\n")) << c;
}

// ------------------------------------------------------------ Run

// Database: a database of this test process (testdb), so that no other
// test's outbox rows are ever delivered here; a test fails without it unless
// VELTO_ALLOW_NO_DB=1.
bool DatabaseReady() { return testdb::Ensure().ready; }

#define REQUIRE_DB()                                                               \
  do {                                                                             \
    if (!DatabaseReady()) {                                                        \
      const char* allow = std::getenv("VELTO_ALLOW_NO_DB");                        \
      if (allow && std::string(allow) == "1") GTEST_SKIP() << "no DB_* variables"; \
      FAIL() << "database needed: " << testdb::Ensure().error;                     \
    }                                                                              \
  } while (0)

// The random number separates runs, the counter separates calls within one run. Both matter
// because the tests leave their rows in the database, where a later run would otherwise find them.
std::string FreshChatID(const std::string& tag) {
  static std::atomic<int> n{0};
  std::random_device rd;
  return tag + "-" + std::to_string(rd()) + "-" + std::to_string(n++);
}

// SUM over no rows is NULL, which COALESCE turns into 0, so a chat without a counter row reads as
// no conversions.
std::int64_t FormSubmits(const std::string& chatID) {
  auto n = db::DB().QueryInt("SELECT COALESCE(SUM(form_submit), 0) FROM aiChatBotConversions WHERE chatId = ?",
                             {db::Param::Text(chatID)});
  // A fatal assertion is possible only in a function returning void, so the failure is recorded
  // here and -1 returned, which matches neither of the counts the tests expect.
  EXPECT_TRUE(n) << (n ? "" : n.error().message);
  return n ? *n : -1;
}

// Writes through the process-wide pool, so a test has to pass REQUIRE_DB before it calls this.
void Store(const std::string& chatID, std::int64_t botID, const std::string& role, const std::string& text) {
  db::ChatMessage m;
  m.ChatID = chatID;
  m.Role = role;
  m.Message = text;
  m.Created = "1772360100";
  auto st = db::SaveChatMessage(m, botID);
  // A failure here ends this function but not the test that called it; the test is still marked as
  // failed.
  ASSERT_TRUE(st) << st.error().message;
}

// The conversation as passed in the tool's arguments. It is separate from the turns written by
// Store, and the tests tell the two apart by looking at which text ends up in which prompt. Its
// markup serves the escaping checks.
const char* kHistory = "Hi, I want to talk to someone\nSure, your name, e-mail and message?\n"
                       "Name: Ann Lee\nEmail: ann@example.com\nMessage: <b>Call</b> me back\n";

class EmailRunTest : public testing::Test {
 public:
  void SetUp() override {
    geminiutil::ResetGeminiClientForTest();
    gemini_.SetReplyFunction([this](const fakes::GeminiRequest& r) -> std::optional<fakes::GeminiReply> {
      int max = r.body["generationConfig"].value("maxOutputTokens", 0);
      if (max == 8) return complete_;
      if (max == 64) return extract_;
      return std::nullopt;
    });
    bot_.ID = 880000 + static_cast<std::int64_t>(std::random_device{}() % 100000);
    bot_.Name = "Sea & Sun";
    bot_.AgentName = "Ava";
    bot_.FormEmail = "forms@bot.test";
    bot_.Email = "info@bot.test";
  }
  void TearDown() override {
    geminiutil::ResetGeminiClientForTest();
    // What a test left undelivered is not the next test's mail.
    if (DatabaseReady()) (void)db::DB().Exec("UPDATE aiChatBotContactOutbox SET state = 'failed' WHERE state = 'pending'");
  }

  void Extracts(const std::string& name, const std::string& contact, const std::string& message) {
    extract_ = fakes::GeminiReply::Texts({json{{"name", name}, {"contact", contact}, {"message", message}}.dump()});
  }
  std::string Args(const std::string& history, const std::string& chatID) {
    return json{{"chat_history", history}, {"chat_id", chatID}}.dump();
  }
  // SMTP settings for `server`, or for a closed port.
  void UseSMTP(const fakes::SMTPTestServer* server, unsigned short port = 0) {
    mail_.Change([&](email::SMTPConfig& c) {
      c = email::SMTPConfig{.Host = "localhost",
                            .Port = std::to_string(server ? server->Port() : port),
                            .Username = "mailer",
                            .Password = "s3cret-pass",
                            .From = "bot@velto.test"};
    });

  }
  // The tool works on the pool it is handed: the test database where there
  // is one (unless a test takes it away), else one that cannot connect.
  std::string Run(const std::string& args) {
    return RunOn(DatabaseReady() && !no_database_ ? db::DB() : *pool_, args);
  }
  // Then what the tool queued is delivered, here, before the test looks.
  std::string RunOn(db::Pool& pool, const std::string& args) {
    std::string reply = tools::EmailTool().Run(args, {bot_, pool}).text;
    if (&pool != pool_.get()) email::OutboxSender(pool, {}).DrainDueForTest();
    return reply;
  }
  // The reply once the message is safe: queued, or sent directly without a database.
  std::string Accepted() const {
    return DatabaseReady() && !no_database_ ? "Your message has been received! Our team will contact you soon."
                                            : "Your message has been sent! Our team will contact you soon.";
  }
  bool no_database_ = false;

  fakes::GeminiFake gemini_;
  fakes::GeminiReply complete_ = fakes::GeminiReply::Texts({"true"});
  fakes::GeminiReply extract_ = fakes::GeminiReply::Texts({"{}"});
  support::GeminiSettings gemini_settings_{[this](geminiutil::Settings& s) {
    s = geminiutil::Settings{};
    s.apiKey = "test-key";
    s.baseURL = gemini_.BaseURL();
  }};
  support::ScopedSettings<email::SMTPConfig> mail_ =
      support::MailSettings([](email::SMTPConfig& c) { c = email::SMTPConfig{}; });
  support::ScopedSettings<http::ClientSettings> ca_ = support::CABundle(fakes::SMTPTestServer::CertFile());
  db::Bot bot_;
  std::unique_ptr<db::Pool> pool_ = std::move(
      *db::Pool::Open(db::Settings{.user = "u", .host = "127.0.0.1", .port = "1", .name = "x"}));
  logger::LogCapture log_;
};

// Failures reached from the raw form, without database or mail server.
struct ReplyCase {
  const char* name;
  // Runs after the mail settings are in place and before the tool is called, so it can override a
  // setting, a model reply or a field of the bot.
  std::function<void(EmailRunTest&)> arrange;
  std::string want;
  std::string log;  // a line that must be there (level error unless it starts with "I:")
};

class EmailFailureTest : public EmailRunTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(EmailFailureTest, ReplyText) {
  const auto& c = GetParam();
  // Gives complete settings with a port where no mail server answers. A row that changes nothing
  // about them gets as far as sending and fails there.
  UseSMTP(nullptr, 1);
  c.arrange(*this);
  // The input is not JSON, so the tool uses neither the stored history nor the completeness check,
  // and the rows run without a database.
  EXPECT_EQ(Run("Name: Ann Lee, ann@example.com, please call me"), c.want);
  // Some rows leave the line out because it contains a value unknown to the table, such as the
  // random bot id. The test after the table checks those lines.
  if (c.log.empty()) return;
  if (c.log.starts_with("I:")) EXPECT_TRUE(log_.Has(Level::info, c.log.substr(2))) << log_.Dump();
  else EXPECT_TRUE(log_.Has(Level::error, c.log)) << log_.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, EmailFailureTest,
    testing::ValuesIn(std::vector<ReplyCase>{
        {"no_model_client",
         [](EmailRunTest& r) { r.gemini_settings_.Change([](geminiutil::Settings& s) { s.apiKey.clear(); }); },
         "Sorry, the email service is not configured.",
         "[EmailTool] Gemini client error: GOOGLE_API_KEY environment variable is not set"},
        {"extraction_call_fails", [](EmailRunTest& r) { r.extract_ = fakes::GeminiReply::Error(400, "bad"); },
         "Sorry, there was an error extracting your contact details. Please try again.",
         "[EmailTool] Gemini SDK error: Error 400, Message: bad, Status: INVALID_ARGUMENT, Details: []"},
        {"extraction_blocked",
         [](EmailRunTest& r) { r.extract_ = fakes::GeminiReply::Of({fakes::GeminiChunk().Blocked()}); },
         "Sorry, there was an error extracting your contact details. Please try again.",
         "[EmailTool] Gemini SDK response missing candidates/parts for extraction"},
        {"extraction_not_json",
         [](EmailRunTest& r) { r.extract_ = fakes::GeminiReply::Texts({"```json\n{\"name\":\"Ann\"}\n```"}); },
         "Sorry, there was an error extracting your contact details. Please try again.",
         "[EmailTool] Failed to parse fields from Gemini reply: reply is not valid JSON"},
        {"extraction_wrong_type",
         [](EmailRunTest& r) { r.extract_ = fakes::GeminiReply::Texts({R"({"name":7,"contact":"a@b.c"})"}); },
         "Sorry, there was an error extracting your contact details. Please try again.",
         "[EmailTool] Failed to parse fields from Gemini reply: field name is not a string"},
        {"name_placeholder", [](EmailRunTest& r) { r.Extracts(" Anonymous ", "ann@example.com", "hi"); },
         "Please provide your name and a valid email address so we can send your message.",
         "I:[EmailTool] Required contact info missing after extraction: name='', contact='ann@example.com' "
         "(after placeholder/format check)"},
        {"contact_not_an_address", [](EmailRunTest& r) { r.Extracts("Ann", "+27 82 555 0101", "hi"); },
         "Please provide your name and a valid email address so we can send your message.",
         "I:[EmailTool] Required contact info missing after extraction: name='Ann', contact='' "
         "(after placeholder/format check)"},
        {"contact_placeholder", [](EmailRunTest& r) { r.Extracts("Ann", "Not provided", "hi"); },
         "Please provide your name and a valid email address so we can send your message.",
         "I:[EmailTool] Required contact info missing after extraction: name='Ann', contact='' "
         "(after placeholder/format check)"},
        {"no_recipient",
         [](EmailRunTest& r) {
           r.Extracts("Ann", "ann@example.com", "hi");
           r.bot_.FormEmail.clear();
           r.bot_.Email.clear();
         },
         "Sorry, this bot is not configured to receive contact form emails.", ""},
        {"smtp_host_unset",
         [](EmailRunTest& r) {
           r.Extracts("Ann", "ann@example.com", "hi");
           r.mail_.Change([](email::SMTPConfig& c) { c.Host.clear(); });
         },
         "Sorry, the email service is not configured. Please contact us directly.",
         "[EmailTool] SMTP not configured! Missing: Host=, Port=1, Username=mailer, Password=(set)"},
        {"smtp_password_unset",
         [](EmailRunTest& r) {
           r.Extracts("Ann", "ann@example.com", "hi");
           r.mail_.Change([](email::SMTPConfig& c) { c.Password.clear(); });
         },
         "Sorry, the email service is not configured. Please contact us directly.",
         "[EmailTool] SMTP not configured! Missing: Host=localhost, Port=1, Username=mailer, Password=(not set)"},
        {"neither_database_nor_mail_server",
         [](EmailRunTest& r) {
           r.Extracts("Ann", "ann@example.com", "hi");
           r.no_database_ = true;
         },
         "Sorry, there was an error sending your message. Please try again later.", ""},
    }),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(EmailRunTest, NoRecipientAndSendFailureLogLines) {
  UseSMTP(nullptr, 1);
  no_database_ = true;
  Extracts("Ann", "ann@example.com", "hi");
  bot_.FormEmail.clear();
  EXPECT_EQ(Run("raw"), "Sorry, there was an error sending your message. Please try again later.");
  EXPECT_TRUE(log_.Has(Level::debug, "[EmailTool] Using recipient: info@bot.test"));
  EXPECT_TRUE(log_.Contains(Level::error, "[EmailTool] Failed to send email to info@bot.test for chatID=: "))
      << log_.Dump();
  bot_.Email.clear();
  Run("raw");
  EXPECT_TRUE(log_.Has(Level::error, "[EmailTool] No recipient email configured for bot " + std::to_string(bot_.ID)));
  EXPECT_FALSE(log_.Contains(Level::error, "s3cret-pass"));
  EXPECT_FALSE(log_.Contains(Level::info, "s3cret-pass"));
}

TEST_F(EmailRunTest, RawInputIsTheConversation) {
  fakes::SMTPTestServer smtp;
  ASSERT_TRUE(smtp.Ok()) << smtp.StartError();
  UseSMTP(&smtp);
  Extracts("Ann", "ann@example.com", "call me");
  const std::string raw = "not json: Ann, ann@example.com";
  EXPECT_EQ(Run(raw), Accepted());
  EXPECT_TRUE(log_.Has(Level::info, "[EmailTool] Run called with raw args: \"not json: Ann, ann@example.com\""));
  EXPECT_TRUE(log_.Has(Level::debug, "[EmailTool] Attempting AI-driven extraction from raw input (no chatID)"));
  ASSERT_EQ(gemini_.RequestCount(), 1u);  // no completeness check
  EXPECT_TRUE(gemini_.Requests()[0].Texts()[0].ends_with("Chat:\n" + raw));
  auto msgs = smtp.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Header("Subject"), "New Contact Form Submission from Ann");
  EXPECT_EQ(msgs[0].Body().find("Chat ID"), std::string::npos);
  EXPECT_EQ(msgs[0].Body().find("Chat History"), std::string::npos);
}

// The arguments can hold the whole conversation: the line shows their start
// and how much was left out, never all of it.
TEST_F(EmailRunTest, RunLineShowsOnlyTheStartOfLongArguments) {
  UseSMTP(nullptr, 1);
  Extracts("Ann", "ann@example.com", "hi");
  std::string history;
  while (history.size() < 100000) history += "User: my name is Ann\u00e9\n";
  const std::string args = nlohmann::json{{"chat_history", history}, {"chat_id", ""}}.dump();
  Run(args);
  bool seen = false;
  for (const auto& line : log_.Lines()) {
    if (!line.message.starts_with("[EmailTool] Run called with raw args: ")) continue;
    seen = true;
    EXPECT_LT(line.message.size(), 1024u);
    EXPECT_TRUE(line.message.ends_with("bytes)")) << line.message;
  }
  EXPECT_TRUE(seen) << log_.Dump();
}

TEST_F(EmailRunTest, JSONWithEmptyHistoryIsTreatedAsRaw) {
  UseSMTP(nullptr, 1);
  // Empty contact details end the run at the contact check, so nothing is sent and only the prompt
  // matters here.
  Extracts("", "", "");
  const std::string args = Args("", "c-1");
  Run(args);
  ASSERT_EQ(gemini_.RequestCount(), 1u);
  // An empty chat_history makes the tool take the entire JSON text as the conversation, braces and
  // chat ID included. The ID "c-1" in it does not lead to a stored chat or a second model call.
  EXPECT_TRUE(gemini_.Requests()[0].Texts()[0].ends_with("Chat:\n" + args));
}

TEST_F(EmailRunTest, JSONWithoutChatIDSkipsStoredHistory) {
  fakes::SMTPTestServer smtp;
  ASSERT_TRUE(smtp.Ok()) << smtp.StartError();
  UseSMTP(&smtp);
  Extracts("Ann Lee", "ann@example.com", "<b>Call</b> me back");
  EXPECT_EQ(Run(Args(kHistory, "")), Accepted());
  const auto reqs = gemini_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].Texts()[0].ends_with(std::string("Chat:\n") + kHistory));
  const auto& gc = reqs[0].body["generationConfig"];
  EXPECT_EQ(gc["maxOutputTokens"], 64);
  EXPECT_EQ(gc["responseMimeType"], "application/json");
  EXPECT_EQ(gc["temperature"], 0);
  EXPECT_EQ(gc["topK"], 1);
  auto msgs = smtp.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].rcpt_tos, std::vector<std::string>{"forms@bot.test"});
  EXPECT_EQ(msgs[0].Header("Subject"), "New Contact Form Submission from Ann Lee");
  EXPECT_NE(msgs[0].Body().find("&lt;b&gt;Call&lt;/b&gt; me back"), std::string::npos);
  EXPECT_EQ(msgs[0].Body().find("<b>"), std::string::npos);
}

TEST_F(EmailRunTest, TestRecipientGetsTheMailAndIsLogged) {
  fakes::SMTPTestServer smtp;
  ASSERT_TRUE(smtp.Ok()) << smtp.StartError();
  UseSMTP(&smtp);
  mail_.Change([](email::SMTPConfig& c) { c.TestRecipient = "qa@velto.test"; });
  Extracts("Ann", "ann@example.com", "hi");
  EXPECT_EQ(Run("raw"), Accepted());
  ASSERT_EQ(smtp.Messages().size(), 1u);
  EXPECT_EQ(smtp.Messages()[0].rcpt_tos, std::vector<std::string>{"qa@velto.test"});
  EXPECT_TRUE(log_.Has(Level::info, "[EmailTool] Final recipient for sending: qa@velto.test"));
  EXPECT_TRUE(log_.Has(Level::info,
                       "[EmailTool] SMTP Config: Host=localhost, Port=" + std::to_string(smtp.Port()) +
                           ", Username=mailer, From=bot@velto.test, TestRecipient=qa@velto.test"));
  EXPECT_TRUE(log_.Has(Level::info, "[EmailTool] Email queued for qa@velto.test for chatID="));
}

// ---- with the stored chat

TEST_F(EmailRunTest, StoredHistoryMissing) {
  REQUIRE_DB();
  UseSMTP(nullptr, 1);
  // A new id for which nothing is stored. An empty history counts as a failure to retrieve it, and
  // the usable history in the arguments is not taken instead.
  const std::string chat = FreshChatID("mail-none");
  EXPECT_EQ(Run(Args(kHistory, chat)), "Could not retrieve chat history for validation.");
  EXPECT_TRUE(log_.Has(Level::error, "[EmailTool] Could not retrieve chat history for chatID=" + chat +
                                         ", botID=" + std::to_string(bot_.ID)));
  // No model call at all: the stored turns are looked up before the completeness check.
  EXPECT_EQ(gemini_.RequestCount(), 0u);
}

TEST_F(EmailRunTest, ReadsTheHistoryThroughThePoolItIsHanded) {
  REQUIRE_DB();
  UseSMTP(nullptr, 1);
  const std::string chat = FreshChatID("mail-handed-pool");
  // The turn is really in the test database. Were the tool to read through the process-wide pool,
  // it would find it and go on to ask the model, which the request count at the end rules out.
  Store(chat, bot_.ID, "user", "Name: Ann Lee\nEmail: ann@example.com\nMessage: hi");
  // The handed pool reaches no server, so the stored turn cannot be seen.
  EXPECT_EQ(RunOn(*pool_, Args(kHistory, chat)), "Could not retrieve chat history for validation.");
  EXPECT_EQ(gemini_.RequestCount(), 0u);
}

TEST_F(EmailRunTest, CompletenessCheckFailsClosed) {
  REQUIRE_DB();
  UseSMTP(nullptr, 1);
  const std::string chat = FreshChatID("mail-incomplete");
  Store(chat, bot_.ID, "user", "I want to leave a message");
  const std::string want =
      "Please provide all required information (name, email address, and message) so we can send your message.";
  // Only the word true lets the run continue. " TRUE.\n" still fails, because trimming and
  // ignoring case leave "true." with its full stop, whereas " True \n" is accepted in the test of
  // the sent mail. A failed call and a reply without content count as incomplete too.
  for (auto reply : {fakes::GeminiReply::Texts({"false"}), fakes::GeminiReply::Texts({" TRUE.\n"}),
                     fakes::GeminiReply::Error(503), fakes::GeminiReply::Of({fakes::GeminiChunk().NoContent()})}) {
    complete_ = reply;
    EXPECT_EQ(Run(Args(kHistory, chat)), want);
  }
  auto reqs = gemini_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].body["generationConfig"]["maxOutputTokens"], 8);
  // The check judges the stored turns, written as role and text on a line each, and not the fuller
  // history in the arguments, which would have passed.
  EXPECT_TRUE(reqs[0].Texts()[0].ends_with("Chat history:\nuser: I want to leave a message\n"));
  // No request with the extraction's limit of 64 means that the run stopped before the contact
  // details were read.
  for (const auto& r : reqs) EXPECT_NE(r.body["generationConfig"]["maxOutputTokens"], 64);
  EXPECT_EQ(FormSubmits(chat), 0);
}

TEST_F(EmailRunTest, SentMailCarriesTheTranscriptAndCountsAConversion) {
  REQUIRE_DB();
  fakes::SMTPTestServer smtp;
  ASSERT_TRUE(smtp.Ok()) << smtp.StartError();
  UseSMTP(&smtp);
  bot_.FormEmail.clear();  // falls back to Email
  const std::string chat = FreshChatID("mail-sent");
  Store(chat, bot_.ID, "user", "Name: Ann Lee\nEmail: ann@example.com\nMessage: <b>Call</b> me back");
  Store(chat, bot_.ID, "assistant", "Thanks -- I'll pass it on");
  complete_ = fakes::GeminiReply::Texts({" True \n"});
  Extracts("Ann Lee", "ann@example.com", "<b>Call</b> me back");

  EXPECT_EQ(Run(Args(kHistory, chat)), Accepted());
  EXPECT_EQ(FormSubmits(chat), 1);

  auto msgs = smtp.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& m = msgs[0];
  EXPECT_TRUE(m.tls);
  EXPECT_TRUE(m.authenticated);
  EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{"info@bot.test"});
  EXPECT_EQ(m.Header("Subject"), "New Contact Form Submission from Ann Lee [Chat ID: " + chat + "]");
  const std::string body = m.Body();
  EXPECT_NE(body.find("<p><strong>Message:</strong><br>&lt;b&gt;Call&lt;/b&gt; me back</p>"), std::string::npos)
      << body;
  EXPECT_NE(body.find("<p><strong>Agent:</strong> Sea &amp; Sun (Ava)</p>"), std::string::npos);
  EXPECT_NE(body.find("<h3>Chat History</h3>"), std::string::npos);
  EXPECT_NE(body.find("<strong>User</strong> <em>(at "), std::string::npos) << body;
  EXPECT_NE(body.find("Message: &lt;b&gt;Call&lt;/b&gt; me back</p>"), std::string::npos) << body;
  EXPECT_NE(body.find("Thanks – I’ll pass it on"), std::string::npos) << body;
  EXPECT_NE(body.find("<p><strong>Chat ID:</strong> " + chat + "</p>"), std::string::npos);
  EXPECT_EQ(body.find("<b>"), std::string::npos);
  EXPECT_TRUE(log_.Has(Level::info, "[EmailTool] Email queued for info@bot.test for chatID=" + chat));
  EXPECT_TRUE(log_.Has(Level::debug, "[EmailTool] Parsed JSON args: chat_id='" + chat + "', chat_history length=" +
                                         std::to_string(std::string(kHistory).size())));
}

// The mail server being down costs the visitor nothing: the message waits
// in the outbox, and the submission counts.
TEST_F(EmailRunTest, MailServerDownQueuesTheMessage) {
  REQUIRE_DB();
  unsigned short closed = 0;
  { fakes::SMTPTestServer gone; closed = gone.Port(); }
  UseSMTP(nullptr, closed);
  const std::string chat = FreshChatID("mail-fail");
  Store(chat, bot_.ID, "user", "Name: Ann\nEmail: ann@example.com\nMessage: hi");
  Extracts("Ann", "ann@example.com", "hi");
  EXPECT_EQ(Run(Args(kHistory, chat)), "Your message has been received! Our team will contact you soon.");
  EXPECT_EQ(FormSubmits(chat), 1);
  EXPECT_EQ(testdb::Scalar("SELECT CONCAT(state, ' ', attempts) FROM aiChatBotContactOutbox WHERE chatId = ?",
                           {db::Param::Text(chat)}),
            "pending 1");
}

TEST_F(EmailRunTest, FailingConversionCountStillReportsSuccess) {
  REQUIRE_DB();
  // Refuses new counter rows for these chats only.
  auto trig = db::DB().Exec(
      "CREATE TRIGGER IF NOT EXISTS velto_test_refuse_conversion BEFORE INSERT ON aiChatBotConversions "
      "FOR EACH ROW BEGIN IF NEW.chatId LIKE 'mail-refused-%' THEN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused for the test'; END IF; END");
  ASSERT_TRUE(trig) << trig.error().message;
  fakes::SMTPTestServer smtp;
  ASSERT_TRUE(smtp.Ok()) << smtp.StartError();
  UseSMTP(&smtp);
  const std::string chat = FreshChatID("mail-refused");
  Store(chat, bot_.ID, "user", "Name: Ann\nEmail: ann@example.com\nMessage: hi");
  Extracts("Ann", "ann@example.com", "hi");
  EXPECT_EQ(Run(Args(kHistory, chat)), Accepted());
  EXPECT_EQ(smtp.Messages().size(), 1u);
  EXPECT_TRUE(log_.Contains(Level::error,
                            "[EmailTool] Failed to increment form_submit conversion for chatID=" + chat + ": "))
      << log_.Dump();
}

}  // namespace

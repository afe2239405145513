// Mail delivery against a real SMTP server (aiosmtpd) with STARTTLS and AUTH.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "email/email.hpp"
#include "fakes/smtp_server.hpp"
#include "logger/logger.hpp"
#include "support/scoped_settings.hpp"

namespace {

using email::SMTPConfig;
using fakes::SMTPServerOptions;
using fakes::SMTPTestServer;


// ------------------------------------------------------------ recipients

struct RecipientsCase {
  // Becomes the test name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string to;
  std::vector<std::string> want;
};

class ParseRecipientsTest : public testing::TestWithParam<RecipientsCase> {};

// Compares whole vectors, so order and duplicates count as well as the addresses.
TEST_P(ParseRecipientsTest, Splits) {
  EXPECT_EQ(email::parseRecipients(GetParam().to), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Recipients, ParseRecipientsTest,
    testing::ValuesIn(std::vector<RecipientsCase>{
        {"single", "team@example.com", {"team@example.com"}},
        {"semicolon_blanks_and_empty_tail", "  a@x.test ; b@y.test ,, ", {"a@x.test", "b@y.test"}},
        {"only_separators", " ; , ;", {}},
        {"empty", "", {}},
        {"kept_as_written", "b@y.test,a@x.test,b@y.test,not-an-address",
         {"b@y.test", "a@x.test", "b@y.test", "not-an-address"}},
        {"tabs_and_newlines_trimmed", "\ta@x.test\n;\r\nb@y.test", {"a@x.test", "b@y.test"}},
    }),
    [](const auto& i) { return std::string(i.param.name); });

// ------------------------------------------------------------ message

TEST(BuildMessageTest, HeaderLinesThenTheBodyInBase64Lines) {
  SMTPConfig cfg{.From = "bot@example.test"};
  std::string m = email::BuildMessage(cfg, {"a@x.test", "b@y.test"}, "Grüße from Zoë", "<p>x</p>\n.y",
                                      "<id-1@example.test>", 1798680553);
  EXPECT_EQ(m,
            "From: bot@example.test\r\n"
            "To: a@x.test, b@y.test\r\n"
            "Subject: Grüße from Zoë\r\n"
            "Date: Thu, 31 Dec 2026 01:29:13 +0000\r\n"
            "Message-ID: <id-1@example.test>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=\"UTF-8\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "PHA+eDwvcD4KLnk=\r\n");
}

TEST(BuildMessageTest, LineBreaksInHeaderValuesCannotAddHeaders) {
  SMTPConfig cfg{.From = "bot@example.test"};
  std::string m =
      email::BuildMessage(cfg, {"a@x.test"}, "Hi\r\nBcc: evil@x.test\nX: y", "body", "<a@b>\r\nBcc: c@d", 0);
  EXPECT_NE(m.find("Subject: Hi  Bcc: evil@x.test X: y\r\n"), std::string::npos) << m;
  EXPECT_EQ(m.find("\r\nBcc:"), std::string::npos);
}

struct Base64Case {
  const char* name;
  std::string in;
  std::size_t width;
  std::string want;
};

class Base64LinesTest : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64LinesTest, Encodes) { EXPECT_EQ(email::Base64Lines(GetParam().in, GetParam().width), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Base64, Base64LinesTest,
    testing::ValuesIn(std::vector<Base64Case>{
        {"empty", "", 76, ""},
        {"one_byte_two_pads", "f", 76, "Zg==\r\n"},
        {"two_bytes_one_pad", "fo", 76, "Zm8=\r\n"},
        {"three_bytes", "foo", 76, "Zm9v\r\n"},
        {"exact_line_no_empty_line_after", "foobar", 8, "Zm9vYmFy\r\n"},
        {"wraps", "foobar", 4, "Zm9v\r\nYmFy\r\n"},
        {"high_bytes", std::string("\xff\xfe\x00", 3), 76, "//4A\r\n"},
    }),
    [](const auto& i) { return std::string(i.param.name); });

TEST(MessageIDTest, RandomLocalPartAndTheSendersDomain) {
  const std::string a = email::NewMessageID("Bot <bot@lodge.example>");
  const std::string b = email::NewMessageID("bot@lodge.example");
  EXPECT_TRUE(a.starts_with("<") && a.ends_with("@lodge.example>")) << a;
  EXPECT_EQ(a.size(), std::string("<@lodge.example>").size() + 32);
  EXPECT_NE(a, b);
  EXPECT_TRUE(email::NewMessageID("").ends_with("@velto-chat.invalid>"));
  EXPECT_TRUE(email::NewMessageID("x@bad domain\r\n").ends_with("@velto-chat.invalid>"));
}

TEST(LocalHostTest, OnlyTheThreeLoopbackNames) {
  EXPECT_TRUE(email::IsLocalHost("localhost"));
  EXPECT_TRUE(email::IsLocalHost("127.0.0.1"));
  EXPECT_TRUE(email::IsLocalHost("::1"));
  EXPECT_FALSE(email::IsLocalHost("127.0.0.2"));
  EXPECT_FALSE(email::IsLocalHost("LOCALHOST"));
  EXPECT_FALSE(email::IsLocalHost("localhost.example.com"));
  EXPECT_FALSE(email::IsLocalHost(""));
}

TEST(LoadSMTPConfigTest, GivesTheSettingsInForce) {
  auto mail = support::MailSettings([](SMTPConfig& c) {
    c = SMTPConfig{.Host = "mail.example.test",
                   .Port = "587",
                   .Username = "",
                   .Password = "pw",
                   .From = "bot@example.test",
                   .TestRecipient = "qa@example.test"};
  });
  SMTPConfig c = email::LoadSMTPConfig();
  EXPECT_EQ(c.Host, "mail.example.test");
  EXPECT_EQ(c.Port, "587");
  EXPECT_EQ(c.Username, "");
  EXPECT_EQ(c.Password, "pw");
  EXPECT_EQ(c.From, "bot@example.test");
  EXPECT_EQ(c.TestRecipient, "qa@example.test");
  mail.Change([](SMTPConfig& m) { m.Host = "other.example.test"; });
  EXPECT_EQ(email::LoadSMTPConfig().Host, "other.example.test");
}

// ------------------------------------------------------------ sending

// One server per test; the CA bundle points at its throwaway certificate.
class SendTest : public testing::Test {
 protected:
  // A failed start is recorded but does not stop the test, and the server object is returned
  // anyway. Callers therefore assert Ok() again before using it.
  std::unique_ptr<SMTPTestServer> Start(SMTPServerOptions o = {}) {
    auto s = std::make_unique<SMTPTestServer>(o);
    EXPECT_TRUE(s->Ok()) << s->StartError();
    return s;
  }
  // Port and credentials come from the running server, so login succeeds unless a test changes
  // them. TestRecipient is not set, so mail goes to the addresses passed in.
  SMTPConfig Config(const SMTPTestServer& s, const std::string& host = "localhost") {
    return SMTPConfig{.Host = host,
                      .Port = std::to_string(s.Port()),
                      .Username = s.Options().user,
                      .Password = s.Options().password,
                      .From = "bot@example.test"};
  }
  // Events without a "cmd" entry read as an empty string and do not match.
  static bool Has(const std::vector<nlohmann::json>& events, const std::string& cmd) {
    for (const auto& e : events)
      if (e.value("cmd", "") == cmd) return true;
    return false;
  }

  support::ScopedSettings<http::ClientSettings> ca_ = support::CABundle(SMTPTestServer::CertFile());
  logger::LogCapture log_;
};

TEST_F(SendTest, DeliversThroughStartTLSWithAuthAndOneRcptPerAddress) {
  auto smtp = Start();
  ASSERT_TRUE(smtp->Ok());
  const std::string body = "\n\t\t<h2>Hi</h2>\n.dot line stays\n<p>Zoë</p>\n\t";
  auto st = email::SendEmail(Config(*smtp), " a@x.test ; b@y.test,, ", "Grüße", body);
  ASSERT_TRUE(st) << st.error().message << "\n" << log_.Dump();

  auto msgs = smtp->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& m = msgs[0];
  EXPECT_TRUE(m.tls);
  EXPECT_TRUE(m.authenticated);
  EXPECT_EQ(m.login, "mailer");
  EXPECT_EQ(m.mail_from, "bot@example.test");
  EXPECT_EQ(m.rcpt_tos, (std::vector<std::string>{"a@x.test", "b@y.test"}));
  EXPECT_EQ(m.Header("From"), "bot@example.test");
  EXPECT_EQ(m.Header("To"), "a@x.test, b@y.test");
  EXPECT_EQ(m.Header("Subject"), "Grüße");
  EXPECT_EQ(m.Header("MIME-Version"), "1.0");
  EXPECT_EQ(m.Header("Content-Type"), "text/html; charset=\"UTF-8\"");
  EXPECT_EQ(m.Header("Content-Transfer-Encoding"), "base64");
  EXPECT_TRUE(m.Header("Message-ID").ends_with("@example.test>")) << m.Header("Message-ID");
  EXPECT_FALSE(m.Header("Date").empty());
  // Decoded, the body is the HTML byte for byte.
  EXPECT_EQ(m.Body(), body);

  auto rcpts = 0;
  for (const auto& e : smtp->Events()) {
    if (e["cmd"] == "RCPT") ++rcpts;
    if (e["cmd"] == "AUTH") {
      EXPECT_EQ(e["mechanism"], "PLAIN");
      EXPECT_TRUE(e["tls"]);
    }
  }
  EXPECT_EQ(rcpts, 2);
  EXPECT_TRUE(log_.Has(logger::Level::info, "[Email] Email sent to  a@x.test ; b@y.test,, "))
      << log_.Dump();
  EXPECT_FALSE(log_.Contains(logger::Level::info, "s3cret-pass"));
  EXPECT_FALSE(log_.Contains(logger::Level::error, "s3cret-pass"));
}

TEST_F(SendTest, VerifiesTheCertificateOfARemoteHost) {
  // The server listens on an address IsLocalHost does not accept, so the client treats it as
  // remote, with the fixture's bundle supplying the trusted certificate.
  auto smtp = Start({.host = "127.0.0.2"});
  ASSERT_TRUE(smtp->Ok());
  auto st = email::SendEmail(Config(*smtp, "127.0.0.2"), "a@x.test", "s", "<p>b</p>");
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(smtp->Messages().size(), 1u);
  EXPECT_TRUE(smtp->Messages()[0].tls);
}

TEST_F(SendTest, TestRecipientReplacesEveryRecipient) {
  auto smtp = Start();
  ASSERT_TRUE(smtp->Ok());
  SMTPConfig cfg = Config(*smtp);
  // Both team addresses must disappear from the envelope, the To header and the log line, leaving
  // the single test address.
  cfg.TestRecipient = "qa@example.test";
  ASSERT_TRUE(email::SendEmail(cfg, "team@bot.test, other@bot.test", "s", "b"));
  auto msgs = smtp->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].rcpt_tos, std::vector<std::string>{"qa@example.test"});
  EXPECT_EQ(msgs[0].Header("To"), "qa@example.test");
  EXPECT_TRUE(log_.Has(logger::Level::info, "[Email] Email sent to qa@example.test")) << log_.Dump();
}

TEST_F(SendTest, PlainAuthWithoutTLSIsAllowedOnLoopbackOnly) {
  auto smtp = Start({.starttls = false});
  ASSERT_TRUE(smtp->Ok());
  ASSERT_TRUE(email::SendEmail(Config(*smtp, "127.0.0.1"), "a@x.test", "s", "b"));
  auto msgs = smtp->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_FALSE(msgs[0].tls);
  EXPECT_TRUE(msgs[0].authenticated);
}

// Every way the send must fail, and what the server must not have seen.
struct RefusalCase {
  const char* name;
  SMTPServerOptions server;
  std::string host;                     // as configured
  std::optional<std::string> password;  // nullopt: the right one
  std::optional<std::string> ca;        // nullopt: the test certificate
  std::string want;                     // part of the error text
  bool auth_attempt;                    // did the server see AUTH?
};

// Uses WithParamInterface because SendTest already derives from testing::Test; TestWithParam would
// bring in a second copy of that base.
class RefusalTest : public SendTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, FailsWithoutDelivering) {
  const auto& c = GetParam();
  auto smtp = Start(c.server);
  ASSERT_TRUE(smtp->Ok());
  auto ca = support::CABundle(c.ca ? *c.ca : SMTPTestServer::CertFile());
  SMTPConfig cfg = Config(*smtp, c.host);
  if (c.password) cfg.Password = *c.password;

  auto st = email::SendEmail(cfg, "a@x.test", "s", "b");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find(c.want), std::string::npos) << st.error().message;
  EXPECT_TRUE(smtp->Messages().empty());
  auto events = smtp->Events();
  EXPECT_EQ(Has(events, "AUTH"), c.auth_attempt);
  EXPECT_FALSE(Has(events, "MAIL")) << "an envelope went out unauthenticated";
  EXPECT_TRUE(log_.Has(logger::Level::error, "[Email] Failed to send email to a@x.test: " + st.error().message))
      << log_.Dump();
  EXPECT_FALSE(log_.Contains(logger::Level::error, cfg.Password));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTest,
    testing::ValuesIn(std::vector<RefusalCase>{
        {"no_auth_offered", {.auth = false}, "localhost", std::nullopt, std::nullopt,
         "server doesn't support AUTH", false},
        {"no_auth_offered_plaintext", {.starttls = false, .auth = false}, "127.0.0.1", std::nullopt,
         std::nullopt, "server doesn't support AUTH", false},
        {"no_starttls_remote_host", {.starttls = false, .host = "127.0.0.2"}, "127.0.0.2",
         std::nullopt, std::nullopt, "STARTTLS", false},
        {"wrong_password", {}, "localhost", "not-the-password", std::nullopt, "535", true},
        {"untrusted_certificate", {}, "localhost", std::nullopt, "/etc/ssl/certs/ca-certificates.crt",
         "certificate", false},
    }),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(SendTest, ServerDownIsUnavailable) {
  unsigned short port = 0;
  {
    auto smtp = Start();
    ASSERT_TRUE(smtp->Ok());
    // Remembers the port of a server that stops at the end of the block, giving an address where
    // nothing should be listening. The credentials do not matter, as no login is reached.
    port = smtp->Port();
  }  // stopped
  SMTPConfig cfg{.Host = "localhost", .Port = std::to_string(port), .Username = "u",
                 .Password = "p", .From = "bot@example.test"};
  auto st = email::SendEmail(cfg, "a@x.test", "s", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, common::Code::unavailable) << st.error().message;
}

TEST_F(SendTest, NoRecipientFails) {
  auto smtp = Start();
  ASSERT_TRUE(smtp->Ok());
  // Only separators and blanks, so the parsed list is empty and sending fails although the server
  // is up. The log still quotes the text as passed.
  auto st = email::SendEmail(Config(*smtp), " ; ,", "s", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "error sending mail: no recipients");
  EXPECT_TRUE(smtp->Messages().empty());
  EXPECT_TRUE(log_.Has(logger::Level::error, "[Email] Failed to send email to  ; ,: error sending mail: no recipients"));
}

// Servers refuse lines over 998 bytes ("500 Line too long"); an ordinary
// contact message can be one long paragraph.
TEST_F(SendTest, LongParagraphIsDeliveredInShortLines) {
  auto smtp = Start();
  ASSERT_TRUE(smtp->Ok());
  std::string paragraph;
  while (paragraph.size() < 1054) paragraph += "We would like to book the garden suite for twelve nights. ";
  paragraph.resize(1054);
  const std::string body = "\n\t\t<h2>New Contact Form Submission</h2>\n\t\t<p>" + paragraph + " Zoë</p>\n\t";
  auto st = email::SendEmail(Config(*smtp), "a@x.test", "Long", body);
  ASSERT_TRUE(st) << st.error().message;
  auto msgs = smtp->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  const std::string& raw = msgs[0].content;
  std::size_t start = 0, longest = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find("\r\n", start);
    if (end == std::string::npos) end = raw.size();
    longest = std::max(longest, end - start);
    start = end + 2;
  }
  EXPECT_LE(longest, 998u);
  EXPECT_EQ(msgs[0].Body(), body);
}

TEST_F(SendTest, DataRefusedByTheServerIsFinal) {
  auto smtp = Start();
  ASSERT_TRUE(smtp->Ok());
  // Past the server's size limit (refused at MAIL FROM for its SIZE, or after
  // the data): refused however often it is sent.
  const std::string huge(34 * 1024 * 1024, 'x');
  auto st = email::SendEmail(Config(*smtp), "a@x.test", "Huge", huge);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, common::Code::invalid_argument) << st.error().message;
  EXPECT_NE(st.error().message.find("552"), std::string::npos) << st.error().message;
}

TEST_F(SendTest, RefusalBeforeTheDataMayWorkLater) {
  auto smtp = Start();
  ASSERT_TRUE(smtp->Ok());
  smtp->SetRefusing(true);
  auto st = email::SendEmail(Config(*smtp), "a@x.test", "s", "b");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().code, common::Code::invalid_argument) << st.error().message;
  EXPECT_NE(st.error().message.find("451"), std::string::npos) << st.error().message;
  smtp->SetRefusing(false);
  EXPECT_TRUE(email::SendEmail(Config(*smtp), "a@x.test", "s", "b"));
}

// A server that takes the connection and never greets.
TEST_F(SendTest, SilentServerTimesOutAtTheGreeting) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // the kernel completes the handshake; nobody answers
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  SMTPConfig cfg{.Host = "localhost", .Port = std::to_string(ntohs(a.sin_port)), .Username = "u",
                 .Password = "p", .From = "bot@example.test"};
  const auto t0 = std::chrono::steady_clock::now();
  auto st = email::SendEmail(cfg, "a@x.test", "s", "b", {.step_timeout = std::chrono::seconds(1)});
  const auto took = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, common::Code::deadline_exceeded) << st.error().message;
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST_F(SendTest, AddressWithLineBreakIsRefusedBeforeConnecting) {
  auto smtp = Start();
  ASSERT_TRUE(smtp->Ok());
  // Trimming works only at the ends, so the inner line break survives parsing. Sent as it stands,
  // it would end one RCPT command and start another.
  auto st = email::SendEmail(Config(*smtp), "a@x.test\r\nRCPT TO:<b@y.test>", "s", "b");
  ASSERT_FALSE(st);
  // Stricter than an empty message list: the server must not have seen a single command.
  EXPECT_TRUE(smtp->Events().empty());
}

}  // namespace

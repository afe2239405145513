// Mail delivery against a real SMTP server (aiosmtpd) with STARTTLS and AUTH.
#include <gtest/gtest.h>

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
  const char* name;
  std::string to;
  std::vector<std::string> want;
};

class ParseRecipientsTest : public testing::TestWithParam<RecipientsCase> {};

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

TEST(BuildMessageTest, FiveHeaderLinesThenTheBodyUnchanged) {
  SMTPConfig cfg{.From = "bot@example.test"};
  std::string m = email::BuildMessage(cfg, {"a@x.test", "b@y.test"}, "Grüße from Zoë", "<p>x</p>\n.y");
  EXPECT_EQ(m,
            "From: bot@example.test\r\n"
            "To: a@x.test, b@y.test\r\n"
            "Subject: Grüße from Zoë\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=\"UTF-8\"\r\n"
            "\r\n"
            "<p>x</p>\n.y");
}

TEST(BuildMessageTest, LineBreaksInHeaderValuesCannotAddHeaders) {
  SMTPConfig cfg{.From = "bot@example.test"};
  std::string m = email::BuildMessage(cfg, {"a@x.test"}, "Hi\r\nBcc: evil@x.test\nX: y", "body");
  EXPECT_NE(m.find("Subject: Hi  Bcc: evil@x.test X: y\r\n"), std::string::npos) << m;
  EXPECT_EQ(m.find("\r\nBcc:"), std::string::npos);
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
  std::unique_ptr<SMTPTestServer> Start(SMTPServerOptions o = {}) {
    auto s = std::make_unique<SMTPTestServer>(o);
    EXPECT_TRUE(s->Ok()) << s->StartError();
    return s;
  }
  SMTPConfig Config(const SMTPTestServer& s, const std::string& host = "localhost") {
    return SMTPConfig{.Host = host,
                      .Port = std::to_string(s.Port()),
                      .Username = s.Options().user,
                      .Password = s.Options().password,
                      .From = "bot@example.test"};
  }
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
  // Line ends travel as CRLF; the text is otherwise unchanged (dot-stuffing undone).
  EXPECT_EQ(m.Body(), "\r\n\t\t<h2>Hi</h2>\r\n.dot line stays\r\n<p>Zoë</p>\r\n\t\r\n");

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
  auto st = email::SendEmail(Config(*smtp), " ; ,", "s", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "error sending mail: no recipients");
  EXPECT_TRUE(smtp->Messages().empty());
  EXPECT_TRUE(log_.Has(logger::Level::error, "[Email] Failed to send email to  ; ,: error sending mail: no recipients"));
}

TEST_F(SendTest, AddressWithLineBreakIsRefusedBeforeConnecting) {
  auto smtp = Start();
  ASSERT_TRUE(smtp->Ok());
  auto st = email::SendEmail(Config(*smtp), "a@x.test\r\nRCPT TO:<b@y.test>", "s", "b");
  ASSERT_FALSE(st);
  EXPECT_TRUE(smtp->Events().empty());
}

}  // namespace

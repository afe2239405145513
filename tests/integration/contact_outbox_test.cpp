// Contact e-mails against mail servers that are down, refuse, or never greet:
// the visitor is told at once that the message was received, the message
// waits in the outbox table, and it reaches the team exactly once when the
// server is back, also with two service instances sharing the database.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>

#include "integration/service_fixture.hpp"
#include "integration/turns_support.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::GeminiReply;

const std::string kReceived = "Your message has been received! Our team will contact you soon.";

// The service's environment for a mail server on `port` of this machine.
std::map<std::string, std::string> MailAt(unsigned short port, std::map<std::string, std::string> more = {}) {
  more["SMTP_HOST"] = "localhost";
  more["SMTP_PORT"] = std::to_string(port);
  more["SSL_CERT_FILE"] = fakes::SMTPTestServer::CertFile();
  return more;
}

fakes::SMTPServerOptions ServerOn(unsigned short port) {
  const itest::Secrets& s = itest::TestSecrets();
  return {.user = s.smtp_user, .password = s.smtp_password, .port = port};
}

// Every turn asks for the contact e-mail; the answer repeats the tool's result.
void ContactBrain(itest::Upstreams& up) {
  up.EditBrain([](itest::Brain& b) {
    b.intent = "true";
    b.selection = R"(["send_email"])";
    b.completeness = "true";
    b.stream_reply = [](const fakes::GeminiRequest& r) -> std::optional<GeminiReply> {
      auto res = itest::ManualToolResult(r, "send_email");
      return GeminiReply::Texts({res ? *res : std::string("no tool result")});
    };
  });
}

itest::TurnResult ContactTurn(const itest::ServiceProcess& svc, std::int64_t bot, const std::string& chat) {
  return itest::PostTurn(svc.Port(),
                         itest::TurnBody(bot, chat, "My name is Ann Visitor, ann@visitor.example. Please call me."),
                         30s);
}

struct OutboxRow {
  std::string state, messageId, lastError;
  std::int64_t attempts = 0;
};

std::vector<OutboxRow> Outbox(db::Pool& pool, const std::string& chat) {
  std::vector<OutboxRow> out;
  auto rows = pool.Query(
      "SELECT state, messageId, COALESCE(lastError, ''), attempts FROM aiChatBotContactOutbox WHERE chatId = ? "
      "ORDER BY aiChatBotContactOutboxId",
      {db::Param::Text(chat)});
  EXPECT_TRUE(rows) << rows.error().message;
  if (!rows) return out;
  db::Row r;
  while (true) {
    auto more = rows->Next(r);
    if (!more || !*more) break;
    out.push_back({*r.Text(0), *r.Text(1), *r.Text(2), *r.Int(3)});
  }
  return out;
}

std::int64_t Attempts(db::Pool& pool, const std::string& chat) {
  auto rows = Outbox(pool, chat);
  return rows.empty() ? 0 : rows[0].attempts;
}

std::string Scrape(const itest::ServiceProcess& svc) {
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(svc.MetricsPort()) + "/metrics";
  req.timeout = 5s;
  auto res = http::Do(req);
  return res ? res->body : "";
}

double Sample(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

class ContactOutboxTest : public ::testing::Test {
 protected:
  void SetUp() override { ITEST_REQUIRE_DB(mdb_); }
  itest::MariaDB& mdb_ = itest::SharedMariaDB();
  itest::Upstreams up_{itest::TestSecrets(), /*with_smtp=*/false};
};

TEST_F(ContactOutboxTest, OutageThenRecoveryDeliversExactlyOnce) {
  const unsigned short port = itest::FreePort();  // nobody listens yet
  itest::ServiceProcess svc(mdb_, up_, MailAt(port));
  svc.EnableMetrics();
  ASSERT_TRUE(svc.Start());
  auto& pool = mdb_.Pool();
  const auto bot = itest::SeedBot(pool, {.email = "team@lodge.example"});
  ContactBrain(up_);
  const std::string chat = itest::NewChatID("outbox-outage");

  auto turn = ContactTurn(svc, bot, chat);
  ASSERT_EQ(turn.status, 200) << turn.Describe();
  EXPECT_EQ(turn.LastAnswer(), kReceived);
  EXPECT_LT(turn.took, 5s);
  EXPECT_EQ(itest::FormSubmits(pool, chat), 1);

  // The first attempt found no server; the message waits.
  ASSERT_TRUE(itest::WaitFor([&] { return Attempts(pool, chat) >= 1; }, 10s));
  ASSERT_TRUE(itest::WaitFor([&] { return !Outbox(pool, chat)[0].lastError.empty(); }, 5s));
  EXPECT_EQ(Outbox(pool, chat)[0].state, "pending");

  fakes::SMTPTestServer smtp(ServerOn(port));
  ASSERT_TRUE(smtp.Ok()) << smtp.StartError();
  ASSERT_TRUE(itest::WaitFor([&] { return smtp.Messages().size() == 1; }, 30s)) << svc.Logs();
  ASSERT_TRUE(itest::WaitFor([&] { return Outbox(pool, chat)[0].state == "sent"; }, 5s));
  // Past the next retry time: still one.
  std::this_thread::sleep_for(7s);
  const auto mails = smtp.Messages();
  ASSERT_EQ(mails.size(), 1u);
  const auto rows = Outbox(pool, chat);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "sent");
  EXPECT_EQ(mails[0].Header("Message-ID"), rows[0].messageId);
  EXPECT_EQ(mails[0].rcpt_tos, (std::vector<std::string>{"team@lodge.example"}));
  EXPECT_THAT(mails[0].Body(), testing::HasSubstr("Ann Visitor"));

  const std::string m = Scrape(svc);
  EXPECT_EQ(Sample(m, R"(velto_contact_mail_events_total{event="queued"})"), 1) << m;
  EXPECT_EQ(Sample(m, R"(velto_contact_mail_events_total{event="delivered"})"), 1);
  EXPECT_GE(Sample(m, R"(velto_contact_mail_events_total{event="attempt_failed"})"), 1);
  EXPECT_EQ(Sample(m, R"(velto_contact_mail_events_total{event="attempt"})"),
            Sample(m, R"(velto_contact_mail_events_total{event="attempt_failed"})") + 1);
  svc.ExpectNoSecrets();
}

TEST_F(ContactOutboxTest, TwoInstancesDeliverEachMessageOnce) {
  fakes::SMTPTestServer smtp(ServerOn(0));
  ASSERT_TRUE(smtp.Ok()) << smtp.StartError();
  smtp.SetRefusing(true);  // up, but cannot take mail for now
  itest::ServiceProcess a(mdb_, up_, MailAt(smtp.Port()));
  itest::ServiceProcess b(mdb_, up_, MailAt(smtp.Port()));
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  auto& pool = mdb_.Pool();
  const auto bot = itest::SeedBot(pool, {.email = "team@lodge.example"});
  ContactBrain(up_);

  std::vector<std::string> chats;
  for (int i = 0; i < 8; ++i) {
    chats.push_back(itest::NewChatID("outbox-two"));
    auto turn = ContactTurn(i % 2 ? b : a, bot, chats.back());
    ASSERT_EQ(turn.status, 200) << turn.Describe();
    EXPECT_EQ(turn.LastAnswer(), kReceived);
  }
  // Both instances tried, and were refused.
  ASSERT_TRUE(itest::WaitFor([&] {
    for (const auto& c : chats) {
      if (Attempts(pool, c) < 1) return false;
    }
    return true;
  }, 15s));
  EXPECT_TRUE(smtp.Messages().empty());

  smtp.SetRefusing(false);
  ASSERT_TRUE(itest::WaitFor([&] { return smtp.Messages().size() >= chats.size(); }, 40s))
      << smtp.Messages().size() << " of " << chats.size();
  std::this_thread::sleep_for(7s);  // a second copy would be on its way by now

  std::set<std::string> ids;
  for (const auto& m : smtp.Messages()) ids.insert(m.Header("Message-ID"));
  EXPECT_EQ(smtp.Messages().size(), chats.size());
  EXPECT_EQ(ids.size(), chats.size());
  for (const auto& c : chats) {
    const auto rows = Outbox(pool, c);
    ASSERT_EQ(rows.size(), 1u) << c;
    EXPECT_EQ(rows[0].state, "sent") << c;
    EXPECT_EQ(ids.count(rows[0].messageId), 1u) << c;
  }
  // Each instance delivered some of them (claims from both sides).
  const std::string logs_a = a.Logs(), logs_b = b.Logs();
  EXPECT_NE(logs_a.find("delivered (attempt"), std::string::npos);
  EXPECT_NE(logs_b.find("delivered (attempt"), std::string::npos);
}

// A server that takes the connection and never greets holds neither the
// visitor nor, for longer than the step limit, the sender.
TEST_F(ContactOutboxTest, ServerThatNeverGreetsCostsTheTurnNothing) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);  // connections complete; nobody ever speaks
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const unsigned short port = ntohs(addr.sin_port);

  itest::ServiceProcess svc(mdb_, up_, MailAt(port, {{"SMTP_TIMEOUT_SECONDS", "2"}}));
  ASSERT_TRUE(svc.Start());
  auto& pool = mdb_.Pool();
  const auto bot = itest::SeedBot(pool, {.email = "team@lodge.example"});
  ContactBrain(up_);
  const std::string chat = itest::NewChatID("outbox-silent");

  auto turn = ContactTurn(svc, bot, chat);
  ASSERT_EQ(turn.status, 200) << turn.Describe();
  EXPECT_EQ(turn.LastAnswer(), kReceived);
  EXPECT_LT(turn.took, 3s);

  // The attempt ends at the greeting's limit, not at the whole exchange's.
  ASSERT_TRUE(itest::WaitFor([&] { return !Outbox(pool, chat).empty() && !Outbox(pool, chat)[0].lastError.empty(); },
                             8s))
      << svc.Logs();
  EXPECT_THAT(Outbox(pool, chat)[0].lastError, testing::HasSubstr("imeout"));

  // The real server takes over the port: delivered once.
  ::close(fd);
  fakes::SMTPTestServer smtp(ServerOn(port));
  ASSERT_TRUE(smtp.Ok()) << smtp.StartError();
  ASSERT_TRUE(itest::WaitFor([&] { return smtp.Messages().size() == 1; }, 30s)) << svc.Logs();
  ASSERT_TRUE(itest::WaitFor([&] { return Outbox(pool, chat)[0].state == "sent"; }, 5s));
  EXPECT_EQ(smtp.Messages().size(), 1u);
}

}  // namespace

// No key or password reaches the service's output. One session in
// development mode (debug lines on, console copy of the log on) exercises
// every tool with success and with failure, a real mail, a database outage
// and an unreachable Gemini API; then the log files, standard output and
// standard error are searched for every secret of the environment.
#include <gtest/gtest.h>

#include "integration/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::GeminiReply;

bool Contains(const std::vector<std::string>& texts, const std::string& part) {
  for (const auto& t : texts) {
    if (t.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(SecretLeakTest, FullSessionWritesNoSecret) {
  itest::MariaDB& mdb = itest::SharedMariaDB();
  ITEST_REQUIRE_DB(mdb);
  itest::Upstreams up;
  ASSERT_TRUE(up.SMTP() && up.SMTP()->Ok()) << (up.SMTP() ? up.SMTP()->StartError() : "no SMTP server");
  itest::ServiceProcess svc(mdb, up);
  ASSERT_TRUE(svc.Start());
  auto& pool = mdb.Pool();
  const auto bot = itest::SeedBot(pool, {.email = "team@lodge.example", .bbid = "4242", .products = true,
                                         .websites = true, .texts = true, .files = true});
  up.AddDemoKnowledge(bot);
  const std::string chat = itest::NewChatID("secrets");
  std::vector<std::pair<std::string, std::string>> history;
  auto turn = [&](const std::string& text) {
    auto t = itest::PostTurn(svc.Port(), itest::TurnBody(bot, chat, text, history), 30s);
    history.push_back({"user", text});
    history.push_back({"assistant", t.LastAnswer()});
    return t;
  };

  // 1. Every knowledge base and the availability check, all succeeding.
  up.EditBrain([](itest::Brain& b) { b.selection = R"(["check_availability"])"; });
  auto t1 = turn("Which rooms are free from 2026-03-01 to 2026-03-04 for two, and when is check-in?");
  ASSERT_EQ(t1.status, 200) << t1.Describe();
  for (const char* tool :
       {"qdrant_products", "qdrant_website", "qdrant_text", "qdrant_files", "check_availability"}) {
    EXPECT_TRUE(t1.HasEvent("tool_result", tool)) << tool << "\n" << t1.Describe();
  }
  ASSERT_EQ(up.Booking().Requests().size(), 1u);
  EXPECT_EQ(up.Booking().Requests()[0].body.value("key", ""), up.Keys().proxy_key);
  {
    const auto answers = up.StreamRequests();
    ASSERT_FALSE(answers.empty());
    EXPECT_TRUE(Contains(answers.back().Texts(), "Tool result for check_availability:\n"));
    EXPECT_TRUE(Contains(answers.back().Texts(), "Tool result for qdrant_text:\n"));
  }

  // 2. A contact request: the mail really goes out through STARTTLS + AUTH.
  up.EditBrain([](itest::Brain& b) {
    b.intent = "true";
    b.selection = R"(["send_email"])";
  });
  auto t2 = turn("My name is Ann Visitor, ann@visitor.example. Please call me back.");
  ASSERT_EQ(t2.status, 200) << t2.Describe();
  EXPECT_TRUE(t2.HasEvent("tool_result", "send_email")) << t2.Describe();
  ASSERT_TRUE(itest::WaitFor([&] { return !up.SMTP()->Messages().empty(); }, 5s));
  const auto mails = up.SMTP()->Messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mails[0].tls);
  EXPECT_TRUE(mails[0].authenticated);
  EXPECT_EQ(mails[0].rcpt_tos, (std::vector<std::string>{"team@lodge.example"}));
  EXPECT_NE(mails[0].Header("Subject").find("Ann Visitor"), std::string::npos);
  EXPECT_EQ(itest::FormSubmits(pool, chat), 1);

  // 3. Failures everywhere: Qdrant and the embeddings endpoint refuse, the
  // booking proxy rejects, the answer stream fails with 400.
  up.EditBrain([](itest::Brain& b) {
    b.intent = "false";
    b.selection = R"(["check_availability"])";
    b.stream_reply = [](const fakes::GeminiRequest&) -> std::optional<GeminiReply> {
      return GeminiReply::Error(400);
    };
  });
  up.Embeddings().PushReply({401, R"({"error":{"code":"401","message":"Access denied due to invalid subscription key."}})"});
  for (int i = 0; i < 3; ++i) up.Qdrant().PushReply({500, R"({"status":{"error":"Service internal error"}})"});
  up.Booking().Push({200, R"({"success":false,"error":"Invalid API key"})"});
  auto t3 = turn("Anything free next weekend, 2026-04-10 to 2026-04-12?");
  ASSERT_EQ(t3.status, 200) << t3.Describe();
  EXPECT_EQ(t3.LastAnswer(), itest::kTechnicalDifficulties);

  // 4. The database goes away for one turn and comes back.
  up.EditBrain([](itest::Brain& b) { b.stream_reply = nullptr; });
  ASSERT_TRUE(mdb.Stop());
  auto t4 = turn("Hello?");
  EXPECT_EQ(t4.status, 500) << t4.Describe();
  ASSERT_TRUE(mdb.Start());
  history.pop_back();
  history.pop_back();

  // 5. Gemini unreachable: the contact check, the selection and the direct
  // request all fail to connect (the direct request's address carries the key).
  const auto plain_bot = itest::SeedBot(pool, {.email = "team@lodge.example"});
  up.Gemini().Stop();
  auto t5 = itest::PostTurn(svc.Port(), itest::TurnBody(plain_bot, itest::NewChatID("secrets"), "Hi"), 30s);
  ASSERT_EQ(t5.status, 200) << t5.Describe();
  EXPECT_TRUE(t5.HasPlain("Failed to contact AI service.")) << t5.Describe();
  EXPECT_TRUE(svc.Alive());

  // The paths that handle the secrets really ran, with debug lines on.
  const std::string logs = svc.Logs();
  ASSERT_FALSE(logs.empty());
  for (const char* part : {"[ToolSelect] Dynamic coreTools", "[Nightsbridge] Proxy request payload: ",
                           "[EmailTool] SMTP Config: ", "[Email] Email sent to team@lodge.example",
                           "Error sending request to Gemini: ", "Error saving user message: ",
                           "Error getting embeddings: ", "Error searching Qdrant: "}) {
    EXPECT_NE(logs.find(part), std::string::npos) << "missing log line: " << part;
  }
  EXPECT_NE(svc.Stdout().find("[ToolSelect] Dynamic coreTools"), std::string::npos)
      << "development mode copies the log to standard output";

  svc.ExpectNoSecrets();
}

}  // namespace

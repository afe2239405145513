// Knowledge retrieval and mail delivery failing under a running service:
// Qdrant or the embeddings endpoint too slow (their time limits hold and the
// tools report their failure texts to the model) and the SMTP server down
// (the visitor hears that sending failed; no conversion is counted).
#include <gtest/gtest.h>

#include "integration/in_process_service.hpp"
#include "integration/service_fixture.hpp"
#include "logger/logger.hpp"

namespace {

using namespace std::chrono_literals;

bool Contains(const std::vector<std::string>& texts, const std::string& part) {
  for (const auto& t : texts) {
    if (t.find(part) != std::string::npos) return true;
  }
  return false;
}

enum class Slow { qdrant, embeddings };

struct RetrievalCase {
  std::string name;
  Slow slow;
  std::string log_part;  // an error line that must have been logged
};

std::ostream& operator<<(std::ostream& o, const RetrievalCase& c) { return o << c.name; }

class RetrievalTimeoutTest : public ::testing::TestWithParam<RetrievalCase> {
 protected:
  void SetUp() override { ITEST_REQUIRE_DB(mdb_); }
  itest::MariaDB& mdb_ = itest::SharedMariaDB();
  itest::Upstreams up_;
};

// A bot with all four knowledge bases; the slow service answers after 5 s,
// the limit is 300 ms. The four tools run side by side, so the whole turn
// takes about one limit, and each tool's failure text reaches the model.
TEST_P(RetrievalTimeoutTest, ToolsGiveUpAtTheLimitAndTheTurnIsAnswered) {
  const RetrievalCase& c = GetParam();
  logger::LogCapture log;
  itest::InProcessService svc(mdb_, up_, 300ms);
  ASSERT_TRUE(svc.Ok()) << svc.Error();
  const auto bot = itest::SeedBot(mdb_.Pool(), {.products = true, .websites = true, .texts = true, .files = true});
  up_.AddDemoKnowledge(bot);
  if (c.slow == Slow::qdrant) up_.Qdrant().SetDelay(5s);
  if (c.slow == Slow::embeddings) up_.Embeddings().SetDelay(5s);

  const std::string chat = itest::NewChatID(c.name);
  const std::string question = "Rooms and check-in times, please (" + chat + ")";
  auto turn = itest::PostTurn(svc.Port(), itest::TurnBody(bot, chat, question), 20s);
  ASSERT_EQ(turn.status, 200) << turn.Describe();
  EXPECT_LT(turn.took, 4s) << "the retrieval limit did not hold";
  EXPECT_EQ(turn.LastAnswer(), "Happy to help.");
  for (const char* tool : {"qdrant_products", "qdrant_website", "qdrant_text", "qdrant_files"}) {
    EXPECT_TRUE(turn.HasEvent("engagement", tool)) << tool;
    EXPECT_TRUE(turn.HasEvent("tool_result", tool)) << tool;
  }

  const auto answers = up_.StreamRequests();
  ASSERT_EQ(answers.size(), 1u);
  const auto texts = answers[0].Texts();
  EXPECT_TRUE(Contains(texts, "Tool result for qdrant_products:\nSorry, I couldn't retrieve product information right now."));
  EXPECT_TRUE(Contains(texts, "Tool result for qdrant_website:\nSorry, I couldn't retrieve website data right now."));
  EXPECT_TRUE(Contains(texts, "Tool result for qdrant_text:\nSorry, I couldn't retrieve knowledge base information right now."));
  EXPECT_TRUE(Contains(texts, "Tool result for qdrant_files:\nSorry, I couldn't retrieve file-based knowledge right now."));

  const auto rows = itest::ChatLog(mdb_.Pool(), chat);
  ASSERT_EQ(itest::Roles(rows), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(rows[1].message, "Happy to help.");

  // An embedding is cached only when the endpoint gave one.
  auto cached = mdb_.Pool().QueryInt("SELECT COUNT(*) FROM aiChatKnownEmbeddings WHERE text LIKE ?",
                                     {db::Param::Text("%" + chat + "%")});
  ASSERT_TRUE(cached) << cached.error().message;
  if (c.slow == Slow::embeddings) {
    EXPECT_EQ(*cached, 0);
    EXPECT_TRUE(up_.Qdrant().Requests().empty()) << "no vector, no search";
  } else {
    EXPECT_GE(*cached, 1);
  }
  EXPECT_TRUE(log.Contains(logger::Level::error, c.log_part)) << log.Dump();
  itest::ExpectNoSecretsIn(log.Dump(), "the log");
}

INSTANTIATE_TEST_SUITE_P(
    Retrieval, RetrievalTimeoutTest,
    ::testing::Values(RetrievalCase{"qdrant_times_out", Slow::qdrant, "Error searching Qdrant: error sending request: "},
                      RetrievalCase{"embeddings_time_out", Slow::embeddings,
                                    "Error getting embeddings: error generating embeddings: error sending request: "}),
    [](const ::testing::TestParamInfo<RetrievalCase>& i) { return i.param.name; });

// The bot has a contact address, the visitor wants to write, the model picks
// send_email and extracts complete details, but nothing listens on the SMTP
// port.
// The message waits in the outbox (the outbox tests follow it to delivery).
TEST(MailServerDownTest, VisitorHearsTheMessageWasReceivedAndItWaits) {
  itest::MariaDB& mdb = itest::SharedMariaDB();
  ITEST_REQUIRE_DB(mdb);
  itest::Upstreams up(itest::TestSecrets(), /*with_smtp=*/false);
  up.EditBrain([](itest::Brain& b) {
    b.intent = "true";
    b.selection = R"(["send_email"])";
  });
  itest::ServiceProcess svc(mdb, up);
  ASSERT_TRUE(svc.Start());
  const auto bot = itest::SeedBot(mdb.Pool(), {.email = "team@lodge.example"});

  const std::string chat = itest::NewChatID("smtp-down");
  auto turn = itest::PostTurn(
      svc.Port(),
      itest::TurnBody(bot, chat, "My name is Ann Visitor, ann@visitor.example. Please call me back."), 20s);
  ASSERT_EQ(turn.status, 200) << turn.Describe();
  EXPECT_LT(turn.took, 10s);
  EXPECT_TRUE(turn.HasEvent("engagement", "send_email")) << turn.Describe();
  EXPECT_TRUE(turn.HasEvent("tool_result", "send_email")) << turn.Describe();
  EXPECT_EQ(turn.LastAnswer(), "Happy to help.");

  const auto answers = up.StreamRequests();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(Contains(answers[0].Texts(), "Tool result for send_email:\nYour message has been received! Our team "
                                           "will contact you soon."))
      << nlohmann::json(answers[0].Texts()).dump(1);

  EXPECT_EQ(itest::Roles(itest::ChatLog(mdb.Pool(), chat)), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(itest::FormSubmits(mdb.Pool(), chat), 1) << "the request was taken";
  ASSERT_TRUE(itest::WaitFor([&] { return svc.Logs().find("[Email] Failed to send email to team@lodge.example: ") !=
                                          std::string::npos; },
                             10s));
  EXPECT_NE(svc.Logs().find("[EmailTool] Email queued for team@lodge.example for chatID=" + chat), std::string::npos);
  auto state = mdb.Pool().QueryOptionalText("SELECT state FROM aiChatBotContactOutbox WHERE chatId = ?",
                                            {db::Param::Text(chat)});
  ASSERT_TRUE(state && *state);
  EXPECT_EQ(**state, "pending");
  EXPECT_TRUE(svc.Alive());
  svc.ExpectNoSecrets();
}

}  // namespace

// What one turn's tools may cost, against the running service, the real
// MariaDB, the Gemini stand-in and the real SMTP server: a model answer
// naming a tool over and over, a chat that keeps asking for contact e-mails,
// and a contact e-mail in a very long chat. Each test reads the figures
// from outside: mails received, model requests and their bytes, threads.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/service_fixture.hpp"
#include "integration/turns_support.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::GeminiChunk;
using fakes::GeminiReply;

constexpr auto kClientLimit = 30s;
// Taken into the outbox; the mail goes out from there.
const std::string kSent = "Your message has been received! Our team will contact you soon.";
const std::string kAlreadySent = "Our team already has your message and will contact you soon.";
const std::string kContactText = "Name: Ann Visitor\nEmail: ann@visitor.example\nMessage: Please call me back.";

long Threads(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return 0;
}

// The highest thread count of `pid` while `work` runs, sampled every 5 ms.
long PeakThreadsDuring(pid_t pid, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::atomic<long> peak{Threads(pid)};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), Threads(pid));
      std::this_thread::sleep_for(5ms);
    }
  });
  work();
  done = true;
  sampler.join();
  return peak;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// One answer naming send_email twenty times.

struct FanOutCase {
  const char* name;
  bool automatic;
  bool offered;  // the contact-intent check says yes: send_email is offered
  std::size_t mails;
  std::size_t modelCalls;  // the whole turn, the contact-intent check included
};

void PrintTo(const FanOutCase& c, std::ostream* os) { *os << c.name; }

class ToolFanOutTest : public ::testing::TestWithParam<FanOutCase> {};

TEST_P(ToolFanOutTest, TwentyCallsToTheMailToolCostOneRunAtMost) {
  const FanOutCase& c = GetParam();
  itest::MariaDB& mdb = itest::SharedMariaDB();
  ITEST_REQUIRE_DB(mdb);
  itest::Upstreams up;
  ASSERT_TRUE(up.SMTP() && up.SMTP()->Ok()) << (up.SMTP() ? up.SMTP()->StartError() : "no SMTP server");
  std::map<std::string, std::string> env;
  if (c.automatic) env["ENABLE_AUTO_FUNCTION_CALLING"] = "true";
  itest::ServiceProcess svc(mdb, up, env);
  ASSERT_TRUE(svc.Start());
  const auto bot = itest::SeedBot(mdb.Pool(), {.email = "team@lodge.example", .texts = true});
  up.AddDemoKnowledge(bot);

  GeminiChunk twenty;
  for (int i = 0; i < 20; ++i) twenty.Call("send_email", {{"query", "copy " + std::to_string(i)}});
  nlohmann::json names = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) names.push_back("send_email");
  up.EditBrain([&](itest::Brain& b) {
    b.intent = c.offered ? "true" : "false";
    b.selection = names.dump();
    b.unary_reply = [twenty](const fakes::GeminiRequest& r) -> std::optional<GeminiReply> {
      if (r.body.contains("tools")) return GeminiReply::Of({twenty});
      // Each mail run's completeness check is held a little, so that runs
      // side by side show in the thread count.
      if (itest::JoinedTexts(r).find("provided all required information") != std::string::npos) {
        return GeminiReply::Texts({"true"}).FirstDelay(300ms);
      }
      return std::nullopt;
    };
    b.stream_reply = [](const fakes::GeminiRequest&) -> std::optional<GeminiReply> {
      return GeminiReply::Texts({"Thank you."});
    };
  });

  const std::string chat = itest::NewChatID(std::string("fanout-") + c.name);
  const long before = Threads(svc.Pid());
  up.Gemini().ClearRequests();
  itest::TurnResult turn;
  const long peak = PeakThreadsDuring(svc.Pid(), [&] {
    turn = itest::PostTurn(svc.Port(), itest::TurnBody(bot, chat, kContactText), kClientLimit);
  });
  ASSERT_EQ(turn.status, 200) << turn.Describe();
  EXPECT_EQ(turn.LastAnswer(), "Thank you.");

  // Delivered from the outbox; a second mail on its way would have arrived too.
  EXPECT_TRUE(itest::WaitFor([&] { return up.SMTP()->Messages().size() >= c.mails; }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(up.SMTP()->Messages().size(), c.mails);
  EXPECT_EQ(up.Gemini().RequestCount(), c.modelCalls);
  // The turn's connection, a resolver thread, at most one tool run.
  EXPECT_LE(peak - before, 4) << "threads before " << before << ", peak " << peak;
  EXPECT_EQ(itest::FormSubmits(mdb.Pool(), chat), c.mails > 0 ? 1 : -1);

  const std::string logs = svc.Logs();
  if (c.automatic && !c.offered) {
    EXPECT_EQ(Count(logs, "[AutoFunctionCall] Tool not offered in this request: send_email"), 20u);
    const auto finals = up.StreamRequests();
    ASSERT_EQ(finals.size(), 1u);
    const auto responses = itest::FunctionResponses(finals[0]);
    ASSERT_EQ(responses.size(), 20u);
    EXPECT_NE(finals[0].body.dump().find("\"error\":\"The tool send_email is not available"), std::string::npos);
  }
  if (c.mails > 0) {
    const auto seq = itest::Sequence(turn);
    const std::size_t results = static_cast<std::size_t>(std::count(seq.begin(), seq.end(), "tool_result/send_email"));
    EXPECT_EQ(results, 20u) << "every call keeps its events";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ToolFanOutTest,
    ::testing::Values(
        // intent check, first request, final answer
        FanOutCase{"automatic_not_offered", true, false, 0, 3},
        // intent check, first request, completeness, extraction, final answer
        FanOutCase{"automatic_offered", true, true, 1, 5},
        // intent check, selection, completeness, extraction, answer with the result
        FanOutCase{"manual_selected", false, false, 1, 5}),
    [](const ::testing::TestParamInfo<FanOutCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Contact e-mails per chat and hour.

TEST(ContactMailLimitTest, FourthMailOfTheHourIsNotSentInAnyInstance) {
  itest::MariaDB& mdb = itest::SharedMariaDB();
  ITEST_REQUIRE_DB(mdb);
  itest::Upstreams up;
  ASSERT_TRUE(up.SMTP() && up.SMTP()->Ok()) << (up.SMTP() ? up.SMTP()->StartError() : "no SMTP server");
  auto& pool = mdb.Pool();
  const auto bot = itest::SeedBot(pool, {.email = "team@lodge.example"});
  up.EditBrain([](itest::Brain& b) {
    b.intent = "true";
    b.selection = R"(["send_email"])";
    b.stream_reply = [](const fakes::GeminiRequest& r) -> std::optional<GeminiReply> {
      return GeminiReply::Texts({itest::ManualToolResult(r, "send_email").value_or("no tool result")});
    };
  });
  const std::string chat = itest::NewChatID("mail-limit");
  const std::string limitLine = "[EmailTool] Contact e-mail limit of 3 per hour reached for chatID=" + chat;
  auto post = [&](itest::ServiceProcess& svc) {
    auto t = itest::PostTurn(svc.Port(), itest::TurnBody(bot, chat, kContactText), kClientLimit);
    EXPECT_EQ(t.status, 200) << t.Describe();
    return t.LastAnswer();
  };

  {
    itest::ServiceProcess svc(mdb, up);
    ASSERT_TRUE(svc.Start());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(post(svc), kSent) << "mail " << i + 1;
    ASSERT_TRUE(itest::WaitFor([&] { return up.SMTP()->Messages().size() == 3; }, 5s));

    up.Gemini().ClearRequests();
    EXPECT_EQ(post(svc), kAlreadySent);
    // Refused before the tool's own model calls.
    EXPECT_TRUE(itest::UnaryRequestsWith(up, "provided all required information").empty());
    EXPECT_TRUE(itest::UnaryRequestsWith(up, "Phone numbers are not accepted.").empty());
    EXPECT_EQ(Count(svc.Logs(), limitLine), 1u) << svc.Logs();
  }
  // Another instance of the service counts the same mails.
  {
    itest::ServiceProcess other(mdb, up);
    ASSERT_TRUE(other.Start());
    EXPECT_EQ(post(other), kAlreadySent);
    EXPECT_EQ(Count(other.Logs(), limitLine), 1u);

    // An hour later the chat may mail again.
    auto aged = pool.Exec("UPDATE aiChatBotContactMails SET created = created - 3601 WHERE chatId = ?",
                          {db::Param::Text(chat)});
    ASSERT_TRUE(aged) << aged.error().message;
    EXPECT_EQ(post(other), kSent);
  }
  EXPECT_TRUE(itest::WaitFor([&] { return up.SMTP()->Messages().size() >= 4; }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(up.SMTP()->Messages().size(), 4u);
  EXPECT_EQ(itest::FormSubmits(pool, chat), 4);
}

// ---------------------------------------------------------------------------
// A contact e-mail in a chat of 300 stored turns of 16 KB.

TEST(ContactMailHistoryTest, LongChatGivesBoundedModelRequestsAndMail) {
  itest::MariaDB& mdb = itest::SharedMariaDB();
  ITEST_REQUIRE_DB(mdb);
  itest::Upstreams up;
  ASSERT_TRUE(up.SMTP() && up.SMTP()->Ok()) << (up.SMTP() ? up.SMTP()->StartError() : "no SMTP server");
  itest::ServiceProcess svc(mdb, up);
  ASSERT_TRUE(svc.Start());
  auto& pool = mdb.Pool();
  const auto bot = itest::SeedBot(pool, {.email = "team@lodge.example"});
  const std::string chat = itest::NewChatID("mail-long");

  // 300 turns, the newest last, each 16 KB with its number in front (in
  // lines, as the mail server takes no line over 998 bytes).
  auto turnText = [](int i) {
    std::string t = "turn-" + std::to_string(1000 + i) + " ";
    while (t.size() < 16 * 1024) t += std::string(79, 'x') + "\n";
    t.resize(16 * 1024);
    return t;
  };
  for (int batch = 0; batch < 300; batch += 50) {
    std::string sql = "INSERT INTO aiChatBotLogs (chatBotId, chatId, role, message, created) VALUES ";
    std::vector<db::Param> params;
    for (int i = batch; i < batch + 50; ++i) {
      sql += (i > batch ? ", " : "");
      sql += "(?, ?, ?, ?, ?)";
      params.push_back(db::Param::Int(bot));
      params.push_back(db::Param::Text(chat));
      params.push_back(db::Param::Text(i % 2 == 0 ? "user" : "assistant"));
      params.push_back(db::Param::Text(turnText(i)));
      params.push_back(db::Param::Int(1767000000 + i));
    }
    auto done = pool.Exec(sql, db::Params(params.data(), params.size()));
    ASSERT_TRUE(done) << done.error().message;
  }

  up.EditBrain([](itest::Brain& b) {
    b.intent = "true";
    b.selection = R"(["send_email"])";
    b.stream_reply = [](const fakes::GeminiRequest& r) -> std::optional<GeminiReply> {
      return GeminiReply::Texts({itest::ManualToolResult(r, "send_email").value_or("no tool result")});
    };
  });
  up.Gemini().ClearRequests();
  auto turn = itest::PostTurn(svc.Port(), itest::TurnBody(bot, chat, kContactText), kClientLimit);
  ASSERT_EQ(turn.status, 200) << turn.Describe();
  EXPECT_EQ(turn.LastAnswer(), kSent);

  std::size_t largest = 0;
  for (const auto& r : up.Gemini().Requests()) largest = std::max(largest, r.raw.body.size());
  EXPECT_LT(largest, 1u << 20) << "largest model request of the turn";

  ASSERT_TRUE(itest::WaitFor([&] { return up.SMTP()->Messages().size() == 1; }, 5s));
  const auto mail = up.SMTP()->Messages()[0];
  EXPECT_LT(mail.content.size(), 2u << 20);
  // The newest turns are there (the visitor's own last), the old ones not.
  const auto complete = itest::UnaryRequestsWith(up, "provided all required information");
  ASSERT_EQ(complete.size(), 1u);
  const std::string checked = itest::JoinedTexts(complete[0]);
  // (found or not; the prompt itself is too long for a failure message)
  EXPECT_NE(checked.find("turn-1299 "), std::string::npos);
  EXPECT_NE(checked.find("Please call me back."), std::string::npos);
  EXPECT_EQ(checked.find("turn-1000 "), std::string::npos);
}

}  // namespace

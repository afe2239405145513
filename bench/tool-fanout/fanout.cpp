// bench/tool-fanout/fanout.cpp: what one chat turn's tools cost, measured
// from outside the built service (VELTO_CHAT_BINARY) with the integration
// stand-ins: a throwaway MariaDB, the Gemini stand-in (every request counted
// with its body bytes) and the real SMTP server (aiosmtpd, mails counted).
//
//   VELTO_CHAT_BINARY=build/release/velto-chat tool_fanout_bench --label after
//
// One line per row: model requests, their bytes (all and the largest), mails
// received, the service's extra threads at the peak of the turn, the time
// until the answer ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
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

const std::string kContactText = "Name: Ann Visitor\nEmail: ann@visitor.example\nMessage: Please call me back.";

long Threads(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return 0;
}

struct Figures {
  std::size_t requests = 0, bytes = 0, largest = 0, mails = 0, mailBytes = 0;
  long threads = 0;
  std::chrono::milliseconds took{0};
};

// Runs `turns` on the service, sampling its threads, and reads the figures.
Figures Measure(itest::Upstreams& up, itest::ServiceProcess& svc, const std::function<void()>& turns) {
  up.Gemini().ClearRequests();
  const std::size_t mailsBefore = up.SMTP()->Messages().size();
  const long before = Threads(svc.Pid());
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), Threads(svc.Pid()));
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto t0 = itest::Clock::now();
  turns();
  Figures f;
  f.took = std::chrono::duration_cast<std::chrono::milliseconds>(itest::Clock::now() - t0);
  done = true;
  sampler.join();
  std::this_thread::sleep_for(500ms);  // mails still on their way
  for (const auto& r : up.Gemini().Requests()) {
    ++f.requests;
    f.bytes += r.raw.body.size();
    f.largest = std::max(f.largest, r.raw.body.size());
  }
  const auto mails = up.SMTP()->Messages();
  f.mails = mails.size() - mailsBefore;
  for (std::size_t i = mailsBefore; i < mails.size(); ++i) f.mailBytes = std::max(f.mailBytes, mails[i].content.size());
  f.threads = peak - before;
  return f;
}

double KiB(std::size_t n) { return static_cast<double>(n) / 1024.0; }

void Print(const std::string& label, const std::string& row, const Figures& f) {
  std::printf("%-7s %-44s | %4zu %9.1f %9.1f | %5zu %9.1f | %+4ld | %6.2f\n", label.c_str(), row.c_str(),
              f.requests, KiB(f.bytes), KiB(f.largest), f.mails, KiB(f.mailBytes), f.threads,
              static_cast<double>(f.took.count()) / 1000.0);
  std::fflush(stdout);
}

// One answer naming send_email twenty times.
void FanOut(const std::string& label, const std::string& row, bool automatic, bool offered) {
  itest::MariaDB& mdb = itest::SharedMariaDB();
  itest::Upstreams up;
  std::map<std::string, std::string> env;
  if (automatic) env["ENABLE_AUTO_FUNCTION_CALLING"] = "true";
  itest::ServiceProcess svc(mdb, up, env);
  if (!svc.Start()) {
    std::printf("%-7s %-44s | service did not start\n", label.c_str(), row.c_str());
    return;
  }
  const auto bot = itest::SeedBot(mdb.Pool(), {.email = "team@lodge.example", .texts = true});
  up.AddDemoKnowledge(bot);
  GeminiChunk twenty;
  nlohmann::json names = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) {
    twenty.Call("send_email", {{"query", "copy " + std::to_string(i)}});
    names.push_back("send_email");
  }
  up.EditBrain([&](itest::Brain& b) {
    b.intent = offered ? "true" : "false";
    b.selection = names.dump();
    b.unary_reply = [twenty](const fakes::GeminiRequest& r) -> std::optional<GeminiReply> {
      if (r.body.contains("tools")) return GeminiReply::Of({twenty});
      return std::nullopt;
    };
  });
  const std::string chat = itest::NewChatID("bench-fanout");
  Print(label, row, Measure(up, svc, [&] {
          itest::PostTurn(svc.Port(), itest::TurnBody(bot, chat, kContactText), 60s);
        }));
}

// One contact turn in a chat of 300 stored turns of 16 KB.
void LongChat(const std::string& label) {
  itest::MariaDB& mdb = itest::SharedMariaDB();
  itest::Upstreams up;
  itest::ServiceProcess svc(mdb, up);
  if (!svc.Start()) return;
  auto& pool = mdb.Pool();
  const auto bot = itest::SeedBot(pool, {.email = "team@lodge.example"});
  const std::string chat = itest::NewChatID("bench-long");
  std::string text = "turn ";
  while (text.size() < 16 * 1024) text += std::string(79, 'x') + "\n";
  text.resize(16 * 1024);
  for (int batch = 0; batch < 300; batch += 50) {
    std::string sql = "INSERT INTO aiChatBotLogs (chatBotId, chatId, role, message, created) VALUES ";
    std::vector<db::Param> params;
    for (int i = batch; i < batch + 50; ++i) {
      sql += (i > batch ? ", (?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?)");
      params.push_back(db::Param::Int(bot));
      params.push_back(db::Param::Text(chat));
      params.push_back(db::Param::Text(i % 2 == 0 ? "user" : "assistant"));
      params.push_back(db::Param::Text(text));
      params.push_back(db::Param::Int(1767000000 + i));
    }
    if (!pool.Exec(sql, db::Params(params.data(), params.size()))) return;
  }
  up.EditBrain([](itest::Brain& b) {
    b.intent = "true";
    b.selection = R"(["send_email"])";
  });
  Print(label, "mail turn, chat of 300 turns of 16 KB", Measure(up, svc, [&] {
          itest::PostTurn(svc.Port(), itest::TurnBody(bot, chat, kContactText), 60s);
        }));
}

// Ten contact turns in one chat, one after another.
void ManyMails(const std::string& label) {
  itest::MariaDB& mdb = itest::SharedMariaDB();
  itest::Upstreams up;
  itest::ServiceProcess svc(mdb, up);
  if (!svc.Start()) return;
  const auto bot = itest::SeedBot(mdb.Pool(), {.email = "team@lodge.example"});
  up.EditBrain([](itest::Brain& b) {
    b.intent = "true";
    b.selection = R"(["send_email"])";
  });
  const std::string chat = itest::NewChatID("bench-many");
  Print(label, "10 contact turns in one chat", Measure(up, svc, [&] {
          for (int i = 0; i < 10; ++i) itest::PostTurn(svc.Port(), itest::TurnBody(bot, chat, kContactText), 60s);
        }));
}

}  // namespace

int main(int argc, char** argv) {
  std::string label = "run";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--label") label = argv[i + 1];
  }
  if (!itest::SharedMariaDB().Ok()) {
    std::fprintf(stderr, "no MariaDB: %s\n", itest::SharedMariaDB().Error().c_str());
    return 1;
  }
  FanOut(label, "auto: 20 send_email calls, not offered", true, false);
  FanOut(label, "auto: 20 send_email calls, offered", true, true);
  FanOut(label, "manual: selection names send_email 20 times", false, false);
  LongChat(label);
  ManyMails(label);
  return 0;
}

// The built service on a 3-node Galera cluster on loopback (scripts/galera,
// started once for every test here): instances writing through different
// nodes keep one row per chat with exact counts, a node cut off from the
// others makes its instance unready, and an instance whose node dies moves
// to another one. Skipped, saying so, where galera-4, mariadb-backup or
// socat are not installed.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Cluster {
  std::string dir;
  std::string skip;   // set when the cluster cannot run on this machine
  std::string error;  // set when it should have run and did not
  std::map<std::string, std::string> env;

  std::string Port(int n) const { return env.at("DB_PORT" + std::to_string(n)); }
  int Run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {(itest::SourceRoot() / "scripts/galera").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dir);
    return itest::RunCommand(argv);
  }
};

Cluster* g_cluster = nullptr;

class GaleraTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_cluster = new Cluster;
    g_cluster->dir = itest::MakeTempDir("galera");
    std::string out;
    const int rc = itest::RunCommand(
        {(itest::SourceRoot() / "scripts/galera").string(), "start", g_cluster->dir}, {}, &out);
    if (rc == 3) {
      g_cluster->skip = "galera-4, mariadb-backup or socat not installed: " + out;
      return;
    }
    if (rc != 0) {
      g_cluster->error = "scripts/galera start failed: " + out;
      return;
    }
    std::istringstream lines(itest::ReadFile(fs::path(g_cluster->dir) / "env"));
    std::string line;
    while (std::getline(lines, line)) {
      const auto eq = line.find('=');
      if (line.rfind("export ", 0) == 0 && eq != std::string::npos) {
        g_cluster->env[line.substr(7, eq - 7)] = line.substr(eq + 1);
      }
    }
  }
  static void TearDownTestSuite() {
    if (g_cluster && g_cluster->skip.empty()) g_cluster->Run({"stop"});
    std::error_code ec;
    if (g_cluster) fs::remove_all(g_cluster->dir, ec);
    delete g_cluster;
    g_cluster = nullptr;
  }

  void SetUp() override {
    if (!g_cluster->skip.empty()) GTEST_SKIP() << g_cluster->skip;
    ASSERT_TRUE(g_cluster->error.empty()) << g_cluster->error;
    ITEST_REQUIRE_DB(mdb_);
    db::Settings s{.user = g_cluster->env["DB_USER"], .password = g_cluster->env["DB_PASSWORD"],
                   .host = "127.0.0.1", .port = g_cluster->Port(1), .name = g_cluster->env["DB_NAME"]};
    auto pool = db::Pool::Open(s);
    ASSERT_TRUE(pool);
    pool_ = std::move(*pool);
    bot_ = itest::SeedBot(*pool_, {});
    ASSERT_GT(bot_, 0);
  }

  // The service's environment for a DB_HOST on the cluster.
  std::map<std::string, std::string> NodeEnv(const std::string& hosts, int port_of = 1) const {
    return {{"DB_HOST", hosts},
            {"DB_PORT", g_cluster->Port(port_of)},
            {"DB_USER", g_cluster->env.at("DB_USER")},
            {"DB_PASSWORD", g_cluster->env.at("DB_PASSWORD")},
            {"DB_NAME", g_cluster->env.at("DB_NAME")}};
  }
  std::map<std::string, std::string> OnNode(int n) const {
    return NodeEnv("127.0.0.1", n);
  }

  static long PostConversion(unsigned short port, const std::string& chat) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/ai-chat/track-conversion";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = nlohmann::json{{"chatId", chat}, {"conversionType", "form_submit"}}.dump();
    req.timeout = 20s;
    auto res = http::Do(req);
    return res ? res->status : 0;
  }

  std::string Scalar(const std::string& sql, const std::string& chat) {
    auto v = pool_->QueryOptionalText(sql, {db::Param::Text(chat)});
    if (!v) return "<error: " + v.error().message + ">";
    return v->value_or("");
  }

  itest::MariaDB& mdb_ = itest::SharedMariaDB();
  itest::Upstreams up_;
  std::unique_ptr<db::Pool> pool_;
  std::int64_t bot_ = 0;
};

TEST_F(GaleraTest, FirstWritesThroughTwoNodesAreExact) {
  itest::ServiceProcess a(mdb_, up_, OnNode(1));
  itest::ServiceProcess b(mdb_, up_, OnNode(2));
  ASSERT_TRUE(a.Start(30s));
  ASSERT_TRUE(b.Start(30s));
  constexpr int kChats = 8;
  constexpr int kPostsPerInstance = 8;
  std::vector<std::string> chats;
  for (int i = 0; i < kChats; ++i) chats.push_back(itest::NewChatID("galera"));

  std::atomic<int> not_ok{0};
  std::vector<std::thread> threads;
  for (const std::string& chat : chats) {
    for (unsigned short port : {a.Port(), b.Port()}) {
      // The chat's first turn, through both instances at once.
      threads.emplace_back([&, chat, port] {
        auto r = itest::PostTurn(port, itest::TurnBody(bot_, chat, "Hello"), 30s);
        if (r.status != 200) ++not_ok;
      });
      for (int k = 0; k < kPostsPerInstance; ++k) {
        threads.emplace_back([&, chat, port] {
          if (PostConversion(port, chat) != 200) ++not_ok;
        });
      }
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(not_ok.load(), 0);
  for (const std::string& chat : chats) {
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM aiChatBotLogsSources WHERE chatId = ? AND deleted < 1", chat), "1")
        << chat;
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(form_submit) FROM aiChatBotConversions WHERE chatId = ?", chat),
              std::to_string(2 * kPostsPerInstance))
        << chat;
  }
}

TEST_F(GaleraTest, ANodeCutOffMakesItsInstanceUnready) {
  itest::ServiceProcess svc(mdb_, up_, OnNode(3));
  ASSERT_TRUE(svc.Start(30s));
  EXPECT_EQ(itest::Get(svc.Port(), "/readyz").first, 200);
  ASSERT_EQ(g_cluster->Run({"isolate", "3", "on"}), 0);
  const bool unready = itest::WaitFor([&] { return itest::Get(svc.Port(), "/readyz").first == 503; }, 15s);
  ASSERT_EQ(g_cluster->Run({"isolate", "3", "off"}), 0);
  EXPECT_TRUE(unready);
  EXPECT_TRUE(itest::WaitFor([&] { return itest::Get(svc.Port(), "/readyz").first == 200; }, 30s));
}

// Last: node 2 stays down afterwards.
TEST_F(GaleraTest, AnInstanceMovesWhenItsNodeDiesUnderLoad) {
  itest::ServiceProcess svc(
      mdb_, up_, NodeEnv("127.0.0.1:" + g_cluster->Port(2) + ",127.0.0.1:" + g_cluster->Port(3)));
  ASSERT_TRUE(svc.Start(30s));
  const std::string chat = itest::NewChatID("failover");
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0}, ok_after_kill{0};
  std::atomic<bool> killed{false};
  std::vector<std::thread> load;
  for (int t = 0; t < 4; ++t) {
    load.emplace_back([&] {
      while (!stop) {
        if (PostConversion(svc.Port(), chat) == 200) {
          ++ok;
          if (killed) ++ok_after_kill;
        } else {
          ++failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(g_cluster->Run({"kill", "2"}), 0);
  killed = true;
  // Galera stalls writes for a few seconds while it notices the loss.
  std::this_thread::sleep_for(10s);
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_GT(ok_after_kill.load(), 0) << "failed: " << failed.load();
  // Nothing answered 200 is missing (the count is read through node 1); a
  // post that failed may still have been committed before its node died.
  const std::string counted = Scalar("SELECT form_submit FROM aiChatBotConversions WHERE chatId = ?", chat);
  EXPECT_GE(std::stoll(counted), ok.load());
  EXPECT_LE(std::stoll(counted), ok.load() + failed.load());
  EXPECT_NE(svc.AllOutput().find("moving every connection to 127.0.0.1:" + g_cluster->Port(3)),
            std::string::npos);
  EXPECT_EQ(itest::Get(svc.Port(), "/readyz").first, 200);
}

}  // namespace

// The built service as a deployment meets it: where it finds its widget
// files (and that it refuses to start without them), and its log file under
// a real logrotate, whose SIGHUP only reopens the file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "integration/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

long GetStatus(unsigned short port, const std::string& path) {
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.timeout = 5s;
  auto res = http::Do(req);
  return res ? res->status : 0;
}

class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override { ITEST_REQUIRE_DB(mdb_); }

  // Replaces the service's static/ link with a copy of the tree's static
  // files lacking `left_out` (relative to static/).
  static void StaticWithout(itest::ServiceProcess& svc, const std::string& left_out) {
    const fs::path dst = fs::path(svc.Dir()) / "static";
    fs::remove(dst);
    fs::copy(itest::SourceRoot() / "static", dst, fs::copy_options::recursive);
    fs::remove_all(dst / left_out);
  }

  itest::MariaDB& mdb_ = itest::SharedMariaDB();
  itest::Upstreams up_;
};

TEST_F(DeploymentTest, StartUpRefusesWithoutTheWidgetFilesAndNamesThem) {
  ASSERT_TRUE(fs::exists(itest::SourceRoot() / "static/vendor/marked.js"))
      << "static/vendor/ is missing: run scripts/vendor-widget";
  struct Case {
    const char* left_out;
    const char* named;
  } cases[] = {
      {"vendor", "Widget files missing in .: static/vendor/marked.js, static/vendor/purify.js"},
      {"widget.js", "Widget files missing in .: static/widget.js ("},
  };
  for (const auto& c : cases) {
    itest::ServiceProcess svc(mdb_, up_);
    StaticWithout(svc, c.left_out);
    EXPECT_FALSE(svc.Start(5s)) << c.left_out;
    EXPECT_EQ(svc.ExitStatus(), 1) << c.left_out;
    EXPECT_NE(svc.Stderr().find(c.named), std::string::npos) << svc.Stderr();
    EXPECT_NE(svc.Logs().find(c.named), std::string::npos) << svc.Logs();
  }
}

TEST_F(DeploymentTest, DataDirServesTheWidgetFromAnotherDirectory) {
  itest::ServiceProcess svc(mdb_, up_, {{"DATA_DIR", itest::SourceRoot().string()}});
  fs::remove(fs::path(svc.Dir()) / "templates");
  fs::remove(fs::path(svc.Dir()) / "static");
  ASSERT_TRUE(svc.Start());
  EXPECT_EQ(GetStatus(svc.Port(), "/static/vendor/purify.js"), 200);
  EXPECT_EQ(GetStatus(svc.Port(), "/testbot"), 200);
  EXPECT_NE(svc.Logs().find("Widget files from " + itest::SourceRoot().string()), std::string::npos);
}

// logrotate moves the day's file away and sends SIGHUP, as its usual set-up
// does; the service writes on into a new file of the same name, and an
// answer that was streaming at the time runs to its end.
TEST_F(DeploymentTest, LogrotateMovesTheFileAndSighupOnlyReopensIt) {
  const char* logrotate = "/usr/sbin/logrotate";
  ASSERT_TRUE(fs::exists(logrotate)) << "logrotate is missing: scripts/install-deps installs it";
  std::vector<std::string> texts;
  for (int i = 1; i <= 6; ++i) texts.push_back("p" + std::to_string(i) + " ");
  up_.EditBrain([texts](itest::Brain& b) {
    b.stream_reply = [texts](const fakes::GeminiRequest&) -> std::optional<fakes::GeminiReply> {
      return fakes::GeminiReply::Texts(texts).Delay(150ms);
    };
  });
  const auto bot = itest::SeedBot(mdb_.Pool(), {});
  itest::ServiceProcess svc(mdb_, up_);
  ASSERT_TRUE(svc.Start());
  const fs::path logs = fs::path(svc.Dir()) / "logs";
  fs::path day;
  for (const auto& e : fs::directory_iterator(logs)) day = e.path();
  ASSERT_FALSE(day.empty());
  ASSERT_NE(itest::ReadFile(day).find("Server starting"), std::string::npos);

  std::atomic<bool> first{false};
  itest::TurnResult turn;
  std::thread t([&] {
    turn = itest::PostTurn(svc.Port(), itest::TurnBody(bot, "rotate-1", "Tell me slowly"), 30s,
                           [&](const itest::SSEEvent& e) {
                             if (e.type == "ai_response") first = true;
                           });
  });
  ASSERT_TRUE(itest::WaitFor([&] { return first.load(); }, 10s));

  const fs::path conf = fs::path(svc.Dir()) / "logrotate.conf";
  std::ofstream(conf) << (logs / "*.log").string() << " {\n  size 1\n  rotate 3\n  missingok\n"
                      << "  nocompress\n  postrotate\n    /bin/kill -HUP " << svc.Pid() << "\n  endscript\n}\n";
  ::chmod(conf.c_str(), 0644);
  const std::string cmd = std::string(logrotate) + " -s '" + svc.Dir() + "/logrotate.state' '" + conf.string() +
                          "' >'" + svc.Dir() + "/logrotate.out' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << itest::ReadFile(svc.Dir() + "/logrotate.out");

  const fs::path moved = day.string() + ".1";
  ASSERT_TRUE(fs::exists(moved));
  EXPECT_TRUE(itest::WaitFor(
      [&] { return itest::ReadFile(day).find("Received SIGHUP: log file reopened") != std::string::npos; }, 5s))
      << itest::ReadFile(day);
  EXPECT_NE(itest::ReadFile(moved).find("Server starting"), std::string::npos);
  EXPECT_EQ(itest::ReadFile(moved).find("SIGHUP"), std::string::npos);

  t.join();
  EXPECT_EQ(turn.status, 200) << turn.error;
  EXPECT_EQ(turn.LastAnswer(), "p1 p2 p3 p4 p5 p6 ") << turn.body;
  EXPECT_TRUE(svc.Alive());
  EXPECT_EQ(GetStatus(svc.Port(), "/healthz"), 200);
}

// The day's file is a link to /dev/full (every write fails with "no space
// left on device", as on a full disk; no mount needed): the lines are lost
// and counted, standard error tells it once, and after the link is replaced
// by a file and SIGHUP reopens it, writing resumes with whole lines.
TEST_F(DeploymentTest, AFullLogDiskIsToldOnStderrCountedAndWritingResumes) {
  itest::ServiceProcess svc(mdb_, up_);
  svc.EnableMetrics();
  const fs::path logs = fs::path(svc.Dir()) / "logs";
  fs::create_directories(logs);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);  // the service runs with TZ=UTC
  char name[32];
  std::strftime(name, sizeof name, "%Y-%m-%d.log", &tm);
  const fs::path day = logs / name;
  fs::create_symlink("/dev/full", day);
  ASSERT_TRUE(svc.Start());

  auto failures = [&] {
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(svc.MetricsPort()) + "/metrics";
    req.timeout = 5s;
    auto res = http::Do(req);
    if (!res) return -1.0;
    const std::string key = "\nvelto_log_write_failures_total ";
    const size_t at = res->body.find(key);
    return at == std::string::npos ? -1.0 : std::atof(res->body.c_str() + at + key.size());
  };
  EXPECT_GE(failures(), 3.0);  // the start-up lines at least
  // A start that the fixture retried on another port (its first one taken
  // meanwhile) left the lines of that attempt before: only the last counts.
  std::string err = svc.Stderr();
  if (const auto taken = err.rfind("Address already in use"); taken != std::string::npos) {
    const auto next = err.find('\n', taken);
    err = next == std::string::npos ? std::string() : err.substr(next + 1);
  }
  EXPECT_NE(err.find("Could not write log file logs/" + std::string(name) +
                     ": no space left on device; lines are lost until writing works again"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Could not write", err.find("Could not write") + 1), std::string::npos) << err;

  fs::remove(day);
  svc.Signal(SIGHUP);
  ASSERT_TRUE(itest::WaitFor(
      [&] { return itest::ReadFile(day).find("Received SIGHUP: log file reopened") != std::string::npos; }, 5s));
  const std::string log = itest::ReadFile(day);
  EXPECT_NE(log.find("lines were lost (no space left on device)"), std::string::npos) << log;
  EXPECT_TRUE(log.starts_with("INFO: ") || log.starts_with("ERROR: ")) << log;
  EXPECT_NE(svc.Stderr().find("Writing the log file resumed;"), std::string::npos) << svc.Stderr();
  const double lost = failures();
  EXPECT_GE(lost, 3.0);
  EXPECT_EQ(GetStatus(svc.Port(), "/healthz"), 200);
  EXPECT_EQ(failures(), lost);  // the file works again: nothing more lost
}

}  // namespace

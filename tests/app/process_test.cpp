// The start-up exit paths of the real velto-chat binary, run in a scratch
// working directory. Needs the test database (DB_* variables), since the pool
// is opened before the templates are parsed and before listening.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/raw_client.hpp"
#include "http/server.hpp"

// POSIX leaves this declaration to the program. The Service constructor reads it to copy the
// inherited variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An empty DB_HOST counts as unset.
bool HaveDatabase() {
  const char* host = std::getenv("DB_HOST");
  return host != nullptr && *host != '\0';
}

// This has to be a macro: GTEST_SKIP and FAIL return from the function they are written in, so
// inside a helper they would end only the helper and the test would carry on. Without a database
// the test fails, unless VELTO_ALLOW_NO_DB is exactly "1", which turns the failure into a skip.
#define REQUIRE_DATABASE()                                                             \
  do {                                                                                 \
    if (!HaveDatabase()) {                                                             \
      const char* allow = std::getenv("VELTO_ALLOW_NO_DB");                            \
      if (allow != nullptr && std::string(allow) == "1") GTEST_SKIP() << "no database"; \
      FAIL() << "DB_HOST etc. are not set (run through scripts/test)";                 \
    }                                                                                  \
  } while (0)

// Resolved from the running test executable, so the result does not depend on the working
// directory. Both binaries must be in the same directory.
fs::path Binary() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "velto-chat";
}

// Listening on port 0 makes the kernel pick an unused port, which is then read back.
unsigned short FreePort() {
  http::Server probe([](http::ResponseWriter&, const http::Request&) {});
  EXPECT_TRUE(probe.Listen("", 0));
  return probe.Port();  // closed again when probe goes
}

// The binary running in its own scratch directory; killed when destroyed.
class Service {
 public:
  // Entries in `env` replace inherited variables of the same name. Strings and pointers are all
  // prepared before fork, so the child has little to do but change directory, redirect its output
  // and exec.
  Service(const fs::path& dir, std::map<std::string, std::string> env) : dir_(dir) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      // The name is the part before '=', so an inherited "PORT=8080" is dropped when `env` has
      // PORT. Keeping both would leave two values for one name.
      if (!env.contains(kv.substr(0, kv.find('=')))) vars.push_back(kv);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers refer into `vars`, so take them only once it is complete; a later push_back
    // could reallocate it and leave them dangling.
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string bin = Binary().string();
    const std::string out = (dir / "output.txt").string();
    pid_ = fork();
    if (pid_ == 0) {
      // The child leaves through _exit so that it runs none of the test process's exit handlers
      // and flushes none of its copied stdio buffers. WaitExit reports a failure here or in execve
      // as 127.
      if (chdir(dir.c_str()) != 0) _exit(127);
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Both streams share one open file and its offset, so neither overwrites the other in
      // output.txt.
      dup2(fd, 1);
      dup2(fd, 2);
      char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
      execve(bin.c_str(), argv, envp.data());
      _exit(127);
    }
  }
  ~Service() {
    // A reaped pid may already belong to another process, hence the exited_ check. The pid_ > 0
    // check matters after a failed fork, since kill(-1, ...) signals every process it may reach.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 when still running after `limit`.
  int WaitExit(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG makes waitpid return 0 while the child runs, so the loop polls until the deadline.
      // A match also reaps the child, which exited_ records for the destructor.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by signal is reported the way shells do it: SIGKILL, signal 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string Output() const {
    // The file is read afresh on each call, so this also works while the process is still running.
    std::ifstream in(dir_ / "output.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class ProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(Binary())) << Binary() << " is not built";
    char tmpl[] = "/tmp/process_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The two page templates, and empty stand-ins for the widget's scripts
  // and styles that start-up insists on.
  void WriteTemplates() {
    fs::create_directories(dir_ / "templates");
    std::ofstream(dir_ / "templates" / "iframe.html") << "<!DOCTYPE html><p>{{.BotID}}</p>\n";
    std::ofstream(dir_ / "templates" / "testbot.html") << "<!DOCTYPE html><p>test {{.BotID}}</p>\n";
    fs::create_directories(dir_ / "static" / "vendor");
    for (const char* f : {"widget.js", "widget.css", "embed.js", "vendor/marked.js", "vendor/purify.js"}) {
      std::ofstream(dir_ / "static" / f);
    }
  }
  fs::path dir_;
};

TEST_F(ProcessTest, NoTemplatesStopsBeforeListening) {
  REQUIRE_DATABASE();
  Service svc(dir_, {{"PORT", std::to_string(FreePort())}, {"APP_ENV", ""}});
  const int code = svc.WaitExit();
  EXPECT_NE(code, 0) << svc.Output();
  // A timeout gives -1, which would pass the non-zero check above, so it is ruled out separately.
  EXPECT_NE(code, -1);
  EXPECT_NE(svc.Output().find("Starting application in development mode"), std::string::npos)
      << svc.Output();
  EXPECT_EQ(svc.Output().find("Server starting on"), std::string::npos) << svc.Output();
}

TEST_F(ProcessTest, PortInUseEndsWithServerError) {
  REQUIRE_DATABASE();
  WriteTemplates();
  http::Server holder([](http::ResponseWriter&, const http::Request&) {});
  ASSERT_TRUE(holder.Listen("", 0));
  const std::string port = std::to_string(holder.Port());
  Service svc(dir_, {{"PORT", port}});
  EXPECT_EQ(svc.WaitExit(), 1) << svc.Output();
  // The port was never ours: no line may claim the start.
  EXPECT_EQ(svc.Output().find("Server starting on"), std::string::npos) << svc.Output();
  EXPECT_NE(svc.Output().find("Server error: listen tcp :" + port +
                              ": bind: Address already in use"),
            std::string::npos)
      << svc.Output();
}

TEST_F(ProcessTest, ServesTheRouteTable) {
  REQUIRE_DATABASE();
  WriteTemplates();
  fs::create_directories(dir_ / "static");
  std::ofstream(dir_ / "static" / "w.css") << "p{}";
  const unsigned short port = FreePort();
  Service svc(dir_, {{"PORT", std::to_string(port)}});

  // Wait until it listens (or has died).
  bool up = false;
  // Up to 500 tries with 20 ms pauses allow at least 10 seconds for start-up.
  for (int i = 0; i < 500 && !up; ++i) {
    httptest::RawConn probe(port);
    up = probe.Connected();
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up) << svc.Output();

  // All four requests use this one connection, which HTTP/1.1 keeps open by default. Each response
  // is read before the next request goes out, so the order of the pairs matters.
  httptest::RawConn c(port);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto root = c.ReadResponse();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 301);
  EXPECT_EQ(root->Header("Location"), "https://velto.chat/");

  ASSERT_TRUE(c.Send("GET /static/w.css HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto css = c.ReadResponse();
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css->body, "p{}");

  // The botId value 5 has to reach {{.BotID}} in the testbot.html written by WriteTemplates, which
  // yields "test 5".
  ASSERT_TRUE(c.Send("GET /testbot?botId=5 HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto page = c.ReadResponse();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("test 5"), std::string::npos) << page->body;

  ASSERT_TRUE(c.Send("GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto missing = c.ReadResponse();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
}

}  // namespace

// integration/service_fixture.hpp: the whole service as production runs it,
// for the fault, secret-leak and bad-input tests.
//
// ServiceProcess starts the built velto-chat binary in a temporary working
// directory (templates/ and static/ linked in, logs/ written there), with an
// environment of its own that points at:
//   - a MariaDB server of the test process (MariaDB below: a throwaway
//     server started through scripts/mariadb in a temporary directory, so a
//     test may stop and restart it without touching the server other test
//     binaries share);
//   - the stand-ins of Upstreams: Gemini, Qdrant, the embeddings endpoint,
//     the availability proxy and a real SMTP server (aiosmtpd).
// Every key and password is a distinctive value (Secrets) so any test can
// search the service's output for it afterwards (ExpectNoSecretsIn).
// Children get none of the test's descriptors, and a test process that dies
// takes its service (PR_SET_PDEATHSIG) and its database server (a watchdog
// shell) with it. velto-chat is looked for beside the test binary
// (VELTO_CHAT_BINARY overrides); VELTO_KEEP_SERVICE_DIR=1 keeps the
// service's directory (logs, stdout, stderr) for inspection.
//
// InProcessService runs the same route table on an http::Server inside the
// test process, for the few faults whose time limits are only injectable
// there (the 30-second Qdrant and embeddings limits).
//
// Not thread-safe, except where a member says so; one test drives it.
//
//   itest::MariaDB& mdb = itest::SharedMariaDB();     // ASSERT_TRUE(mdb.Ok())
//   itest::Upstreams up;
//   itest::ServiceProcess svc(mdb, up);              // ASSERT_TRUE(svc.Start())
//   const auto bot = itest::SeedBot(mdb.Pool(), {.texts = true});
//   auto turn = itest::PostTurn(svc.Port(), itest::TurnBody(bot, "chat-1", "Hi"));
//   EXPECT_EQ(turn.LastAnswer(), "OK");
//   EXPECT_EQ(itest::ChatLog(mdb.Pool(), "chat-1").size(), 2u);
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "fakes/booking_fake.hpp"
#include "fakes/embeddings_fake.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/gemini_fake.hpp"
#include "fakes/qdrant_fake.hpp"
#include "fakes/smtp_server.hpp"
#include "http/client.hpp"

extern char** environ;

namespace itest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline fs::path SourceRoot() {
#ifdef VELTO_SOURCE_DIR
  // A compiler cache with a base directory makes __FILE__ relative to the
  // build directory; the links made from this must not depend on the cwd.
  return fs::path(VELTO_SOURCE_DIR);
#else
  // This header lives in <root>/tests/integration/.
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
#endif
}

// The service binary: VELTO_CHAT_BINARY, else velto-chat beside this test binary.
inline std::string ServiceBinary() {
  if (const char* v = std::getenv("VELTO_CHAT_BINARY"); v && *v) return v;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "velto-chat").string();
}

inline std::string MakeTempDir(const std::string& tag) {
  std::string tmpl = (fs::temp_directory_path() / ("velto-" + tag + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return "";
  return tmpl;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A port nobody listens on right now. Asked for on every address, as the
// service binds it: a port free on 127.0.0.1 alone may still be held on
// another loopback address (connections of a parallel test in TIME-WAIT).
inline unsigned short FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool CanConnect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Polls cond every 20 ms until it holds or `limit` passes.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Runs argv to its end with the current environment plus `extra`; returns the
// exit status (-1 when it could not start) and fills `output` (stdout+stderr).
inline int RunCommand(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& extra = {},
                      std::string* output = nullptr) {
  const std::string out_path = MakeTempDir("cmd") + "/out";
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::string k = kv.substr(0, kv.find('='));
    if (!extra.count(k)) env_store.push_back(kv);
  }
  for (const auto& [k, v] : extra) env_store.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = argv;
  for (auto& s : argv_store) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The child (a database server that outlives the call) must not keep the
  // stand-ins' sockets open: a stopped stand-in would go on accepting.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  int status = -1;
  if (rc == 0) {
    ::waitpid(pid, &status, 0);
    status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  if (output) *output = ReadFile(out_path);
  std::error_code ec;
  fs::remove_all(fs::path(out_path).parent_path(), ec);
  return rc == 0 ? status : -1;
}

// ---------------------------------------------------------------------------
// Secrets: one distinctive value per key and password, so that a search of
// the service's output cannot miss one by accident.

struct Secrets {
  std::string db_password = "DbPw-Zq81-LEAKPROBE-db";
  std::string gemini_key = "GemKey-Xr52-LEAKPROBE-gemini";
  std::string azure_key = "AzKey-Wt93-LEAKPROBE-azure";
  std::string qdrant_key = "QdKey-Vu14-LEAKPROBE-qdrant";
  std::string smtp_password = "SmtpPw-Ts75-LEAKPROBE-smtp";
  std::string proxy_key = "NbKey-Sp36-LEAKPROBE-proxy";
  std::string smtp_user = "mailer-faults";

  std::vector<std::pair<std::string, std::string>> All() const {
    return {{"DB_PASSWORD", db_password},     {"GOOGLE_API_KEY", gemini_key},
            {"AZURE_API_KEY", azure_key},     {"QDRANT_API_KEY", qdrant_key},
            {"SMTP_PASSWORD", smtp_password}, {"NIGHTSBRIDGE_PROXY_KEY", proxy_key}};
  }
};

inline const Secrets& TestSecrets() {
  static const Secrets s;
  return s;
}

inline std::string Base64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += k[(n >> 6) & 63];
    out += k[n & 63];
  }
  if (i < in.size()) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += i + 1 < in.size() ? k[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Fails the test for every secret found in `text` (as written, URL-encoded,
// the distinctive middle part alone, or base64 of the SMTP PLAIN login).
inline void ExpectNoSecretsIn(const std::string& text, const std::string& where,
                              const Secrets& s = TestSecrets()) {
  for (const auto& [name, value] : s.All()) {
    std::vector<std::string> forms = {value, value.substr(0, value.find("-LEAKPROBE"))};
    if (name == "SMTP_PASSWORD") {
      forms.push_back(Base64(std::string("\0", 1) + s.smtp_user + std::string("\0", 1) + value));
      forms.push_back(Base64(value));
    }
    for (const std::string& f : forms) {
      const size_t at = text.find(f);
      EXPECT_EQ(at, std::string::npos)
          << name << " appears in " << where << " as \"" << f << "\": ..."
          << text.substr(at > 80 ? at - 80 : 0, 200) << "...";
    }
  }
}

// ---------------------------------------------------------------------------
// MariaDB: a throwaway server of this test process, through scripts/mariadb.

struct DBEnv {
  std::string host, port, user, password, name;
};

class MariaDB {
 public:
  MariaDB(std::string user, std::string password) {
    dir_ = MakeTempDir("faults-db");
    std::ofstream(fs::path(dir_) / "password") << password;
    std::string out;
    const int rc = RunCommand({(SourceRoot() / "scripts/mariadb").string(), "start", dir_},
                              {{"VELTO_DB_USER", user}, {"VELTO_DB_NAME", "velto"}}, &out);
    if (rc != 0) {
      error_ = "scripts/mariadb start failed (" + std::to_string(rc) + "): " + out;
      return;
    }
    StartWatchdog();
    env_ = {"127.0.0.1", Trim(ReadFile(fs::path(dir_) / "port")), user, password, "velto"};
    db::Settings st{.user = env_.user, .password = env_.password, .host = env_.host, .port = env_.port,
                    .name = env_.name};
    auto pool = db::Pool::Open(st);
    if (!pool) {
      error_ = "cannot open the test pool: " + pool.error().message;
      return;
    }
    pool_ = std::move(*pool);
  }
  ~MariaDB() {
    RunCommand({(SourceRoot() / "scripts/mariadb").string(), "stop", dir_});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  MariaDB(const MariaDB&) = delete;
  MariaDB& operator=(const MariaDB&) = delete;

  bool Ok() const { return pool_ != nullptr; }
  const std::string& Error() const { return error_; }
  const DBEnv& Env() const { return env_; }
  // The server's directory (its Unix socket is mysqld.sock there).
  const std::string& Dir() const { return dir_; }
  db::Pool& Pool() { return *pool_; }

  // Shuts the server down (data kept) / brings it back on the same port.
  testing::AssertionResult Stop() { return Script("stop"); }
  testing::AssertionResult Start() { return Script("restart"); }
  bool Answers() { return RunCommand({(SourceRoot() / "scripts/mariadb").string(), "status", dir_}) == 0; }

 private:
  // A test process that crashes or is killed runs no destructor: a detached
  // shell stops the server and removes its directory once this process is gone.
  void StartWatchdog() {
    const std::string script = "while kill -0 " + std::to_string(::getpid()) +
                               " 2>/dev/null; do sleep 1; done; \"$0\" stop \"$1\" >/dev/null 2>&1; rm -rf \"$1\"";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, (SourceRoot() / "scripts/mariadb").string(), dir_};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    posix_spawn(&pid, "/bin/sh", &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  testing::AssertionResult Script(const char* cmd) {
    std::string out;
    const int rc = RunCommand({(SourceRoot() / "scripts/mariadb").string(), cmd, dir_}, {}, &out);
    if (rc == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "scripts/mariadb " << cmd << ": " << out;
  }

  std::string dir_, error_;
  DBEnv env_;
  std::unique_ptr<db::Pool> pool_;
};

// The process-wide server, with the distinctive account of TestSecrets().
inline MariaDB& SharedMariaDB() {
  static MariaDB* mdb = new MariaDB("faults", TestSecrets().db_password);
  static const bool registered = [] {
    std::atexit([] { delete mdb; });
    return true;
  }();
  (void)registered;
  return *mdb;
}

// A failure when the server could not be started; a skip instead with
// VELTO_ALLOW_NO_DB=1 (local iteration without MariaDB installed).
#define ITEST_REQUIRE_DB(mdb)                                                        \
  do {                                                                               \
    if (!(mdb).Ok()) {                                                               \
      const char* velto_allow = std::getenv("VELTO_ALLOW_NO_DB");                    \
      if (velto_allow && std::string(velto_allow) == "1") GTEST_SKIP() << (mdb).Error(); \
      FAIL() << "a MariaDB server is needed: " << (mdb).Error();                      \
    }                                                                                \
  } while (0)

// ---------------------------------------------------------------------------
// Seeding and reading rows.

struct BotSpec {
  std::string name = "Faults Lodge";
  std::string email;      // contact address: enables the contact-intent check
  std::string formEmail;
  std::string bbid;       // LinkedNightsbridgeBBID: offers check_availability
  bool products = false, websites = false, texts = false, files = false;
};

// Inserts an account in good standing, the bot and one live knowledge-base row
// per flag set; returns the bot id.
inline std::int64_t SeedBot(db::Pool& pool, const BotSpec& spec) {
  auto acc = pool.Exec("INSERT INTO accounts (name, goodStanding) VALUES ('faults', 1)");
  EXPECT_TRUE(acc) << acc.error().message;
  if (!acc) return 0;
  auto bot = pool.Exec(
      "INSERT INTO aiChatBots (accountsId, botKey, name, agentName, greetingsMessage, systemMessage, "
      "language, status, allowedWebsites, email, contactNumber, whatsappNumber, linkedNightsbridgeBBID, "
      "companyInformation, formEmail, hideContactInformation, deleted) "
      "VALUES (?, 'k', ?, 'Sam', 'Hello!', 'Be helpful.', 'en', 'active', '[\"http://localhost\"]', ?, "
      "'', '', ?, 'A small lodge.', ?, 0, 0)",
      {db::Param::Int(static_cast<std::int64_t>(acc->insert_id)), db::Param::Text(spec.name),
       db::Param::Text(spec.email), db::Param::Text(spec.bbid), db::Param::Text(spec.formEmail)});
  EXPECT_TRUE(bot) << bot.error().message;
  if (!bot) return 0;
  const auto id = static_cast<std::int64_t>(bot->insert_id);
  auto add = [&](const char* sql) {
    auto done = pool.Exec(sql, {db::Param::Int(id)});
    EXPECT_TRUE(done) << sql << ": " << done.error().message;
  };
  if (spec.products) add("INSERT INTO aiChatBotProductFeedProducts (botId, title) VALUES (?, 'Garden Suite')");
  if (spec.websites) add("INSERT INTO aiChatBotWebsites (botId, url) VALUES (?, 'https://lodge.example/')");
  if (spec.texts) add("INSERT INTO aiChatBotTexts (botId, title) VALUES (?, 'Check-in')");
  if (spec.files) {
    add("INSERT INTO aiChatBotFiles (aiChatBotFilesId, botId, fileName, addedToQdrant, allowLinking) "
        "VALUES (NULL, ?, 'house-rules.pdf', 2, 1)");
  }
  return id;
}

struct LogRow {
  std::string role, message;
  std::int64_t totalTokens = 0, promptTokens = 0, completionTokens = 0, lowq = 0;
};

// The stored turns of a chat, oldest first.
inline std::vector<LogRow> ChatLog(db::Pool& pool, const std::string& chatID) {
  std::vector<LogRow> out;
  auto rows = pool.Query(
      "SELECT role, message, totalTokens, promptTokens, completionTokens, lowq FROM aiChatBotLogs "
      "WHERE chatId = ? ORDER BY aiChatBotLogsId",
      {db::Param::Text(chatID)});
  EXPECT_TRUE(rows) << rows.error().message;
  if (!rows) return out;
  db::Row r;
  while (true) {
    auto more = rows->Next(r);
    if (!more || !*more) break;
    out.push_back({r.OptionalText(0).value_or(""), r.OptionalText(1).value_or(""), *r.Int(2), *r.Int(3),
                   *r.Int(4), *r.Int(5)});
  }
  return out;
}

inline std::vector<std::string> Roles(const std::vector<LogRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.role);
  return out;
}

// form_submit of the chat's conversion row, -1 when there is none.
inline std::int64_t FormSubmits(db::Pool& pool, const std::string& chatID) {
  auto v = pool.QueryOptionalText("SELECT form_submit FROM aiChatBotConversions WHERE chatId = ?",
                                  {db::Param::Text(chatID)});
  if (!v || !*v) return -1;
  return std::stoll(**v);
}

// ---------------------------------------------------------------------------
// The stand-ins.

// How the Gemini stand-in answers: unary requests are told apart by their
// prompt (contact intent, tool selection, contact completeness, contact
// extraction, date extraction), streams get `answer`. `stream_reply`, when
// set, replaces the stream answer (and may count requests to script storms).
struct Brain {
  std::string intent = "false";
  std::string selection = "[]";
  std::string completeness = "true";
  std::string extraction = R"({"name": "Ann Visitor", "contact": "ann@visitor.example", "message": "Please call me back."})";
  std::string dates = R"({"start":"2026-03-01","end":"2026-03-04","people":2})";
  std::vector<std::string> answer = {"Happy ", "to help."};
  std::function<std::optional<fakes::GeminiReply>(const fakes::GeminiRequest&)> stream_reply;
  std::function<std::optional<fakes::GeminiReply>(const fakes::GeminiRequest&)> unary_reply;
};

inline std::string JoinedTexts(const fakes::GeminiRequest& r) {
  std::string all;
  for (const auto& t : r.Texts()) all += t + "\n";
  return all;
}

class Upstreams {
 public:
  explicit Upstreams(const Secrets& s = TestSecrets(), bool with_smtp = true)
      : secrets_(s), gemini_(s.gemini_key), azure_(s.azure_key), booking_(s.proxy_key) {
    qdrant_.SetAPIKey(s.qdrant_key);
    gemini_.SetReplyFunction([this](const fakes::GeminiRequest& r) { return Answer(r); });
    if (with_smtp) {
      fakes::SMTPServerOptions o;
      o.user = s.smtp_user;
      o.password = s.smtp_password;
      smtp_ = std::make_unique<fakes::SMTPTestServer>(o);
    }
  }

  fakes::GeminiFake& Gemini() { return gemini_; }
  fakes::QdrantFake& Qdrant() { return qdrant_; }
  fakes::EmbeddingsFake& Embeddings() { return azure_; }
  fakes::BookingProxyFake& Booking() { return booking_; }
  fakes::SMTPTestServer* SMTP() { return smtp_.get(); }
  const Secrets& Keys() const { return secrets_; }

  // Thread-safe: the stand-ins read it on their own threads.
  void SetBrain(Brain b) {
    std::lock_guard<std::mutex> l(mu_);
    brain_ = std::move(b);
  }
  template <class F>
  void EditBrain(F f) {
    std::lock_guard<std::mutex> l(mu_);
    f(brain_);
  }

  // The knowledge base of a bot: the demo points in its four collections.
  void AddDemoKnowledge(std::int64_t botID) { qdrant_.LoadCollections(fakes::DemoCollections("kb_", botID)); }

  // The streamed requests only (answers), in order.
  std::vector<fakes::GeminiRequest> StreamRequests() const {
    std::vector<fakes::GeminiRequest> out;
    for (auto& r : gemini_.Requests()) {
      if (r.method == "streamGenerateContent") out.push_back(r);
    }
    return out;
  }

  // The environment the service needs for these stand-ins.
  std::map<std::string, std::string> ServiceEnv() const {
    std::map<std::string, std::string> env = {
        {"GOOGLE_API_KEY", secrets_.gemini_key},
        {"GOOGLE_GEMINI_BASE_URL", gemini_.BaseURL()},
        {"EMBEDDINGS_MODEL", "text-embedding-3-small"},
        {"EMBEDDINGS_DIMENSIONS", "8"},
        {"AZURE_API_KEY", secrets_.azure_key},
        {"AZURE_ENDPOINT", azure_.EndpointURL()},
        {"QDRANT_URL", qdrant_.BaseURL()},
        {"QDRANT_API_KEY", secrets_.qdrant_key},
        {"QDRANT_COLLECTION_PREFIX", "kb_"},
        {"QDRANT_MIN_SCORE", "0.1"},
        {"NIGHTSBRIDGE_PROXY_KEY", secrets_.proxy_key},
        {"NIGHTSBRIDGE_PROXY_URL", booking_.BaseURL()},
        {"SMTP_USERNAME", secrets_.smtp_user},
        {"SMTP_PASSWORD", secrets_.smtp_password},
        {"SMTP_FROM", "bot@lodge.example"},
    };
    if (smtp_ && smtp_->Ok()) {
      env["SMTP_HOST"] = "localhost";
      env["SMTP_PORT"] = std::to_string(smtp_->Port());
      env["SSL_CERT_FILE"] = fakes::SMTPTestServer::CertFile();
    } else {
      // Nobody listens there: a mail server that is down.
      env["SMTP_HOST"] = "localhost";
      env["SMTP_PORT"] = std::to_string(FreePort());
    }
    return env;
  }

 private:
  std::optional<fakes::GeminiReply> Answer(const fakes::GeminiRequest& r) {
    Brain b;
    {
      std::lock_guard<std::mutex> l(mu_);
      b = brain_;
    }
    if (r.method == "streamGenerateContent") {
      if (b.stream_reply) {
        if (auto got = b.stream_reply(r)) return got;
      }
      return fakes::GeminiReply::Texts(b.answer);
    }
    if (b.unary_reply) {
      if (auto got = b.unary_reply(r)) return got;
    }
    const std::string text = JoinedTexts(r);
    auto one = [](const std::string& t) { return fakes::GeminiReply::Texts({t}); };
    if (text.find("determines if a user wants to send a contact form") != std::string::npos) return one(b.intent);
    if (text.find("helps decide which special tools") != std::string::npos) return one(b.selection);
    if (text.find("Phone numbers are not accepted.") != std::string::npos) return one(b.extraction);
    if (text.find("CURRENT DATE AND TIME:") != std::string::npos) return one(b.dates);
    if (text.find("provided all required information") != std::string::npos) return one(b.completeness);
    std::string joined;
    for (const auto& a : b.answer) joined += a;
    return one(joined);
  }

  Secrets secrets_;
  std::mutex mu_;
  Brain brain_;  // guarded by mu_
  fakes::GeminiFake gemini_;
  fakes::QdrantFake qdrant_;
  fakes::EmbeddingsFake azure_;
  fakes::BookingProxyFake booking_;
  std::unique_ptr<fakes::SMTPTestServer> smtp_;
};

// ---------------------------------------------------------------------------
// The service as a child process.

class ServiceProcess {
 public:
  ServiceProcess(MariaDB& mdb, Upstreams& up, std::map<std::string, std::string> extra_env = {})
      : mdb_(mdb), up_(up), extra_(std::move(extra_env)) {
    dir_ = MakeTempDir("faults-svc");
    std::error_code ec;
    fs::create_directory_symlink(SourceRoot() / "templates", fs::path(dir_) / "templates", ec);
    fs::create_directory_symlink(SourceRoot() / "static", fs::path(dir_) / "static", ec);
  }
  ~ServiceProcess() {
    Stop();
    const std::string err = Stderr();
    for (const char* bad : {"Sanitizer", "runtime error:", "terminate called"}) {
      EXPECT_EQ(err.find(bad), std::string::npos) << "velto-chat reported on standard error:\n" << err;
    }
    if (!std::getenv("VELTO_KEEP_SERVICE_DIR")) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::map<std::string, std::string> Environment() const {
    std::map<std::string, std::string> env = up_.ServiceEnv();
    const DBEnv& d = mdb_.Env();
    env["DB_HOST"] = d.host;
    env["DB_PORT"] = d.port;
    env["DB_USER"] = d.user;
    env["DB_PASSWORD"] = d.password;
    env["DB_NAME"] = d.name;
    env["PATH"] = "/usr/bin:/bin";
    env["TZ"] = "UTC";
    // Every test's turns come from one loopback address, faster than anyone
    // types: no turn budget unless the test sets one.
    env["RATE_LIMIT_TURNS_PER_MINUTE_PER_IP"] = "0";
    env["METRICS_ADDR"] = "";  // off unless a test asks (EnableMetrics)
    // A sanitizer build of the service reports the way the test command asks.
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(k)) env[k] = v;
    }
    for (const auto& [k, v] : extra_) env[k] = v;
    return env;
  }

  // Starts the binary and waits until it accepts connections. A free port
  // can be taken by a parallel test before the service binds it; then the
  // service is started again on another one.
  testing::AssertionResult Start(std::chrono::milliseconds limit = 15s) {
    for (int attempt = 1;; ++attempt) {
      auto started = StartOnce(limit);
      if (started && metrics_port_ != 0 && !WaitFor([&] { return CanConnect(metrics_port_); }, 2s)) {
        Stop();  // a parallel test took the metrics port
        if (attempt < 3) continue;
        return testing::AssertionFailure() << "no metrics listener on " << metrics_port_;
      }
      if (started || attempt == 3 || pid_ > 0 ||
          AllOutput().find("Address already in use") == std::string::npos) {
        return started;
      }
    }
  }

  testing::AssertionResult StartOnce(std::chrono::milliseconds limit) {
    const std::string bin = ServiceBinary();
    if (!fs::exists(bin)) {
      return testing::AssertionFailure() << bin << " is missing: build the velto-chat target first";
    }
    port_ = FreePort();
    extra_["PORT"] = std::to_string(port_);
    if (metrics_port_ != 0) {
      metrics_port_ = FreePort();
      extra_["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metrics_port_);
    }
    std::vector<std::string> env_store;
    for (const auto& [k, v] : Environment()) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin_copy = bin;
    char* argv[] = {bin_copy.data(), nullptr};

    const std::string out = StdoutPath(), err = StderrPath();
    // fork + exec rather than posix_spawn: the child asks to be killed when
    // the test process dies, so a crashed test leaves no service behind.
    // Between fork and exec only async-signal-safe calls.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (in < 0 || o < 0 || e < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::close_range(3, ~0U, 0);
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(127);
    }
    const int rc = pid_ < 0 ? errno : 0;
    if (rc != 0) return testing::AssertionFailure() << "fork for " << bin << ": " << rc;

    const bool up = WaitFor([&] { return !Alive() || CanConnect(port_); }, limit);
    if (!Alive()) {
      return testing::AssertionFailure() << "velto-chat exited with " << exit_status_ << "\nstdout:\n"
                                         << Stdout() << "\nstderr:\n" << Stderr();
    }
    if (!up) return testing::AssertionFailure() << "velto-chat did not listen on " << port_;
    return testing::AssertionSuccess();
  }

  bool Alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }

  void Stop() {
    if (!Alive()) return;
    ::kill(pid_, SIGTERM);
    if (!WaitFor([&] { return !Alive(); }, 3s)) {
      ::kill(pid_, SIGKILL);
      WaitFor([&] { return !Alive(); }, 3s);
    }
  }

  // Before Start: the service gets a metrics listener (MetricsPort()).
  void EnableMetrics() { metrics_port_ = 1; }
  unsigned short MetricsPort() const { return metrics_port_; }
  // Sends a signal to the running service.
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status once Alive() has seen the process end (128 + signal when
  // a signal ended it), else -1.
  int ExitStatus() const { return exit_status_; }

  unsigned short Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& Dir() const { return dir_; }
  std::string StdoutPath() const { return dir_ + "/stdout.txt"; }
  std::string StderrPath() const { return dir_ + "/stderr.txt"; }
  std::string Stdout() const { return ReadFile(StdoutPath()); }
  std::string Stderr() const { return ReadFile(StderrPath()); }
  // Every file under logs/, concatenated.
  std::string Logs() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(dir_) / "logs", ec)) {
      if (e.is_regular_file()) all += ReadFile(e.path());
    }
    return all;
  }
  std::string AllOutput() const { return Logs() + Stdout() + Stderr(); }

  // No secret in the log files, standard output or standard error.
  void ExpectNoSecrets() const {
    ExpectNoSecretsIn(Logs(), "the log files");
    ExpectNoSecretsIn(Stdout(), "standard output");
    ExpectNoSecretsIn(Stderr(), "standard error");
  }

 private:
  MariaDB& mdb_;
  Upstreams& up_;
  std::map<std::string, std::string> extra_;
  std::string dir_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  unsigned short port_ = 0;
  unsigned short metrics_port_ = 0;  // 0: no metrics listener
};

// ---------------------------------------------------------------------------
// The widget's side: posting a turn and reading the event stream.

struct SSEEvent {
  std::string data;       // the text after "data: "
  nlohmann::json payload; // parsed JSON, or null for plain lines
  std::string type, tool, message;
  bool IsJSON() const { return payload.is_object(); }
};

// Splits a stream body into its events ("data: ...\n\n").
inline std::vector<SSEEvent> ParseSSE(const std::string& body) {
  std::vector<SSEEvent> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string block = body.substr(pos, end - pos);
    pos = end + 2;
    if (block.rfind("data: ", 0) != 0) continue;
    SSEEvent e;
    e.data = block.substr(6);
    e.payload = nlohmann::json::parse(e.data, nullptr, false);
    if (e.payload.is_discarded() || !e.payload.is_object()) {
      e.payload = nullptr;
    } else {
      e.type = e.payload.value("type", "");
      e.tool = e.payload.value("tool", "");
      e.message = e.payload.value("message", "");
    }
    out.push_back(std::move(e));
  }
  return out;
}

inline constexpr const char* kTechnicalDifficulties =
    "I'm experiencing some technical difficulties. Please try again in a moment.";

struct TurnResult {
  long status = 0;
  std::string content_type;
  std::string retry_after;  // the Retry-After header, "" without one
  std::string body;
  std::string error;  // transport error of the test client
  std::vector<SSEEvent> events;
  std::chrono::milliseconds took{0};

  // The message of the last "ai_response" event, "" when there is none.
  std::string LastAnswer() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->type == "ai_response") return it->message;
    }
    return "";
  }
  bool HasPlain(const std::string& text) const {
    for (const auto& e : events) {
      if (!e.IsJSON() && e.data == text) return true;
    }
    return false;
  }
  bool HasEvent(const std::string& type, const std::string& tool) const {
    for (const auto& e : events) {
      if (e.type == type && e.tool == tool) return true;
    }
    return false;
  }
  std::string Describe() const {
    std::string s = "status " + std::to_string(status) + (error.empty() ? "" : " error " + error) + ", body:\n";
    return s + body.substr(0, 3000);
  }
};

inline nlohmann::json TurnBody(std::int64_t botID, const std::string& chatID, const std::string& text,
                               const std::vector<std::pair<std::string, std::string>>& before = {}) {
  nlohmann::json msgs = nlohmann::json::array();
  for (const auto& [role, content] : before) msgs.push_back({{"role", role}, {"content", content}});
  msgs.push_back({{"role", "user"}, {"content", text}});
  return {{"botId", std::to_string(botID)},
          {"chatId", chatID},
          {"messages", msgs},
          {"sourceInfo", {{"source", "google"}, {"medium", "cpc"}, {"campaign", "faults"}}}};
}

// Posts one turn and reads the whole answer. on_event, when set, sees each
// event as it arrives (on this thread).
inline TurnResult PostTurn(unsigned short port, const nlohmann::json& body,
                           std::chrono::milliseconds limit = 20s,
                           std::function<void(const SSEEvent&)> on_event = nullptr) {
  TurnResult out;
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/ai-chat/message";
  req.headers = {{"Content-Type", "application/json"}, {"Origin", "http://localhost"}};
  req.body = body.dump();
  req.timeout = limit;
  size_t seen = 0;
  req.on_data = [&](std::string_view d) {
    out.body.append(d);
    if (on_event) {
      auto evs = ParseSSE(out.body);
      for (; seen < evs.size(); ++seen) on_event(evs[seen]);
    }
    return true;
  };
  const auto t0 = Clock::now();
  auto res = http::Do(req);
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  if (!res) {
    out.error = res.error().message;
  } else {
    out.status = res->status;
    out.content_type = res->Header("content-type");
    out.retry_after = res->Header("retry-after");
  }
  out.events = ParseSSE(out.body);
  return out;
}

// A plain GET; returns status and body ("" status 0 on transport failure).
inline std::pair<long, std::string> Get(unsigned short port, const std::string& target,
                                        std::chrono::milliseconds limit = 5s) {
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + target;
  req.timeout = limit;
  auto res = http::Do(req);
  if (!res) return {0, res.error().message};
  return {res->status, res->body};
}

// A fresh chat id per call, so tests never share rows.
inline std::string NewChatID(const std::string& tag) {
  static std::atomic<int> n{0};
  return "chat-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

}  // namespace itest

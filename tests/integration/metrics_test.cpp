// The metrics of the built service, scraped from its metrics listener: every
// family is there, each moves when its event happens, the exposition passes
// promtool, and a real Prometheus server scrapes it and answers a query.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "http/raw_client.hpp"
#include "integration/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::GeminiChunk;
using fakes::GeminiReply;
using itest::PostTurn;
using itest::TurnBody;
using Labels = std::vector<std::pair<std::string, std::string>>;

// One scrape: every sample by its series text, e.g.
// velto_tool_runs_total{outcome="ok",tool="qdrant_text"}.
struct Scrape {
  std::string text;
  std::map<std::string, double> samples;

  double Get(const std::string& name, Labels labels = {}) const {
    std::sort(labels.begin(), labels.end());
    std::string key = name;
    if (!labels.empty()) {
      key += "{";
      for (std::size_t i = 0; i < labels.size(); ++i) {
        key += (i ? "," : "") + labels[i].first + "=\"" + labels[i].second + "\"";
      }
      key += "}";
    }
    auto it = samples.find(key);
    return it == samples.end() ? -1 : it->second;
  }
  bool HasFamily(const std::string& name) const { return text.find("# TYPE " + name + " ") != std::string::npos; }
};

Scrape ScrapeMetrics(unsigned short port) {
  Scrape s;
  auto [status, body] = itest::Get(port, "/metrics");
  EXPECT_EQ(status, 200) << body;
  s.text = body;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t sp = line.rfind(' ');
    s.samples[line.substr(0, sp)] = std::strtod(line.c_str() + sp + 1, nullptr);
  }
  return s;
}

const char* kFamilies[] = {
    "velto_chat_turns_total",         "velto_chat_turn_duration_seconds",
    "velto_chat_first_event_seconds", "velto_event_streams_open",
    "velto_upstream_requests_total",  "velto_upstream_request_duration_seconds",
    "velto_gemini_retries_total",     "velto_tool_runs_total",
    "velto_conversions_total",        "velto_embeddings_cache_lookups_total",
    "velto_db_pool_wait_seconds",     "velto_db_pool_connections_open",
    "velto_db_pool_connections_in_use", "velto_db_pool_waiting",
    "velto_db_pool_exhausted_total",  "velto_chat_rows_lost_total",
    "velto_tool_availability_unknown_total", "velto_contact_mail_events_total",
    "velto_contact_outbox_pending",
    "velto_http_requests_total",      "velto_http_connections_open",
    "velto_http_connections_refused_total", "velto_log_write_failures_total",
    "process_cpu_seconds_total",
    "process_resident_memory_bytes",  "process_virtual_memory_bytes",
    "process_open_fds",               "process_max_fds",
    "process_start_time_seconds",
};

// A POST to the chat endpoint with the given Origin and raw body.
long RawTurn(unsigned short port, const std::string& origin, const std::string& body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/ai-chat/message";
  req.headers = {{"Content-Type", "application/json"}, {"Origin", origin}};
  req.body = body;
  req.timeout = 20s;
  auto res = http::Do(req);
  return res ? res->status : 0;
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { ITEST_REQUIRE_DB(mdb_); }

  // The service in production mode (its origin policy is not open) with metrics.
  std::unique_ptr<itest::ServiceProcess> Service(std::map<std::string, std::string> env = {}) {
    auto svc = std::make_unique<itest::ServiceProcess>(mdb_, up_, std::move(env));
    std::ofstream(svc->Dir() + "/.env.production") << "";
    svc->EnableMetrics();
    return svc;
  }

  itest::MariaDB& mdb_ = itest::SharedMariaDB();
  itest::Upstreams up_;
};

TEST_F(MetricsTest, EveryFamilyIsPresentAndMovesWithItsEvent) {
  auto svc = Service({{"HTTP_MAX_CONNECTIONS", "6"}});
  ASSERT_TRUE(svc->Start());
  const Scrape s0 = ScrapeMetrics(svc->MetricsPort());
  for (const char* f : kFamilies) EXPECT_TRUE(s0.HasFamily(f)) << f << " missing:\n" << s0.text;

  auto& pool = mdb_.Pool();
  const auto kb = itest::SeedBot(pool, {.bbid = "4242", .texts = true});
  up_.AddDemoKnowledge(kb);
  const auto mail = itest::SeedBot(pool, {.email = "team@lodge.example"});
  const auto plain = itest::SeedBot(pool, {});
  // A bot whose row cannot be read: the turn fails on our side (500).
  const auto broken = itest::SeedBot(pool, {});
  ASSERT_TRUE(pool.Exec("UPDATE aiChatBots SET name = NULL WHERE chatBotId = ?", {db::Param::Int(broken)}));

  // Knowledge and availability, twice with the same words in new chats:
  // the second embedding comes from the cache.
  up_.EditBrain([](itest::Brain& b) { b.selection = R"(["check_availability"])"; });
  const std::string chat = itest::NewChatID("metrics-kb");
  for (const std::string& c : {chat, itest::NewChatID("metrics-kb")}) {
    auto t = PostTurn(svc->Port(), TurnBody(kb, c, "When is check-in at the lodge?"));
    ASSERT_EQ(t.status, 200) << t.Describe();
  }
  // The contact mail.
  up_.EditBrain([](itest::Brain& b) {
    b.selection = R"(["send_email"])";
    b.intent = "true";
  });
  auto m = PostTurn(svc->Port(), TurnBody(mail, itest::NewChatID("metrics-mail"), "Please have someone call me"));
  ASSERT_EQ(m.status, 200) << m.Describe();
  // The direct answer, its first attempt refused by an overloaded model.
  std::atomic<int> streams{0};
  up_.EditBrain([&](itest::Brain& b) {
    b.selection = "[]";
    b.intent = "false";
    b.stream_reply = [&](const fakes::GeminiRequest&) -> std::optional<GeminiReply> {
      if (streams++ == 0) return GeminiReply::Error(503, "overloaded");
      return std::nullopt;
    };
  });
  auto d = PostTurn(svc->Port(), TurnBody(plain, itest::NewChatID("metrics-direct"), "Hello"));
  ASSERT_EQ(d.status, 200) << d.Describe();
  EXPECT_EQ(d.LastAnswer(), "Happy to help.");
  up_.EditBrain([](itest::Brain& b) { b.stream_reply = nullptr; });

  // Turns that never reach the model.
  EXPECT_EQ(RawTurn(svc->Port(), "http://elsewhere.example", TurnBody(plain, "c-o", "Hi").dump()), 403);
  EXPECT_EQ(RawTurn(svc->Port(), "http://localhost", "{"), 400);
  EXPECT_EQ(RawTurn(svc->Port(), "http://localhost", TurnBody(987654321, "c-n", "Hi").dump()), 404);
  EXPECT_EQ(RawTurn(svc->Port(), "http://localhost", TurnBody(broken, "c-f", "Hi").dump()), 500);
  // A conversion.
  http::ClientRequest conv{.method = "POST",
                           .url = svc->BaseURL() + "/api/ai-chat/track-conversion",
                           .body = R"({"chatId":")" + chat + R"(","conversionType":"form_submit"})",
                           .timeout = 5s};
  auto converted = http::Do(conv);
  ASSERT_TRUE(converted && converted->status == 200);

  // An answer in flight: one stream open.
  up_.EditBrain([](itest::Brain& b) {
    b.stream_reply = [](const fakes::GeminiRequest&) -> std::optional<GeminiReply> {
      return GeminiReply::Texts({"Slow ", "and ", "steady."}).Delay(400ms);
    };
  });
  std::atomic<bool> first{false};
  std::thread slow([&] {
    PostTurn(svc->Port(), TurnBody(plain, itest::NewChatID("metrics-slow"), "Slowly"), 20s,
             [&](const itest::SSEEvent& e) { first = first || e.type == "ai_response"; });
  });
  ASSERT_TRUE(itest::WaitFor([&] { return first.load(); }, 10s));
  const Scrape during = ScrapeMetrics(svc->MetricsPort());
  slow.join();
  EXPECT_EQ(during.Get("velto_event_streams_open"), 1);
  EXPECT_GE(during.Get("velto_http_connections_open"), 1);

  // Connections beyond the cap of six are turned away.
  std::vector<std::unique_ptr<httptest::RawConn>> held;
  bool refused = false;
  for (int i = 0; i < 12 && !refused; ++i) {
    held.push_back(std::make_unique<httptest::RawConn>(svc->Port()));
    std::this_thread::sleep_for(30ms);
    if (!held.back()->Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")) continue;
    auto head = held.back()->ReadResponse();  // 200 while kept open, 503 beyond the cap
    refused = head && head->status == 503;
  }
  EXPECT_TRUE(refused);
  held.clear();

  const Scrape s1 = ScrapeMetrics(svc->MetricsPort());
  auto moved = [&](const std::string& name, Labels labels, double by = 1) {
    EXPECT_GE(s1.Get(name, labels) - std::max(0.0, s0.Get(name, labels)), by) << name << " did not move";
  };
  moved("velto_chat_turns_total", {{"outcome", "answered"}, {"mode", "manual"}}, 2);
  moved("velto_chat_turns_total", {{"outcome", "answered"}, {"mode", "direct"}}, 2);
  moved("velto_chat_turns_total", {{"outcome", "origin_refused"}, {"mode", "none"}});
  moved("velto_chat_turns_total", {{"outcome", "bad_request"}, {"mode", "none"}}, 2);
  moved("velto_chat_turns_total", {{"outcome", "failed"}, {"mode", "none"}});
  moved("velto_chat_turn_duration_seconds_count", {}, 5);
  moved("velto_chat_first_event_seconds_count", {}, 5);
  for (const char* peer : {"gemini", "qdrant", "embeddings", "availability", "smtp"}) {
    moved("velto_upstream_requests_total", {{"peer", peer}, {"outcome", "ok"}});
    moved("velto_upstream_request_duration_seconds_count", {{"peer", peer}});
  }
  moved("velto_upstream_requests_total", {{"peer", "gemini"}, {"outcome", "error"}});
  moved("velto_gemini_retries_total", {{"request", "direct"}});
  for (const char* tool : {"qdrant_text", "check_availability", "send_email"}) {
    moved("velto_tool_runs_total", {{"tool", tool}, {"outcome", "ok"}});
  }
  moved("velto_conversions_total", {{"type", "form_submit"}});
  moved("velto_embeddings_cache_lookups_total", {{"result", "miss"}});
  moved("velto_embeddings_cache_lookups_total", {{"result", "hit"}});
  moved("velto_db_pool_wait_seconds_count", {}, 10);
  moved("velto_http_requests_total", {{"route", "/api/ai-chat/message"}, {"code", "2xx"}}, 5);
  moved("velto_http_requests_total", {{"route", "/api/ai-chat/message"}, {"code", "4xx"}}, 3);
  moved("velto_http_requests_total", {{"route", "/api/ai-chat/message"}, {"code", "5xx"}});
  moved("velto_http_requests_total", {{"route", "/api/ai-chat/track-conversion"}, {"code", "2xx"}});
  moved("velto_http_connections_refused_total", {});
  EXPECT_EQ(s1.Get("velto_event_streams_open"), 0);
  EXPECT_GE(s1.Get("velto_db_pool_connections_open"), 1);
  EXPECT_EQ(s1.Get("velto_db_pool_waiting"), 0);
  EXPECT_GT(s1.Get("process_cpu_seconds_total"), 0);
  EXPECT_GT(s1.Get("process_resident_memory_bytes"), 0);

  // No visitor input, chat id or bot id in any label.
  for (const std::string& leak : {chat, std::string("elsewhere.example"), std::string("check-in")}) {
    EXPECT_EQ(s1.text.find(leak), std::string::npos) << leak;
  }

  // promtool agrees with the exposition.
  const std::string file = svc->Dir() + "/scrape.txt";
  std::ofstream(file) << s1.text;
  std::string said;
  EXPECT_EQ(itest::RunCommand({"/bin/sh", "-c", "promtool check metrics < " + file}, {}, &said), 0) << said;
}

// A connection to the metrics listener that makes one request and then sits
// idle on keep-alive (or, with `ask` false, never sends anything).
int IdleMetricsConnection(unsigned short port, bool ask) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (ask) {
    const std::string req = "GET /nothing HTTP/1.1\r\nHost: metrics\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[1024];
    ssize_t n;
    while (got.find("404 page not found\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  return fd;
}

// 64 idle connections made every scrape 503: a listener opened to a cluster
// network could be shut for the scraper by anyone there. Idle connections
// now give way to a new one.
TEST_F(MetricsTest, ScrapeAnswersWhileIdleConnectionsSitOnTheListener) {
  auto svc = Service();
  ASSERT_TRUE(svc->Start());
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(IdleMetricsConnection(svc->MetricsPort(), i % 2 == 0));
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 3; ++i) {
    auto [status, body] = itest::Get(svc->MetricsPort(), "/metrics");
    EXPECT_EQ(status, 200) << body.substr(0, 200);
    EXPECT_NE(body.find("velto_http_connections_open"), std::string::npos);
  }
  for (int fd : idle) {
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(MetricsTest, AutomaticAndCannedTurnsCountTheirModes) {
  struct Case {
    const char* mode;
    std::map<std::string, std::string> env;
    bool knowledge;
  };
  // The canned stream stands in for the direct answer: a bot without tools.
  for (const Case& c : {Case{"automatic", {{"ENABLE_AUTO_FUNCTION_CALLING", "true"}}, true},
                        Case{"canned", {{"TEST_STREAM_MARKDOWN", "1"}}, false}}) {
    SCOPED_TRACE(c.mode);
    auto svc = Service(c.env);
    ASSERT_TRUE(svc->Start());
    const auto bot = itest::SeedBot(mdb_.Pool(), {.texts = c.knowledge});
    up_.AddDemoKnowledge(bot);
    std::atomic<int> unary{0};
    up_.EditBrain([&](itest::Brain& b) {
      b.unary_reply = [&](const fakes::GeminiRequest& r) -> std::optional<GeminiReply> {
        if (!r.body.contains("tools")) return std::nullopt;
        if (unary++ == 0) return GeminiReply::Error(503, "overloaded");  // one retry
        return GeminiReply::Of({GeminiChunk().Call("qdrant_text", {{"query", "check-in"}}).Finish("STOP")});
      };
    });
    auto t = PostTurn(svc->Port(), TurnBody(bot, itest::NewChatID(c.mode), "When is check-in?"));
    ASSERT_EQ(t.status, 200) << t.Describe();
    const Scrape s = ScrapeMetrics(svc->MetricsPort());
    EXPECT_EQ(s.Get("velto_chat_turns_total", {{"outcome", "answered"}, {"mode", c.mode}}), 1) << s.text;
    if (std::string(c.mode) == "automatic") {
      EXPECT_EQ(s.Get("velto_gemini_retries_total", {{"request", "automatic"}}), 1);
      EXPECT_EQ(s.Get("velto_tool_runs_total", {{"tool", "qdrant_text"}, {"outcome", "ok"}}), 1);
    }
    up_.EditBrain([](itest::Brain& b) { b.unary_reply = nullptr; });
  }
}

// ---------------------------------------------------------------------------
// A real Prometheus server on loopback.

class PrometheusServer {
 public:
  PrometheusServer(unsigned short target_port) {
    dir_ = itest::MakeTempDir("prometheus");
    port_ = itest::FreePort();
    std::ofstream(dir_ + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                               "scrape_configs:\n  - job_name: velto\n    static_configs:\n"
                                               "      - targets: ['127.0.0.1:"
                                            << target_port << "']\n";
    const std::string cfg = "--config.file=" + dir_ + "/prometheus.yml";
    const std::string data = "--storage.tsdb.path=" + dir_ + "/data";
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    const std::string log = dir_ + "/prometheus.log";
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close_range(3, ~0U, 0);
      ::execlp("prometheus", "prometheus", cfg.c_str(), data.c_str(), listen.c_str(), "--log.level=warn",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~PrometheusServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!itest::WaitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Ready() { return itest::Get(port_, "/-/ready").first == 200; }
  std::string Log() const { return itest::ReadFile(dir_ + "/prometheus.log"); }

  // The value of an instant query that yields one sample; nullopt otherwise.
  std::optional<double> Query(const std::string& promql) {
    std::string escaped;
    for (unsigned char c : promql) {
      if (std::isalnum(c) || c == '_') {
        escaped += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        escaped += buf;
      }
    }
    auto [status, body] = itest::Get(port_, "/api/v1/query?query=" + escaped);
    if (status != 200) return std::nullopt;
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || j.value("status", "") != "success") return std::nullopt;
    const auto& result = j["data"]["result"];
    if (!result.is_array() || result.size() != 1) return std::nullopt;
    return std::stod(result[0]["value"][1].get<std::string>());
  }

 private:
  std::string dir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(MetricsTest, PrometheusScrapesTheServiceAndAnswersForItsTurns) {
  ASSERT_EQ(std::system("command -v prometheus >/dev/null 2>&1"), 0)
      << "prometheus is missing (scripts/install-deps installs it)";
  auto svc = Service();
  ASSERT_TRUE(svc->Start());
  PrometheusServer prom(svc->MetricsPort());
  ASSERT_TRUE(itest::WaitFor([&] { return prom.Ready(); }, 30s)) << prom.Log();
  // Up before the turns, so the counter's rise is seen from zero.
  ASSERT_TRUE(itest::WaitFor([&] { return prom.Query("up{job=\"velto\"}") == 1.0; }, 20s)) << prom.Log();

  const auto bot = itest::SeedBot(mdb_.Pool(), {});
  for (int i = 0; i < 3; ++i) {
    auto t = PostTurn(svc->Port(), TurnBody(bot, itest::NewChatID("prom"), "Hello " + std::to_string(i)));
    ASSERT_EQ(t.status, 200) << t.Describe();
  }
  std::optional<double> answered;
  EXPECT_TRUE(itest::WaitFor(
      [&] {
        answered = prom.Query("sum(velto_chat_turns_total{outcome=\"answered\"})");
        return answered == 3.0;
      },
      30s))
      << "Prometheus reads " << (answered ? std::to_string(*answered) : "nothing") << "\n" << prom.Log();
  EXPECT_EQ(prom.Query("velto_chat_turns_total{outcome=\"answered\",mode=\"direct\"}"), 3.0);
}

}  // namespace

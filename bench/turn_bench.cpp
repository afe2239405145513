// turn_bench: the service's own time in a chat turn, measured against a Gemini
// stand-in that lives in this process, so the stand-in's and the visitor's
// moments are read off one clock.
//
//   turn_bench --service BIN --workdir DIR overhead [--chunks 200] [--turns 20] [--delay-ms 5]
//   turn_bench --service BIN --workdir DIR latency --concurrency 1,50,200 [--turns-per-visitor 20]
//   turn_bench --service BIN --workdir DIR metrics --concurrency 1,50,200 [--turns-per-visitor 20]
//
// The service BIN is started as a child in DIR (which holds templates/,
// static/ and .env.production) with the environment of this process plus
// PORT, GOOGLE_API_KEY and GOOGLE_GEMINI_BASE_URL pointing here; the DB_*
// settings come from the caller. It runs in the manual mode with the demo bot
// (no knowledge base), so a turn makes three requests here: the contact-intent
// check and the tool selection (generateContent, answered "[]") and the direct
// request (streamGenerateContent, the JSON-array framing), whose chunks the
// service relays to the visitor as events.
//
// overhead: turns one after another; the stand-in streams --chunks pieces
//   --delay-ms apart. Per turn: from the stand-in writing the end of its
//   stream to the visitor receiving the last event, and to the response end
//   (the turn recorded). Then the service's CPU per streamed chunk: the same
//   answer without pauses, 20 turns at a time, once in --chunks pieces and
//   once in one piece; the difference divided by the extra chunks.
// latency: the stand-in answers at once (20 chunks, no pauses); C visitors
//   post turns one after another; per turn the time from the request to the
//   first event, and the part of it the stand-in spent answering (the two
//   small requests plus the direct request up to its first chunk).
// metrics: the latency run against two services side by side, one with its
//   metrics off (METRICS_ADDR empty: nothing is counted) and one with them
//   on and scraped every second, the levels alternating between the two
//   three times; turns/s, first-event p50/p99 of each and the cost of the
//   metrics in throughput.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_server.hpp"
#include "fakes/gemini_fake.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

const char* kKey = "bench-key";
const char* kAnswerEnd = "availability for you";  // in the last chunk of the canned answer

double MsBetween(Clock::time_point a, Clock::time_point b) { return Ms(b - a).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// ---------------------------------------------------------------------------
// The stand-in.

struct Exchange {
  std::string kind;  // "generateContent" or "streamGenerateContent"
  Clock::time_point start;        // request read
  Clock::time_point first_chunk;  // streams: first chunk written; unary: reply written
  Clock::time_point end;          // last answer chunk written (streams), reply written (unary)
};

class StandIn {
 public:
  StandIn()
      : server_([this](const fakes::FakeRequest& r, fakes::Responder& out) { Handle(r, out); }) {}

  void Configure(int chunks, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    chunks_ = chunks;
    delay_ = delay;
    // Built once: every stream carries the same bytes.
    const fakes::GeminiReply reply = fakes::CannedMarkdownReply(chunks, delay);
    pieces_.clear();
    for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
      pieces_.push_back((i == 0 ? "[" : "\n,\r\n") + reply.chunks[i].ToJSON("gemini-3-flash-preview").dump(2));
    }
    pieces_.push_back("\n]");
  }

  std::string BaseURL() const { return server_.BaseURL(); }

  // The exchanges of the turn whose visitor text holds `tag`.
  std::vector<Exchange> Take(const std::string& tag) {
    std::lock_guard lock(mu_);
    auto it = by_tag_.find(tag);
    if (it == by_tag_.end()) return {};
    auto v = std::move(it->second);
    by_tag_.erase(it);
    return v;
  }
  void Forget() {
    std::lock_guard lock(mu_);
    by_tag_.clear();
    server_.ClearRequests();
  }

 private:
  void Handle(const fakes::FakeRequest& r, fakes::Responder& out) {
    Exchange ex;
    ex.start = Clock::now();
    const bool stream = r.path.find(":streamGenerateContent") != std::string::npos;
    ex.kind = stream ? "streamGenerateContent" : "generateContent";
    // The visitor's text carries "bench-turn-<n>;".
    std::string tag;
    if (auto p = r.body.find("bench-turn-"); p != std::string::npos) {
      tag = r.body.substr(p, r.body.find(';', p) - p);
    }
    if (r.Header("x-goog-api-key") != kKey) {
      out.Reply(403, R"({"error":{"code":403,"message":"bad key","status":"PERMISSION_DENIED"}})");
      return;
    }
    std::vector<std::string> pieces;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      pieces = pieces_;
      delay = delay_;
    }
    if (!stream) {
      static const std::string unary =
          fakes::GeminiChunk().Text("[]").Finish("STOP").ToJSON("gemini-3-flash-preview").dump(2);
      out.Reply(200, unary, "application/json; charset=UTF-8");
      ex.first_chunk = ex.end = Clock::now();
    } else {
      if (!out.StartStream(200, "application/json; charset=UTF-8")) return;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The pause goes between answer chunks, not before the closing bracket.
        if (i > 0 && i + 1 < pieces.size() && delay.count() > 0) std::this_thread::sleep_for(delay);
        if (!out.Send(pieces[i])) return;
        if (i == 0) ex.first_chunk = Clock::now();
        if (i + 2 == pieces.size()) ex.end = Clock::now();  // the last answer chunk is out
      }
    }
    std::lock_guard lock(mu_);
    by_tag_[tag].push_back(ex);
  }

  std::mutex mu_;
  int chunks_ = 20;
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> pieces_;
  std::map<std::string, std::vector<Exchange>> by_tag_;
  fakes::FakeServer server_;  // last: stops before the members above go
};

// ---------------------------------------------------------------------------
// The service as a child process.

struct Service {
  pid_t pid = -1;
  int port = 0;
};

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// metrics_port 0: metrics off.
Service StartService(const std::string& bin, const std::string& dir, const std::string& gemini_url,
                     int metrics_port = 0) {
  Service s;
  s.port = FreePort();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    for (const char* drop : {"PORT=", "GOOGLE_API_KEY=", "GOOGLE_GEMINI_BASE_URL=", "APP_ENV=",
                             "RATE_LIMIT_TURNS_PER_MINUTE_PER_IP=", "METRICS_ADDR="}) {
      if (v.rfind(drop, 0) == 0) v.clear();
    }
    if (!v.empty()) env.push_back(v);
  }
  env.push_back("METRICS_ADDR=" + (metrics_port ? "127.0.0.1:" + std::to_string(metrics_port) : std::string()));
  env.push_back("PORT=" + std::to_string(s.port));
  env.push_back(std::string("GOOGLE_API_KEY=") + kKey);
  env.push_back("GOOGLE_GEMINI_BASE_URL=" + gemini_url);
  env.push_back("APP_ENV=production");
  // Every visitor here is one loopback address.
  env.push_back("RATE_LIMIT_TURNS_PER_MINUTE_PER_IP=0");
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string out_path = dir + "/service-" + std::to_string(s.port) + ".out";
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  s.pid = fork();
  if (s.pid == 0) {
    dup2(out, 1);
    dup2(out, 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
    execve(bin.c_str(), argv, envp.data());
    _exit(127);
  }
  close(out);
  for (int i = 0; i < 400; ++i) {
    if (int fd = Connect(s.port); fd >= 0) {
      close(fd);
      return s;
    }
    int status = 0;
    if (waitpid(s.pid, &status, WNOHANG) == s.pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::fprintf(stderr, "turn_bench: the service did not start; see %s\n", out_path.c_str());
  std::exit(1);
}

void StopService(Service& s) {
  if (s.pid <= 0) return;
  kill(s.pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
      s.pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  kill(s.pid, SIGKILL);
  waitpid(s.pid, nullptr, 0);
  s.pid = -1;
}

double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string tok;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> tok; ++i) {
    if (i == 14) utime = std::strtol(tok.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtol(tok.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------------------
// One visitor turn over a fresh connection.

struct TurnResult {
  bool ok = false;
  std::string why;
  Clock::time_point sent, first_event, last_event, end;
  int events = 0;
};

TurnResult PostTurn(int port, const std::string& tag) {
  TurnResult t;
  const std::string body = "{\"botId\":\"1\",\"chatId\":\"" + tag +
                           "\",\"messages\":[{\"role\":\"user\",\"content\":\"Which rooms do you have? " + tag +
                           ";\"}],\"sourceInfo\":{\"source\":\"bench\"}}";
  const std::string req = "POST /api/ai-chat/message HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  t.sent = Clock::now();
  const int fd = Connect(port);
  if (fd < 0) {
    t.why = "connect failed";
    return t;
  }
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    t.why = "send failed";
    return t;
  }
  std::string raw, payload;  // bytes as received; the body with the chunk framing removed
  std::size_t head_end = std::string::npos, pos = 0, scanned = 0;
  bool chunked = false, done = false;
  std::string last_event;
  char buf[65536];
  while (!done) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    const auto now = Clock::now();
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = raw.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      if (raw.compare(0, 12, "HTTP/1.1 200") != 0) {
        t.why = "status " + raw.substr(9, 3);
        break;
      }
      std::string head = raw.substr(0, head_end);
      std::transform(head.begin(), head.end(), head.begin(), ::tolower);
      chunked = head.find("transfer-encoding: chunked") != std::string::npos;
      pos = head_end + 4;
    }
    if (!chunked) {
      payload.append(raw, pos, std::string::npos);
      pos = raw.size();
    } else {
      for (;;) {  // whole chunks only
        const auto eol = raw.find("\r\n", pos);
        if (eol == std::string::npos) break;
        const std::size_t size = std::strtoul(raw.c_str() + pos, nullptr, 16);
        if (raw.size() < eol + 2 + size + 2) break;
        if (size == 0) {
          done = true;
          break;
        }
        payload.append(raw, eol + 2, size);
        pos = eol + 2 + size + 2;
      }
    }
    // Events end with a blank line.
    for (;;) {
      const auto e = payload.find("\n\n", scanned);
      if (e == std::string::npos) break;
      last_event = payload.substr(scanned, e - scanned);
      scanned = e + 2;
      if (t.events++ == 0) t.first_event = now;
      t.last_event = now;
    }
    if (done) t.end = now;
  }
  close(fd);
  if (!t.why.empty()) return t;
  if (!done) {
    t.why = "response cut off";
    return t;
  }
  if (last_event.find(kAnswerEnd) == std::string::npos) {
    t.why = "answer incomplete; last event: " + last_event.substr(0, 120);
    return t;
  }
  t.ok = true;
  return t;
}

struct Options {
  std::string service, workdir, mode;
  int chunks = 200;
  int turns = 20;
  int delay_ms = 5;
  std::vector<int> concurrency = {1, 50, 200};
  int turns_per_visitor = 20;
  pid_t db_pid = 0;  // the database server, for its CPU beside the service's
};

std::atomic<long> g_turn{0};
std::string NextTag() { return "bench-turn-" + std::to_string(getpid()) + "-" + std::to_string(++g_turn); }

// C visitors, `per` turns each; returns the results with their tags.
std::vector<std::pair<std::string, TurnResult>> RunVisitors(int port, int c, int per, double* wall) {
  std::vector<std::vector<std::pair<std::string, TurnResult>>> all(c);
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int i = 0; i < c; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < per; ++k) {
        auto tag = NextTag();
        all[i].emplace_back(tag, PostTurn(port, tag));
      }
    });
  }
  for (auto& t : threads) t.join();
  if (wall) *wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<std::pair<std::string, TurnResult>> out;
  for (auto& v : all) out.insert(out.end(), v.begin(), v.end());
  return out;
}

int Failures(const std::vector<std::pair<std::string, TurnResult>>& rs) {
  int failed = 0;
  std::map<std::string, int> why;
  for (auto& [tag, r] : rs) {
    if (!r.ok) {
      ++failed;
      ++why[r.why];
    }
  }
  for (auto& [w, n] : why) std::printf("  failed: %d x %s\n", n, w.c_str());
  return failed;
}

int Overhead(const Options& o, StandIn& standin, Service& svc) {
  standin.Configure(o.chunks, std::chrono::milliseconds(o.delay_ms));
  std::vector<double> to_last, to_end, stream_ms;
  int failed = 0;
  for (int i = 0; i < o.turns; ++i) {
    const std::string tag = NextTag();
    TurnResult r = PostTurn(svc.port, tag);
    auto ex = standin.Take(tag);
    const Exchange* stream = nullptr;
    for (auto& e : ex) {
      if (e.kind == "streamGenerateContent") stream = &e;
    }
    if (!r.ok || !stream) {
      ++failed;
      std::printf("  turn %d failed: %s\n", i, r.ok ? "no stream seen by the stand-in" : r.why.c_str());
      continue;
    }
    to_last.push_back(MsBetween(stream->end, r.last_event));
    to_end.push_back(MsBetween(stream->end, r.end));
    stream_ms.push_back(MsBetween(stream->start, stream->end));
    if (r.events < o.chunks) std::printf("  turn %d: only %d events for %d chunks\n", i, r.events, o.chunks);
  }
  std::printf("answer of %d chunks, %d ms apart (stream %.0f ms), %d turns one after another, %d failed\n",
              o.chunks, o.delay_ms, Percentile(stream_ms, 0.5), o.turns, failed);
  std::printf("stand-in's stream end -> last event at the visitor: p50 %.3f ms  p99 %.3f ms  max %.3f ms\n",
              Percentile(to_last, 0.5), Percentile(to_last, 0.99), Percentile(to_last, 1.0));
  std::printf("stand-in's stream end -> response end (turn recorded): p50 %.3f ms  p99 %.3f ms  max %.3f ms\n",
              Percentile(to_end, 0.5), Percentile(to_end, 0.99), Percentile(to_end, 1.0));

  // CPU: the same answer without pauses, 20 visitors at a time, 10 turns each.
  auto cpu_per_turn = [&](int chunks) {
    standin.Configure(chunks, std::chrono::milliseconds(0));
    RunVisitors(svc.port, 20, 2, nullptr);  // warm
    const double before = CpuSeconds(svc.pid);
    double wall = 0;
    auto rs = RunVisitors(svc.port, 20, 10, &wall);
    const double cpu = CpuSeconds(svc.pid) - before;
    failed += Failures(rs);
    return cpu / static_cast<double>(rs.size());
  };
  const double many = cpu_per_turn(o.chunks);
  const double one = cpu_per_turn(1);
  std::printf("service CPU per turn: %.3f ms with %d chunks, %.3f ms with 1 chunk\n", many * 1e3, o.chunks,
              one * 1e3);
  std::printf("service CPU per streamed chunk: %.1f us (extra chunks), %.1f us (whole turn / %d)\n",
              (many - one) / (o.chunks - 1) * 1e6, many / o.chunks * 1e6, o.chunks);
  standin.Forget();
  return failed;
}

int Latency(const Options& o, StandIn& standin, Service& svc) {
  standin.Configure(20, std::chrono::milliseconds(0));
  RunVisitors(svc.port, 10, 5, nullptr);  // warm: bot cached, pool and connections open
  standin.Forget();
  int failed_total = 0;
  std::printf("%-9s %7s %7s %10s %10s %10s %10s %10s %10s %8s %8s %8s\n", "visitors", "turns", "failed",
              "first p50", "first p99", "stand p50", "stand p99", "own p50", "own p99", "turns/s", "svc cpu",
              "db cpu");
  for (int c : o.concurrency) {
    double wall = 0;
    const int per = std::max(1, o.turns_per_visitor * (c == 1 ? 10 : 1));
    const double svc_cpu0 = CpuSeconds(svc.pid), db_cpu0 = o.db_pid ? CpuSeconds(o.db_pid) : 0;
    auto rs = RunVisitors(svc.port, c, per, &wall);
    const double svc_cpu = (CpuSeconds(svc.pid) - svc_cpu0) / wall * 100;
    const double db_cpu = o.db_pid ? (CpuSeconds(o.db_pid) - db_cpu0) / wall * 100 : 0;
    std::vector<double> first, stand, own;
    int failed = 0;
    for (auto& [tag, r] : rs) {
      auto ex = standin.Take(tag);
      if (!r.ok) {
        ++failed;
        continue;
      }
      // What the stand-in spent before the first event could leave: its two
      // small answers and the direct request up to its first chunk.
      double s = 0;
      for (auto& e : ex) s += MsBetween(e.start, e.first_chunk);
      const double f = MsBetween(r.sent, r.first_event);
      first.push_back(f);
      stand.push_back(s);
      own.push_back(f - s);
    }
    std::printf("%-9d %7zu %7d %10.2f %10.2f %10.3f %10.3f %10.2f %10.2f %8.0f %7.0f%% %7.0f%%\n", c, rs.size(),
                failed, Percentile(first, 0.5), Percentile(first, 0.99), Percentile(stand, 0.5),
                Percentile(stand, 0.99), Percentile(own, 0.5), Percentile(own, 0.99),
                static_cast<double>(rs.size() - failed) / wall, svc_cpu, db_cpu);
    failed_total += failed;
    if (failed) Failures(rs);
    standin.Forget();
  }
  std::printf("(ms; first = request sent -> first event received; stand = the stand-in's own time in it;\n"
              " own = first - stand: the service, its database work and the loopback hops;\n"
              " cpu = busy time over the level's wall time, 100%% = one core)\n");
  return failed_total;
}

// GET /metrics on a fresh connection; the body's size, 0 on failure.
std::size_t ScrapeOnce(int port) {
  const int fd = Connect(port);
  if (fd < 0) return 0;
  const std::string req = "GET /metrics HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return 0;
  }
  std::size_t total = 0;
  char buf[16384];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
  close(fd);
  return total;
}

int MetricsCost(const Options& o, StandIn& standin, Service& off, Service& on, int metrics_port) {
  std::atomic<bool> stop{false};
  std::atomic<int> scrapes{0}, failed_scrapes{0};
  std::thread scraper([&] {  // as a Prometheus server would, every second
    while (!stop) {
      if (ScrapeOnce(metrics_port) > 0) ++scrapes; else ++failed_scrapes;
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  standin.Configure(20, std::chrono::milliseconds(0));
  for (Service* s : {&off, &on}) RunVisitors(s->port, 10, 5, nullptr);  // warm both
  standin.Forget();
  struct Side {
    double turns = 0, wall = 0;
    int failed = 0;
    std::vector<double> first;
  };
  int failed_total = 0;
  std::printf("%-9s %10s %10s %8s %11s %11s %11s %11s\n", "visitors", "off t/s", "on t/s", "cost", "off p50",
              "on p50", "off p99", "on p99");
  for (int c : o.concurrency) {
    const int per = std::max(1, o.turns_per_visitor * (c == 1 ? 10 : 1));
    Side sides[2];
    for (int round = 0; round < 3; ++round) {
      for (int k = 0; k < 2; ++k) {
        // Alternate which goes first, so neither always runs on a warmer machine.
        const int which = (round % 2 == 0) ? k : 1 - k;
        Service& svc = which == 0 ? off : on;
        double wall = 0;
        auto rs = RunVisitors(svc.port, c, per, &wall);
        Side& side = sides[which];
        for (auto& [tag, r] : rs) {
          standin.Take(tag);
          if (!r.ok) {
            ++side.failed;
            continue;
          }
          side.first.push_back(MsBetween(r.sent, r.first_event));
        }
        side.turns += static_cast<double>(rs.size());
        side.wall += wall;
        if (side.failed) Failures(rs);
        standin.Forget();
      }
    }
    const double off_tps = (sides[0].turns - sides[0].failed) / sides[0].wall;
    const double on_tps = (sides[1].turns - sides[1].failed) / sides[1].wall;
    std::printf("%-9d %10.0f %10.0f %7.1f%% %8.2f ms %8.2f ms %8.2f ms %8.2f ms\n", c, off_tps, on_tps,
                (off_tps - on_tps) / off_tps * 100, Percentile(sides[0].first, 0.5), Percentile(sides[1].first, 0.5),
                Percentile(sides[0].first, 0.99), Percentile(sides[1].first, 0.99));
    failed_total += sides[0].failed + sides[1].failed;
  }
  stop = true;
  scraper.join();
  std::printf("(t/s = completed turns per second over three alternating rounds per side; cost = how much\n"
              " throughput the metrics take; p50/p99 = request sent -> first event; the metrics side was\n"
              " scraped %d times, once a second%s)\n",
              scrapes.load(), failed_scrapes ? ", some scrapes failed" : "");
  return failed_total + failed_scrapes;
}

std::vector<int> IntList(const std::string& s) {
  std::vector<int> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", k.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (k == "--service") o.service = val();
    else if (k == "--workdir") o.workdir = val();
    else if (k == "--chunks") o.chunks = std::atoi(val().c_str());
    else if (k == "--turns") o.turns = std::atoi(val().c_str());
    else if (k == "--delay-ms") o.delay_ms = std::atoi(val().c_str());
    else if (k == "--concurrency") o.concurrency = IntList(val());
    else if (k == "--turns-per-visitor") o.turns_per_visitor = std::atoi(val().c_str());
    else if (k == "--db-pid") o.db_pid = std::atoi(val().c_str());
    else if (k == "overhead" || k == "latency" || k == "metrics") o.mode = k;
    else {
      std::fprintf(stderr, "unknown argument %s\n", k.c_str());
      return 2;
    }
  }
  if (o.service.empty() || o.workdir.empty() || o.mode.empty() || o.chunks < 2) {
    std::fprintf(stderr, "usage: turn_bench --service BIN --workdir DIR overhead|latency|metrics [options]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  StandIn standin;
  if (o.mode == "metrics") {
    const int metrics_port = FreePort();
    Service off = StartService(o.service, o.workdir, standin.BaseURL());
    Service on = StartService(o.service, o.workdir, standin.BaseURL(), metrics_port);
    const int failed = MetricsCost(o, standin, off, on, metrics_port);
    StopService(off);
    StopService(on);
    return failed == 0 ? 0 : 1;
  }
  // Metrics on, as in production.
  Service svc = StartService(o.service, o.workdir, standin.BaseURL(), FreePort());
  const int failed = o.mode == "overhead" ? Overhead(o, standin, svc) : Latency(o, standin, svc);
  StopService(svc);
  return failed == 0 ? 0 : 1;
}

// Attacks on the service's connections, over real sockets against the built
// binary: heads trickled a byte at a time from many connections, a client
// that re-opens every refused connection, a chunk extension or trailer of
// 200 MB, transfer codings that would let a body pass for a second request,
// and a visitor that stops reading its answer. Each attack is bounded in
// time; while (or after) it runs, another visitor's chat turn is answered in
// full, and the service's resident memory stays within the bound stated for
// it.
//
// The attacker connects from 127.0.0.2, the visitor from 127.0.0.1: two
// client addresses on one machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/raw_client.hpp"
#include "integration/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kAttacker = "127.0.0.2";

// The limits the service runs with here: short enough for a test, the caps
// far below the attack's size.
const std::map<std::string, std::string> kLimits = {
    {"HTTP_HEADER_TIMEOUT_SECONDS", "2"},
    {"HTTP_BODY_TIMEOUT_SECONDS", "2"},
    {"HTTP_WRITE_TIMEOUT_SECONDS", "2"},
    {"HTTP_MAX_CONNECTIONS_PER_IP", "64"},
    {"HTTP_MAX_CONNECTIONS", "200"},
};

// Sanitizer builds keep freed memory in quarantine and shadow every byte.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kMemoryFactor = 4;
#else
constexpr long kMemoryFactor = 1;
#endif

// The service's process: the one whose working directory is its own.
pid_t ServicePid(const itest::ServiceProcess& svc) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code ignored;
    if (fs::equivalent(fs::read_symlink(e.path() / "cwd", ignored), svc.Dir(), ignored) &&
        fs::read_symlink(e.path() / "exe", ignored).filename() == "velto-chat") {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Samples the service's resident memory every 20 ms while it lives.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid) : pid_(pid), before_(RssKiB(pid)), peak_(before_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const long now = RssKiB(pid_);
        peak_ = std::max(peak_.load(), now);
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~RssSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long GrowthMiB() const { return (peak_ - before_) / 1024; }
  long BeforeMiB() const { return before_ / 1024; }

 private:
  const pid_t pid_;
  const long before_;
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int ConnectFrom(const char* from, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections that each send a request head one byte per `gap` and never
// finish it, driven from one thread. With `reopen`, every connection the
// server closes or refuses is opened again at once.
class SlowHeads {
 public:
  struct Stats {
    int opened = 0;
    int busy = 0;     // answered 503
    int timeout = 0;  // answered 408
    int closed = 0;   // closed by the server, with any answer or none
    int open = 0;     // still open
    std::chrono::milliseconds longest_held{0};  // of the connections closed by the server
  };

  SlowHeads(unsigned short port, int count, std::chrono::milliseconds gap, bool reopen)
      : thread_([=, this] { Run(port, count, gap, reopen); }) {}
  ~SlowHeads() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Stats Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stats_;
  }

 private:
  struct Conn {
    int fd;
    Clock::time_point opened;
    std::string got;
  };

  void Run(unsigned short port, int count, std::chrono::milliseconds gap, bool reopen) {
    const std::string head = "POST /api/ai-chat/message HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::vector<Conn> conns;
    auto open_one = [&] {
      const int fd = ConnectFrom(kAttacker, port);
      if (fd < 0) return;
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      conns.push_back({fd, Clock::now(), ""});
      std::lock_guard<std::mutex> lock(mu_);
      ++stats_.opened;
    };
    for (int i = 0; i < count; ++i) open_one();
    const auto hard_stop = Clock::now() + 60s;  // whatever happens, the attack ends
    auto next_byte = Clock::now() + gap;
    while (!stop_ && Clock::now() < hard_stop) {
      std::vector<pollfd> fds;
      for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 50);
      const bool send_now = Clock::now() >= next_byte;
      if (send_now) next_byte += gap;
      std::vector<Conn> alive;
      int closed = 0;
      for (std::size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        bool gone = false;
        if (fds[i].revents != 0) {
          char buf[4096];
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) c.got.append(buf, static_cast<std::size_t>(n));
          gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        }
        if (!gone && send_now && ::send(c.fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN) {
          gone = true;
        }
        if (!gone) {
          alive.push_back(c);
          continue;
        }
        ::close(c.fd);
        ++closed;
        const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.opened);
        std::lock_guard<std::mutex> lock(mu_);
        ++stats_.closed;
        if (c.got.rfind("HTTP/1.1 503", 0) == 0) ++stats_.busy;
        if (c.got.rfind("HTTP/1.1 408", 0) == 0) ++stats_.timeout;
        stats_.longest_held = std::max(stats_.longest_held, held);
      }
      conns = std::move(alive);
      if (reopen) {
        for (int i = 0; i < closed; ++i) open_one();
      }
      std::lock_guard<std::mutex> lock(mu_);
      stats_.open = static_cast<int>(conns.size());
    }
    for (const auto& c : conns) ::close(c.fd);
  }

  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Stats stats_;  // guarded by mu_
  std::thread thread_;
};

// Sends `prefix`, then up to `filler` bytes of 'z' in 1 MiB pieces, stopping
// as soon as the server answers or stops taking them; then reads what the
// server sends until it closes (5 s at most).
struct FloodResult {
  int status = 0;       // of the answer, 0 for none
  bool closed = false;  // the server closed the connection
  std::size_t sent = 0;
  std::chrono::milliseconds took{0};
};

FloodResult Flood(unsigned short port, const std::string& prefix, std::size_t filler) {
  FloodResult out;
  const auto t0 = Clock::now();
  const int fd = ConnectFrom(kAttacker, port);
  if (fd < 0 || ::send(fd, prefix.data(), prefix.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(prefix.size())) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  const std::string piece(1 << 20, 'z');
  while (out.sent < filler && Clock::now() - t0 < 20s) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) break;  // answered, or gone
    const ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), filler - out.sent),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) break;
    if (n > 0) out.sent += static_cast<std::size_t>(n);
  }
  std::string got;
  const auto give_up = Clock::now() + 5s;
  while (Clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (got.rfind("HTTP/1.1 ", 0) == 0 && got.size() >= 12) out.status = std::stoi(got.substr(9, 3));
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  return out;
}

// Everything the server sent on a connection until it closed (or 5 s passed).
std::string Exchange(unsigned short port, const std::string& request, bool* closed) {
  httptest::RawConn conn(port, 5s, kAttacker);
  conn.Send(request);
  auto all = conn.ReadToClose();
  *closed = all.has_value();
  return all.value_or("");
}

class HostileConnectionsTest : public testing::Test {
 protected:
  void SetUp() override {
    ITEST_REQUIRE_DB(mdb_);
    svc_ = std::make_unique<itest::ServiceProcess>(mdb_, up_, kLimits);
    ASSERT_TRUE(svc_->Start());
    pid_ = ServicePid(*svc_);
    ASSERT_GT(pid_, 0) << "the service's process was not found";
    bot_ = itest::SeedBot(mdb_.Pool(), {});
    ASSERT_TRUE(VisitorServed());  // warm: the bot is cached, the pool open
  }
  void TearDown() override {
    if (svc_) {
      EXPECT_TRUE(svc_->Alive()) << "the service died:\n" << svc_->Stderr();
    }
  }

  // Another visitor's whole chat turn, from the visitor's own address on a
  // connection of its own (a kept-alive one would not show who gets in).
  testing::AssertionResult VisitorServed() {
    const std::string body = itest::TurnBody(bot_, itest::NewChatID("visitor"), "Hi").dump();
    httptest::RawConn conn(svc_->Port(), 10s);
    if (!conn.Send("POST /api/ai-chat/message HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Content-Type: application/json\r\nOrigin: http://localhost\r\nConnection: close\r\n"
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)) {
      return testing::AssertionFailure() << "the visitor could not send its turn";
    }
    auto r = conn.ReadResponse();
    if (!r) return testing::AssertionFailure() << "the visitor got no answer";
    itest::TurnResult turn;
    turn.status = r->status;
    turn.body = r->body;
    turn.events = itest::ParseSSE(r->body);
    if (turn.status == 200 && turn.LastAnswer() == "Happy to help.") return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the visitor was not served: " << turn.Describe();
  }

  void ExpectMemoryWithin(const RssSampler& rss, long bound_mib, const char* attack) {
    EXPECT_LE(rss.GrowthMiB(), bound_mib * kMemoryFactor)
        << attack << ": resident memory grew from " << rss.BeforeMiB() << " MiB by "
        << rss.GrowthMiB() << " MiB";
  }

  itest::MariaDB& mdb_ = itest::SharedMariaDB();
  itest::Upstreams up_;
  std::unique_ptr<itest::ServiceProcess> svc_;
  pid_t pid_ = -1;
  std::int64_t bot_ = 0;
};

// Far more slow connections from one address than the service serves at
// once: the address gets only its share, each held head ends at the head
// time limit, and other visitors are served meanwhile.
TEST_F(HostileConnectionsTest, SlowHeadsFromOneAddressHoldOnlyItsShareAndOnlyBriefly) {
  RssSampler rss(pid_);
  SlowHeads attack(svc_->Port(), 300, 1s, /*reopen=*/false);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(VisitorServed());
  // Head limit 2 s, then a 408 and a short linger: all gone well within 6 s.
  EXPECT_TRUE(itest::WaitFor([&] { return attack.Get().open == 0; }, 6s))
      << attack.Get().open << " slow connections still open";
  attack.Stop();
  const auto s = attack.Get();
  EXPECT_EQ(s.opened, 300);
  EXPECT_GE(s.busy, 300 - 64) << "beyond the address's share every connection gets 503";
  EXPECT_GE(s.timeout, 1);
  EXPECT_LT(s.longest_held, 5s);
  EXPECT_TRUE(VisitorServed());
  rss.Stop();
  ExpectMemoryWithin(rss, 48, "slow heads");
}

// The attacker opens a new connection for every one refused or closed, as
// fast as it can: it never gets more than its share, and others are served.
TEST_F(HostileConnectionsTest, ClientReopeningRefusedConnectionsStarvesNobody) {
  RssSampler rss(pid_);
  SlowHeads attack(svc_->Port(), 300, 1s, /*reopen=*/true);
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(VisitorServed()) << "turn " << i << " while the attack runs";
    std::this_thread::sleep_for(1s);
  }
  attack.Stop();
  EXPECT_GT(attack.Get().busy, 300 - 64);
  EXPECT_TRUE(VisitorServed());
  rss.Stop();
  ExpectMemoryWithin(rss, 48, "re-opened connections");
}

// A visitor that stops reading a long answer: once the service's writes
// have made no progress for the write limit the connection ends, and the
// answer is still generated to its end and recorded, as when a visitor
// leaves.
TEST_F(HostileConnectionsTest, VisitorThatStopsReadingIsLetGoAndTheTurnIsRecorded) {
  // Every event carries the answer so far: 40 pieces make a stream of
  // about 50 MB, far more than the sockets hold.
  std::vector<std::string> pieces(40, std::string(64 * 1024, 'w'));
  pieces.back() = "The end.";
  std::string whole;
  for (const auto& p : pieces) whole += p;
  up_.EditBrain([&](itest::Brain& b) {
    b.stream_reply = [pieces](const fakes::GeminiRequest&) -> std::optional<fakes::GeminiReply> {
      return fakes::GeminiReply::Texts(pieces);
    };
  });
  const std::string chat = itest::NewChatID("stops-reading");
  const std::string body = itest::TurnBody(bot_, chat, "Tell me everything").dump();
  httptest::RawConn conn(svc_->Port(), 5s, kAttacker);
  ASSERT_TRUE(conn.Send("POST /api/ai-chat/message HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: application/json\r\nOrigin: http://localhost\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
  auto head = conn.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // ... and nothing more is read, while the connection stays open.
  std::vector<itest::LogRow> rows;
  EXPECT_TRUE(itest::WaitFor(
      [&] {
        rows = itest::ChatLog(mdb_.Pool(), chat);
        return rows.size() >= 2;
      },
      40s))  // sanitizer builds take their time over the long answer
      << "the assistant turn was not recorded while the visitor held the answer";
  ASSERT_EQ(itest::Roles(rows), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(rows[1].message.size(), whole.size());
  EXPECT_TRUE(rows[1].message.ends_with("The end."));
  up_.EditBrain([](itest::Brain& b) { b.stream_reply = nullptr; });
  EXPECT_TRUE(VisitorServed());
}

// A chunk-size line or a trailer that never ends: refused once it is past
// the head's limit, not kept in memory, the connection closed.
struct FloodCase {
  const char* name;
  std::string prefix;  // the flood of 'z' continues it
  int status;
};

class HostileFloodTest : public HostileConnectionsTest, public testing::WithParamInterface<FloodCase> {};

TEST_P(HostileFloodTest, IsRefusedEarlyWithBoundedMemory) {
  RssSampler rss(pid_);
  const FloodResult r = Flood(svc_->Port(), GetParam().prefix, std::size_t{200} << 20);
  rss.Stop();
  EXPECT_EQ(r.status, GetParam().status)
      << "after " << (r.sent >> 20) << " MiB sent in " << r.took.count() << " ms";
  EXPECT_TRUE(r.closed);
  EXPECT_LT(r.sent, std::size_t{64} << 20) << "the service kept reading the flood";
  ExpectMemoryWithin(rss, 24, GetParam().name);
  EXPECT_TRUE(VisitorServed());
}

const std::string kChunkedHead =
    "POST /api/ai-chat/message HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Floods, HostileFloodTest,
    testing::Values(FloodCase{"ChunkExtension", kChunkedHead + "5;ext=", 431},
                    FloodCase{"Trailer", kChunkedHead + "2\r\n{}\r\n0\r\nX-Trailer: ", 431}),
    [](const testing::TestParamInfo<FloodCase>& i) { return std::string(i.param.name); });

// A coding the service does not implement: one 501 and a closed connection;
// the body never passes for a second request (here one that would be
// answered 404).
struct SmuggleCase {
  const char* name;
  std::string coding;
};

class HostileCodingTest : public HostileConnectionsTest, public testing::WithParamInterface<SmuggleCase> {};

TEST_P(HostileCodingTest, IsRefusedAndTheBodyIsNeverARequest) {
  const std::string smuggled = "GET /smuggled-request HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  bool closed = false;
  const std::string got = Exchange(
      svc_->Port(),
      "POST /api/ai-chat/track-conversion HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " +
          GetParam().coding + "\r\n\r\n" + smuggled,
      &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.rfind("HTTP/1.1 501 ", 0) == 0) << got;
  std::size_t answers = 0;
  for (std::size_t at = 0; (at = got.find("HTTP/1.", at)) != std::string::npos; ++at) ++answers;
  EXPECT_EQ(answers, 1u) << got;
  EXPECT_TRUE(VisitorServed());
}

INSTANTIATE_TEST_SUITE_P(Codings, HostileCodingTest,
                         testing::Values(SmuggleCase{"XChunked", "xchunked"},
                                         SmuggleCase{"ChunkedIdentity", "chunked, identity"}),
                         [](const testing::TestParamInfo<SmuggleCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace

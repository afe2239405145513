// bench/load.cpp: opens N chat turns against a running service and reports
// how they went.
//
//   load --port 8080 --n 10000 [--bot 1] [--pid <service pid>] [--timeout 120]
//        [--rate 2000] [--concurrency C] [--expect TEXT]
//
// Every turn is its own TCP connection posting one MessageRequest; the answer
// streams back as Server-Sent Events. One epoll loop drives all connections.
// Without --concurrency all N turns are opened at once (at --rate new
// connections per second); with it, C turns are kept in flight until N are
// done. A turn counts as completed when its response ended with status 200,
// at least one event, and (with --expect) a body containing TEXT, so error
// lines and "technical difficulties" answers count as failed.
// With --pid the service's resident memory (peak and while all streams were
// open), open descriptors, threads and CPU time are sampled from /proc. The
// per-stream figures divide by the streams that were open at once, answer
// flowing (first event seen, response not yet ended), not by the
// connections: a connection the service refused with 503 is no stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// main fills these from name and value pairs. A pid of 0 turns off the /proc sampling, and an
// empty expect turns off the text check.
struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  int n = 1000;
  std::string bot = "1";
  int pid = 0;
  int timeout_s = 120;
  int connect_rate = 2000;  // new connections per second
  int concurrency = 0;      // 0: all at once
  std::string expect;       // text a completed answer contains
};

// A turn moves from connecting through sending and reading to done, and can go to failed from each
// of the first three. done and failed are final, and entering either adds one to finished exactly
// once, which is what ends the main loop.
enum class State { connecting, sending, reading, done, failed };

// One turn and its socket. fd keeps its number after the socket is closed, so state, not fd, tells
// whether it is still open.
struct Conn {
  int fd = -1;
  State state = State::connecting;
  std::string out;
  size_t sent = 0;
  std::string in;
  Clock::time_point started;
  Clock::time_point first_event{};
  Clock::time_point ended{};
  bool got_event = false;
  std::string why;
};

// Finds the line that starts with field, which must include the colon. strtol skips the padding
// and stops at the unit, so "VmRSS:   2048 kB" gives 2048. A process that has gone or a missing
// field gives 0.
long ReadKiB(int pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

double CpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
  // counted from the last ')'.
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping ") " lands on field 3, which is why the loop counts from 3 up to user time (14) and
  // system time (15). Both are in clock ticks: 250 + 50 ticks at 100 per second give 3.0 s.
  std::istringstream rest(s.substr(close + 2));
  std::string tok;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> tok; ++i) {
    if (i == 14) utime = std::strtol(tok.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtol(tok.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The Threads line has the same layout without a unit, so the number read is a plain count.
int Threads(int pid) { return static_cast<int>(ReadKiB(pid, "Threads:")); }

// The error_code overloads keep a vanished process or an unreadable directory from throwing; the
// count reached so far is returned, 0 if the directory could not be opened.
int OpenFds(int pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// v is a copy, so sorting leaves the caller's order alone. With 10 values, p 0.5 picks index 5,
// the sixth smallest; p 1.0 would give index 10 and is clamped to 9, the maximum.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The body ended: chunked terminator seen, or a Content-Length body complete.
bool ResponseComplete(const std::string& in) {
  const auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const std::string head = in.substr(0, head_end);
  std::string lower = head;
  // Header names are case-insensitive, so the searches below run on a lowercased copy.
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    return in.size() >= 5 && in.compare(in.size() - 5, 5, "0\r\n\r\n") == 0;
  }
  const auto cl = lower.find("content-length:");
  if (cl != std::string::npos) {
    // 15 is the length of "content-length:", and the 4 below is the blank line. With head_end at
    // 100 and a length of 20, the response is complete from 124 bytes on.
    const size_t n = std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
    return in.size() >= head_end + 4 + n;
  }
  // With neither header the end cannot be recognised, so main counts such a response as failed
  // once the peer closes.
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--host") o.host = v;
    else if (k == "--port") o.port = std::atoi(v.c_str());
    else if (k == "--n") o.n = std::atoi(v.c_str());
    else if (k == "--bot") o.bot = v;
    else if (k == "--pid") o.pid = std::atoi(v.c_str());
    else if (k == "--timeout") o.timeout_s = std::atoi(v.c_str());
    else if (k == "--rate") o.connect_rate = std::atoi(v.c_str());
    else if (k == "--concurrency") o.concurrency = std::atoi(v.c_str());
    else if (k == "--expect") o.expect = v;
    else { std::fprintf(stderr, "unknown option %s\n", k.c_str()); return 2; }
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr);

  const int ep = epoll_create1(0);
  std::vector<Conn> conns(o.n);
  const long rss_before = o.pid ? ReadKiB(o.pid, "VmRSS:") : 0;
  const double cpu_before = o.pid ? CpuSeconds(o.pid) : 0;
  long rss_peak = rss_before, rss_all_open = 0;
  int threads_peak = 0, fds_peak = 0;
  const auto t0 = Clock::now();
  const auto deadline = t0 + std::chrono::seconds(o.timeout_s);
  int opened = 0, finished = 0, open_now = 0, open_peak = 0;
  int streaming_now = 0, streaming_peak = 0, streamed = 0;  // first event seen, not yet ended
  auto last_sample = t0;
  auto last_fd_sample = t0 - std::chrono::seconds(1);

  std::vector<epoll_event> events(4096);
  while (finished < o.n && Clock::now() < deadline) {
    // Open new connections at the configured rate.
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    int allowed = std::min(o.n, static_cast<int>(elapsed * o.connect_rate) + 1);
    if (o.concurrency > 0) allowed = std::min(o.n, finished + o.concurrency);
    for (; opened < allowed; ++opened) {
      Conn& c = conns[opened];
      c.started = Clock::now();
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.fd < 0) { c.state = State::failed; c.why = std::string("socket: ") + std::strerror(errno); ++finished; continue; }
      const std::string body = "{\"botId\":\"" + o.bot + "\",\"chatId\":\"load-" + std::to_string(getpid()) + "-" +
                               std::to_string(opened) + "\",\"messages\":[{\"role\":\"user\",\"content\":\"Hello, what can you do?\"}]}";
      c.out = "POST /api/ai-chat/message HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n"
              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body;
      const int r = connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      if (r < 0 && errno != EINPROGRESS) { c.state = State::failed; c.why = std::string("connect: ") + std::strerror(errno); close(c.fd); ++finished; continue; }
      epoll_event ev{};
      ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
      ev.data.u32 = static_cast<uint32_t>(opened);
      epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
      ++open_now;
      open_peak = std::max(open_peak, open_now);
    }

    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int i = 0; i < n; ++i) {
      Conn& c = conns[events[i].data.u32];
      if (c.state == State::done || c.state == State::failed) continue;
      auto fail = [&](std::string why) {
        if (c.got_event) --streaming_now;
        c.state = State::failed;
        c.why = std::move(why);
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        ++finished;
        --open_now;
      };
      if (c.state == State::connecting || c.state == State::sending) {
        if (events[i].events & EPOLLOUT) {
          c.state = State::sending;
          const ssize_t w = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
          if (w < 0 && errno != EAGAIN) { fail(std::string("send: ") + std::strerror(errno)); continue; }
          if (w > 0) c.sent += static_cast<size_t>(w);
          if (c.sent == c.out.size()) {
            c.state = State::reading;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u32 = events[i].data.u32;
            epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
          }
        }
      }
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        char buf[16384];
        bool closed = false;
        for (;;) {
          const ssize_t r = recv(c.fd, buf, sizeof buf, 0);
          if (r > 0) { c.in.append(buf, static_cast<size_t>(r)); continue; }
          if (r == 0) closed = true;
          else if (errno != EAGAIN) closed = true;
          break;
        }
        if (!c.got_event && c.in.find("data: ") != std::string::npos) {
          c.got_event = true;
          c.first_event = Clock::now();
          ++streamed;
          streaming_peak = std::max(streaming_peak, ++streaming_now);
        }
        if (c.in.size() >= 12 && c.in.compare(0, 12, "HTTP/1.1 200") != 0) {
          fail("status: " + c.in.substr(9, 3));
          continue;
        }
        if (ResponseComplete(c.in) || closed) {
          if (!c.got_event) { fail(closed ? "closed before any event" : "no event"); continue; }
          if (!ResponseComplete(c.in)) { fail("closed before the end of the response"); continue; }
          if (!o.expect.empty() && c.in.find(o.expect) == std::string::npos) {
            std::string why = "answer without the expected text";
            if (c.in.find("technical difficulties") != std::string::npos) why += " (technical difficulties)";
            else if (const auto p = c.in.find("data: AI service"); p != std::string::npos)
              why += " (" + c.in.substr(p + 6, c.in.find('\n', p) - p - 6) + ")";
            else if (const auto q = c.in.find("data: Failed"); q != std::string::npos)
              why += " (" + c.in.substr(q + 6, c.in.find('\n', q) - q - 6) + ")";
            fail(why);
            continue;
          }
          c.state = State::done;
          c.ended = Clock::now();
          --streaming_now;
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          close(c.fd);
          ++finished;
          --open_now;
          c.in.clear();
          c.in.shrink_to_fit();
        }
      }
    }
    if (o.pid && Clock::now() - last_sample > std::chrono::milliseconds(200)) {
      last_sample = Clock::now();
      const long rss = ReadKiB(o.pid, "VmRSS:");
      rss_peak = std::max(rss_peak, rss);
      threads_peak = std::max(threads_peak, Threads(o.pid));
      // "With all open": while as many streams were open as ever in this run.
      if (streaming_now == streaming_peak && streaming_peak > 0) rss_all_open = std::max(rss_all_open, rss);
      if (Clock::now() - last_fd_sample > std::chrono::seconds(1)) {
        last_fd_sample = Clock::now();
        fds_peak = std::max(fds_peak, OpenFds(o.pid));
      }
    }
  }

  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  int done = 0;
  std::map<std::string, int> reasons;
  std::vector<double> ttfe, total;
  for (auto& c : conns) {
    if (c.state == State::done) {
      ++done;
      ttfe.push_back(std::chrono::duration<double, std::milli>(c.first_event - c.started).count());
      total.push_back(std::chrono::duration<double, std::milli>(c.ended - c.started).count());
    } else {
      ++reasons[c.state == State::failed ? c.why : "unfinished at timeout"];
      if (c.fd >= 0 && c.state != State::failed) close(c.fd);
    }
  }
  std::printf("turns: %d  completed: %d  failed: %d  wall: %.1f s  peak open: %d connections, %d streams\n", o.n,
              done, o.n - done, wall, open_peak, streaming_peak);
  for (auto& [why, count] : reasons) std::printf("  failed: %d x %s\n", count, why.c_str());
  std::printf("time to first event: p50 %.1f ms  p95 %.1f ms  p99 %.1f ms  max %.1f ms\n", Percentile(ttfe, 0.5),
              Percentile(ttfe, 0.95), Percentile(ttfe, 0.99), Percentile(ttfe, 1.0));
  std::printf("whole turn: p50 %.1f ms  p99 %.1f ms  max %.1f ms  turns/s %.1f\n", Percentile(total, 0.5),
              Percentile(total, 0.99), Percentile(total, 1.0), wall > 0 ? done / wall : 0.0);
  if (o.pid) {
    const double cpu = CpuSeconds(o.pid) - cpu_before;
    std::printf("service: rss before %ld KiB  peak %ld KiB  with all open %ld KiB  threads peak %d  fds peak %d\n",
                rss_before, rss_peak, rss_all_open, threads_peak, fds_peak);
    // Streams hold most of their memory late (their answers grow), after
    // the moment the most were open; the peak is the honest measure.
    std::printf("service: memory per open stream %.1f KiB (peak rss - rss before) / streams open at once  "
                "cpu %.1f s (%.0f%% of one core over the run), %.1f ms per stream\n",
                static_cast<double>(rss_peak - rss_before) / std::max(1, streaming_peak), cpu, 100.0 * cpu / wall,
                1000.0 * cpu / std::max(1, streamed));
    std::printf("service: descriptors per open stream %.2f (fds peak / streams open at once)\n",
                static_cast<double>(fds_peak) / std::max(1, streaming_peak));
  }
  return done == o.n ? 0 : 1;
}

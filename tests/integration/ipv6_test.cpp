// IPv6 clients against the built service: one subscriber's /64 holds only
// its share of connections, however many of its addresses it uses.
//
// Loopback has only ::1, so the test runs in a forked child inside a network
// namespace of its own (the machine's network is never touched) where a
// whole prefix is local. The test database stays outside; the child reaches
// it through its Unix socket, which socat offers on the namespace's
// loopback. Skipped where a namespace cannot be made or socat is missing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kSkip = 77;

// A connection from `from` (bound without being on an interface: the
// namespace routes the prefix to loopback) to [::1]:port; -1 on failure.
int ConnectV6(const std::string& from, unsigned short port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
  sockaddr_in6 src{};
  src.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, from.c_str(), &src.sin6_addr);
  sockaddr_in6 dst{};
  dst.sin6_family = AF_INET6;
  dst.sin6_port = htons(port);
  dst.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status of GET /healthz on a connection of its own; 0 when none came.
int Healthz(int fd) {
  if (fd < 0) return 0;
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: chat.velto.test\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64] = {};
  const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  return n >= 12 ? std::atoi(buf + 9) : 0;
}

// Connections the service has neither answered nor closed.
int StillOpen(const std::vector<int>& fds) {
  int open = 0;
  for (int fd : fds) {
    char c;
    open += fd >= 0 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
  return open;
}

// In the child: prints "held same next local" and returns 0, or kSkip, or
// another code when the service did not start.
int Child(itest::MariaDB& mdb) {
  if (::unshare(CLONE_NEWNET) != 0) return kSkip;
  if (std::system("ip link set lo up && ip -6 route add local 2001:db8::/32 dev lo") != 0) return kSkip;
  if (std::system("command -v socat >/dev/null") != 0) return kSkip;
  const pid_t socat = ::fork();
  if (socat == 0) {
    const std::string listen = "TCP-LISTEN:" + mdb.Env().port + ",bind=127.0.0.1,fork,reuseaddr";
    const std::string unix = "UNIX-CONNECT:" + mdb.Dir() + "/mysqld.sock";
    ::execlp("socat", "socat", listen.c_str(), unix.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int code = 0;
  {
    itest::Upstreams up;
    itest::ServiceProcess svc(mdb, up, {{"HTTP_MAX_CONNECTIONS_PER_IP", "20"}});
    std::ofstream(itest::fs::path(svc.Dir()) / ".env.production").flush();
    std::this_thread::sleep_for(200ms);  // socat listening
    if (!svc.Start()) {
      std::printf("service did not start: %s\n", svc.Stderr().c_str());
      code = 3;
    } else {
      std::vector<int> fds;
      for (int i = 1; i <= 200; ++i) {
        char from[64];
        std::snprintf(from, sizeof from, "2001:db8:0:64:%x::%x", i, i);
        fds.push_back(ConnectV6(from, svc.Port()));
      }
      std::this_thread::sleep_for(1500ms);
      const int held = StillOpen(fds);
      const int same = Healthz(ConnectV6("2001:db8:0:64::ffff", svc.Port()));
      const int next = Healthz(ConnectV6("2001:db8:0:65::1", svc.Port()));
      const int local = Healthz(ConnectV6("::1", svc.Port()));
      std::printf("%d %d %d %d\n", held, same, next, local);
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    }
  }
  ::kill(socat, SIGTERM);
  ::waitpid(socat, nullptr, 0);
  std::fflush(stdout);
  return code;
}

// 10,050 connections from one /64 each held an idle connection and every
// other client got 503: the cap counted whole IPv6 addresses.
TEST(HostileIPv6Test, OneSlash64HoldsOnlyItsShare) {
  itest::MariaDB& mdb = itest::SharedMariaDB();
  ITEST_REQUIRE_DB(mdb);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    const int code = Child(mdb);
    std::fflush(stdout);
    ::_exit(code);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkip) {
    GTEST_SKIP() << "no network namespace (or no socat) to be had here";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status << ": " << text;
  int held = -1, same = 0, next = 0, local = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "%d %d %d %d", &held, &same, &next, &local), 4) << text;
  std::cout << "[ IPV6     ] held " << held << " of 200 from one /64; same /64 " << same << ", next /64 " << next
            << ", ::1 " << local << "\n";
  EXPECT_LE(held, 20) << "connections held for one /64";
  EXPECT_EQ(same, 503) << "the /64 is at its cap";
  EXPECT_EQ(next, 200) << "the next /64 is another client";
  EXPECT_EQ(local, 200);
}

}  // namespace

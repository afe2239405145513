// The connection caps of a real server: one IPv6 /64 holds only its share,
// and a listener whose idle connections give way stays reachable.
//
// Loopback has only ::1, so the IPv6 test runs in a network namespace of its
// own (a forked child: the machine's network is never touched) where a whole
// /64 is local; it is skipped where namespaces cannot be made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http/raw_client.hpp"
#include "http/server.hpp"

namespace {

using namespace std::chrono_literals;

// A connection from `from` (bound even though no interface has it: the
// namespace routes the whole prefix to loopback) to [::1]:port; -1 on failure.
int ConnectV6(const std::string& from, unsigned short port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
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

// The status of one GET on a connection of its own, 0 when none came.
int GetStatus(int fd) {
  if (fd < 0) return 0;
  const std::string req = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64] = {};
  const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  return n >= 12 ? std::atoi(buf + 9) : 0;
}

// Runs in the child, inside its namespace: 200 idle connections from
// addresses of one /64, then one request from that /64, one from the next
// /64 and one from ::1. Prints "held refused same other local".
int SlashSixtyFourChild() {
  if (::unshare(CLONE_NEWNET) != 0) return 77;
  if (std::system("ip link set lo up && ip -6 route add local 2001:db8::/32 dev lo") != 0) return 77;
  http::ServerOptions options;
  options.max_connections_per_ip = 20;
  http::Server server([](http::ResponseWriter& w, const http::Request&) { w.Write("ok"); }, options);
  if (!server.Listen("::1", 0)) return 2;
  std::thread serve([&] { (void)server.Serve(); });
  std::vector<int> fds;
  int refused = 0;
  for (int i = 1; i <= 200; ++i) {
    char from[64];
    std::snprintf(from, sizeof from, "2001:db8:0:64:%x::%x", i, i);
    const int fd = ConnectV6(from, server.Port());
    if (fd < 0) ++refused;
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  const std::size_t held = server.OpenConnections();
  const int same = GetStatus(ConnectV6("2001:db8:0:64::ffff", server.Port()));
  const int other = GetStatus(ConnectV6("2001:db8:0:65::1", server.Port()));
  const int local = GetStatus(ConnectV6("::1", server.Port()));
  std::printf("%zu %d %d %d %d\n", held, refused, same, other, local);
  std::fflush(stdout);
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  server.Stop();
  serve.join();
  return 0;
}

TEST(ConnectionCapsTest, OneIPv6Slash64HoldsOnlyItsShare) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::_exit(SlashSixtyFourChild());
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace to be had here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status << ": " << text;
  std::size_t held = 0;
  int refused = 0, same = 0, other = 0, local = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "%zu %d %d %d %d", &held, &refused, &same, &other, &local), 5) << text;
  EXPECT_EQ(refused, 0) << "every connection is accepted, then answered";
  EXPECT_LE(held, 20u) << "connections held for one /64";
  EXPECT_EQ(same, 503) << "the /64 is at its cap";
  EXPECT_EQ(other, 200) << "the next /64 is another client";
  EXPECT_EQ(local, 200);
}

// A listener for a few known clients: at its cap, a new connection takes the
// place of one waiting idle, so idle connections cannot shut the scraper out.
TEST(ConnectionCapsTest, IdleConnectionsGiveWayWhenAsked) {
  for (const bool giveWay : {false, true}) {
    http::ServerOptions options;
    options.max_connections = 8;
    options.max_connections_per_ip = 0;
    options.close_idle_when_full = giveWay;
    http::Server server([](http::ResponseWriter& w, const http::Request&) { w.Write("ok"); }, options);
    ASSERT_TRUE(server.Listen("127.0.0.1", 0));
    std::thread serve([&] { (void)server.Serve(); });
    std::vector<std::unique_ptr<httptest::RawConn>> idle;
    for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<httptest::RawConn>(server.Port()));
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(server.OpenConnections(), 9u) << "give way " << giveWay;
    for (int i = 0; i < 3; ++i) {
      httptest::RawConn c(server.Port());
      ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
      auto r = c.ReadResponse();
      ASSERT_TRUE(r) << "give way " << giveWay;
      EXPECT_EQ(r->status, giveWay ? 200 : 503) << "give way " << giveWay;
    }
    idle.clear();
    server.Stop();
    serve.join();
  }
}

}  // namespace

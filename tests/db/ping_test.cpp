// The readiness ping (Pool::Ping with a limit) and the pool's state for the
// metrics: the ping never waits for the pool and gives up on a server that
// does not answer within its limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <string>

#include "app/settings.hpp"
#include "db/pool.hpp"
#include "db/testdb.hpp"
#include "metrics/metrics.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<db::Pool> OwnPool(db::Settings s, int size) {
  s.max_open_conns = size;
  auto p = db::Pool::Open(s);
  EXPECT_TRUE(p) << p.error().message;
  return p ? std::move(*p) : nullptr;
}

// A TCP port that accepts connections (the kernel completes them) and never
// says a word: a server that hangs.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

TEST(ReadinessPingTest, AnswersOnItsOwnConnectionEvenWhenThePoolIsExhausted) {
  VELTO_REQUIRE_DB();
  auto pool = OwnPool(app::LoadSettingsOrExit().database, 1);
  ASSERT_TRUE(pool);
  auto held = pool->Acquire();
  ASSERT_TRUE(held);
  for (int i = 0; i < 3; ++i) {
    auto st = pool->Ping(1s);
    EXPECT_TRUE(st) << st.error().message;
  }
  EXPECT_EQ(pool->OpenConnections(), 1) << "the ping's connection is not one of the pool's";
}

struct DownCase {
  const char* name;
  bool silent;  // accepts and hangs, instead of refusing
};

class ReadinessPingDownTest : public testing::TestWithParam<DownCase> {};

TEST_P(ReadinessPingDownTest, FailsWithinAboutItsLimit) {
  SilentServer silent;
  // Port 1 refuses at once.
  db::Settings s{"u", "p", "127.0.0.1", GetParam().silent ? silent.Port() : "1", "d"};
  auto pool = OwnPool(s, 4);
  ASSERT_TRUE(pool);
  const auto start = Clock::now();
  auto st = pool->Ping(1s);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().code == common::Code::unavailable ||
              st.error().code == common::Code::deadline_exceeded)
      << st.error().message;
  // The connect and read limits are one second each; never the pool's ten.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(pool->OpenConnections(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, ReadinessPingDownTest,
                         testing::Values(DownCase{"Refusing", false}, DownCase{"Hanging", true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(PoolStatsTest, CountsLeasesAndWaitersAndTimesTheWait) {
  VELTO_REQUIRE_DB();
  auto pool = OwnPool(app::LoadSettingsOrExit().database, 1);
  ASSERT_TRUE(pool);
  const double waits = metrics::ValueForTest("velto_db_pool_wait_seconds");
  auto held = pool->Acquire();
  ASSERT_TRUE(held);
  EXPECT_EQ(pool->CurrentStats().in_use, 1);
  auto waiter = std::async(std::launch::async, [&] { return pool->QueryInt("SELECT 7"); });
  const auto deadline = Clock::now() + 5s;
  while (pool->CurrentStats().waiting == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const db::Pool::Stats during = pool->CurrentStats();
  EXPECT_EQ(during.open, 1);
  EXPECT_EQ(during.in_use, 1);
  EXPECT_EQ(during.waiting, 1);
  *held = db::Lease();
  auto n = waiter.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 7);
  const db::Pool::Stats after = pool->CurrentStats();
  EXPECT_EQ(after.in_use, 0);
  EXPECT_EQ(after.waiting, 0);
  EXPECT_EQ(metrics::ValueForTest("velto_db_pool_wait_seconds"), waits + 2);
}

}  // namespace

// Turn budgets: how many events a key may spend, how the wait is told, how
// the budget comes back, and that the table of keys stays bounded.
#include "handlers/limits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "http/recorder.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that moves only when a test calls Advance, so waits can be compared to the second. The
// function from Fn refers to this object, which must outlive the limiter using it; the tests
// declare it first.
class FakeTime {
 public:
  handlers::RateLimiter::Clock Fn() {
    return [this] { return now_; };
  }
  void Advance(Clock::duration d) { now_ += d; }

 private:
  Clock::time_point now_ = Clock::time_point{} + 1000h;
};

// One step: advance the clock, then take for a key; nullopt = allowed.
struct Step {
  Clock::duration advance;
  const char* key;
  std::optional<std::chrono::seconds> refused;
};

struct BudgetCase {
  const char* name;
  std::size_t perMinute;
  std::vector<Step> steps;
};
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

// Takes with the clock standing still, all expected to pass; with n equal to the budget they spend
// it to the last turn.
std::vector<Step> Burst(std::size_t n, const char* key = "a") {
  return std::vector<Step>(n, Step{0s, key, std::nullopt});
}
std::vector<Step> Then(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Turns come back one per 60 s / perMinute: 20 s apart for 3, 30 s for 2. In
// WaitRoundsUpToWholeSeconds 19.5 s remain after 500 ms and are told as 20 s; 19 s later 0.5 s
// remain and are told as 1 s, so a client that waits as told does not come too early.
const std::vector<BudgetCase> kBudgetCases = {
    {"WholeMinuteAtOnceThenRefusedWithWait", 3,
     Then(Burst(3), {{0s, "a", 20s}, {0s, "a", 20s}})},
    {"OneComesBackPerInterval", 3,
     Then(Burst(3), {{19s, "a", 1s}, {1s, "a", std::nullopt}, {0s, "a", 20s}})},
    {"WaitRoundsUpToWholeSeconds", 3, Then(Burst(3), {{500ms, "a", 20s}, {19s, "a", 1s}})},
    {"RefusedTakesAreNotCounted", 2,
     Then(Burst(2), {{0s, "a", 30s}, {0s, "a", 30s}, {30s, "a", std::nullopt}})},
    {"IdleKeyStartsWithAFullBudget", 2, Then(Burst(2), Then({{5min, "a", std::nullopt}}, Burst(1)))},
    {"KeysAreCountedApart", 1, {{0s, "a", std::nullopt}, {0s, "b", std::nullopt}, {0s, "a", 60s}}},
    {"OffAllowsEverything", 0, Burst(1000)},
    {"OnePerMinute", 1, {{0s, "a", std::nullopt}, {59s, "a", 1s}, {1s, "a", std::nullopt}}},
};

class Budgets : public testing::TestWithParam<BudgetCase> {};

TEST_P(Budgets, Table) {
  const BudgetCase& c = GetParam();
  FakeTime time;
  handlers::RateLimiter limiter(c.perMinute, 100, time.Fn());
  EXPECT_EQ(limiter.Enabled(), c.perMinute > 0);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    // The clock moves before the take, so {19s, "a", 1s} asks 19 s after the step before it.
    time.Advance(s.advance);
    EXPECT_EQ(limiter.Take(s.key), s.refused) << "step " << i;
  }
}

// gtest builds the test name from the case name, which must be unique in its table and free of
// blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(Limiter, Budgets, testing::ValuesIn(kBudgetCases),
                         [](const auto& i) { return std::string(i.param.name); });

// However many addresses arrive, the table holds at most maxKeys; keys that
// have earned their budget back leave it.
TEST(RateLimiterTable, StaysBoundedWhateverKeysArrive) {
  FakeTime time;
  handlers::RateLimiter limiter(30, 1000, time.Fn());
  // Time stands still, so no key earns its turn back and a sweep has nothing to remove: the cap
  // alone must keep the table at 1000.
  for (int i = 0; i < 50000; ++i) (void)limiter.Take("10.0." + std::to_string(i));
  EXPECT_LE(limiter.TrackedKeys(), 1000u);

  // A key already in the table stays limited while it is full.
  handlers::RateLimiter small(1, 2, time.Fn());
  EXPECT_EQ(small.Take("a"), std::nullopt);
  EXPECT_EQ(small.Take("b"), std::nullopt);
  EXPECT_EQ(small.Take("c"), std::nullopt);  // full of keys in debt: passes uncounted
  EXPECT_EQ(small.Take("a"), 60s);
  EXPECT_EQ(small.TrackedKeys(), 2u);

  // A minute on, every key has paid: the next call sweeps them all.
  time.Advance(61s);
  // At 30 a minute one take is paid back after 2 s, so after 61 s only the new key is left.
  EXPECT_EQ(limiter.Take("fresh"), std::nullopt);
  EXPECT_EQ(limiter.TrackedKeys(), 1u);
}

// Concurrent turns of one client spend its budget exactly once each.
TEST(RateLimiterTable, ManyThreadsSpendOneBudgetExactly) {
  // The clock is not advanced, so no turn comes back while the threads run and the total is exact:
  // 8 threads with 50 takes make 400 tries for 100 turns.
  FakeTime time;
  handlers::RateLimiter limiter(100, 1000, time.Fn());
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (!limiter.Take("203.0.113.9")) ++allowed;
        (void)limiter.Take("other-" + std::to_string(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), 100);
}

struct KeyCase {
  const char* name;
  const char* ip;
  const char* key;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// An IPv6 address is reduced to its first 64 bits, so the two 2001:db8:1:2 addresses share one
// budget and changing the rest gains no turns. An IPv4 address mapped into IPv6 gives the same key
// as its plain form.
const std::vector<KeyCase> kKeyCases = {
    {"IPv4", "203.0.113.7", "203.0.113.7"},
    {"IPv6ByNetwork", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
    {"IPv6SameNetwork", "2001:db8:1:2::1", "2001:db8:1:2::/64"},
    {"IPv6Loopback", "::1", "::/64"},
    {"IPv4Mapped", "::ffff:203.0.113.7", "203.0.113.7"},
    {"Empty", "", ""},
    {"NotAnAddress", "unix-socket", "unix-socket"},
};

class ClientKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(ClientKeys, Table) { EXPECT_EQ(handlers::ClientKey(GetParam().ip), GetParam().key); }

INSTANTIATE_TEST_SUITE_P(Addresses, ClientKeys, testing::ValuesIn(kKeyCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Bounds the size of a key as maxKeys bounds their number.
TEST(ClientKeys, LongTextIsCut) {
  EXPECT_EQ(handlers::ClientKey(std::string(1000, 'x')), std::string(64, 'x'));
}

TEST(TooManyRequests, PlainTextWithRetryAfterReadableAcrossOrigins) {
  http::ResponseRecorder w;
  // Set before the call, because Access-Control-Expose-Headers is added only where an allowed
  // origin is already present; without it a browser hides Retry-After from scripts of another
  // origin.
  w.Header().Set("Access-Control-Allow-Origin", "https://shop.example");
  handlers::TooManyRequests(w, 17s);
  EXPECT_EQ(w.Status(), 429);
  EXPECT_EQ(w.Body(), "Too many requests, please wait a moment\n");
  const http::Headers& h = w.HeaderFields();
  EXPECT_EQ(h.Get("Retry-After"), "17");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "https://shop.example");
  EXPECT_EQ(h.Get("Access-Control-Expose-Headers"), "Retry-After");

  http::ResponseRecorder bare;
  handlers::TooManyRequests(bare, 1s);
  EXPECT_FALSE(bare.HeaderFields().Has("Access-Control-Expose-Headers"));
}

}  // namespace

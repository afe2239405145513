#include "handlers/limits.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "handlers/settings.hpp"
#include "http/limits.hpp"
#include "logger/logger.hpp"
#include "logger/sanitize.hpp"

namespace handlers {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTooManyRequests = "Too many requests, please wait a moment";

// Keys in debt are few in normal traffic; a full table is swept at most this
// often, so a flood of new keys cannot make every call walk it.
constexpr auto kFullSweepEvery = 1s;
// Keys that paid their debt are dropped at least this often.
constexpr auto kSweepEvery = 60s;

// 30 per minute gives 2 s. Zero is caught first because it would divide by zero.
std::chrono::nanoseconds IntervalFor(std::size_t perMinute) {
  return perMinute == 0 ? std::chrono::nanoseconds(0)
                        : std::chrono::nanoseconds(60s) / static_cast<std::int64_t>(perMinute);
}

}  // namespace

// The tolerance is one interval short of the full minute. With 30 per minute it is 58 s: after 29
// events at once the key is 58 s ahead and the 30th still passes, after which it is 60 s ahead and
// the 31st is refused. tolerance_ reads interval_, so interval_ must stay declared before it.
RateLimiter::RateLimiter(std::size_t perMinute, std::size_t maxKeys, Clock now)
    : perMinute_(perMinute),
      maxKeys_(maxKeys == 0 ? 1 : maxKeys),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      interval_(IntervalFor(perMinute)),
      tolerance_(perMinute == 0 ? std::chrono::nanoseconds(0)
                                : interval_ * static_cast<std::int64_t>(perMinute - 1)) {}

// The caller must hold mu_. Dropping a key whose moment has passed loses nothing, because Take
// would start it again from now anyway.
void RateLimiter::sweep_locked(Time now) {
  std::erase_if(due_, [now](const auto& kv) { return kv.second <= now; });
  lastSweep_ = now;
}

std::optional<std::chrono::seconds> RateLimiter::Take(const std::string& key) {
  if (perMinute_ == 0) return std::nullopt;
  const Time now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  if (now - lastSweep_ >= kSweepEvery) sweep_locked(now);
  auto it = due_.find(key);
  if (it == due_.end()) {
    // The size is tested again after the sweep, which may free nothing or be skipped because the
    // last one was under a second ago.
    if (due_.size() >= maxKeys_ && now - lastSweep_ >= kFullSweepEvery) sweep_locked(now);
    if (due_.size() >= maxKeys_) return std::nullopt;  // let through uncounted
    due_.emplace(key, now + interval_);
    return std::nullopt;
  }
  // A key whose debt has ended starts again from now.
  const Time due = std::max(it->second, now);
  // With 30 per minute and a key 60 s ahead, the wait is 60 - 58 = 2 s.
  if (due - now > tolerance_) {
    const auto wait = due - tolerance_ - now;
    // Rounded up, since a client told 1 s for a wait of 1.2 s would come back too early and be
    // refused again.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
    return std::max(seconds, std::chrono::seconds(1));
  }
  // Refusals return above without touching the entry, so retrying does not lengthen the wait.
  it->second = due + interval_;
  return std::nullopt;
}

std::size_t RateLimiter::TrackedKeys() const {
  std::lock_guard<std::mutex> lock(mu_);
  return due_.size();
}

std::string ClientKey(std::string_view ip) {
  const std::string_view text = ip.substr(0, 64);
  const auto a = http::IPAddress::Parse(text);
  if (!a) return std::string(text);
  if (a->IsV4()) return a->ToString();
  return http::ClientNetwork(*a).ToString() + "/64";
}

RateLimiter& ClientTurnLimiter() {
  static RateLimiter limiter(CurrentSettings()->turnsPerMinutePerIP, CurrentSettings()->rateLimitMaxKeys);
  return limiter;
}

RateLimiter& BotTurnLimiter() {
  static RateLimiter limiter(CurrentSettings()->turnsPerMinutePerBot, CurrentSettings()->rateLimitMaxKeys);
  return limiter;
}

bool FirstRefusalThisMinute(const std::string& key) {
  static RateLimiter once(1, CurrentSettings()->rateLimitMaxKeys);
  return !once.Take(key).has_value();
}

namespace {

void AskToWait(http::ResponseWriter& w, std::chrono::seconds retryAfter, std::string_view text,
               int status) {
  http::Headers& h = w.Header();
  h.Set("Retry-After", std::to_string(retryAfter.count()));
  // A page on another origin may read the status and body already; the
  // wait is a header it must be allowed to see.
  if (h.Has("Access-Control-Allow-Origin")) h.Set("Access-Control-Expose-Headers", "Retry-After");
  http::Error(w, text, status);
}

}  // namespace

void TooManyRequests(http::ResponseWriter& w, std::chrono::seconds retryAfter) {
  AskToWait(w, retryAfter, kTooManyRequests, 429);
}

void TemporarilyUnavailable(http::ResponseWriter& w, std::chrono::seconds retryAfter) {
  AskToWait(w, retryAfter, "Service temporarily unavailable", 503);
}

bool SpendClientTurn(RateLimiter* limiter, const http::Request& r, http::ResponseWriter& w) {
  if (limiter == nullptr) return true;
  const std::string client = ClientKey(r.client_ip);
  const auto wait = limiter->Take(client);
  if (!wait) return true;
  if (FirstRefusalThisMinute("client " + client)) {
    logger::Info("Turn limit reached for client %s, retry after %d s", logger::Sanitize(client),
                 wait->count());
  }
  TooManyRequests(w, *wait);
  return false;
}

}  // namespace handlers

// handlers/limits.hpp: what one client or one bot may make the service spend.
//
// Every turn costs model calls the operator pays for, so turns are budgeted
// per minute, per client address (RATE_LIMIT_TURNS_PER_MINUTE_PER_IP, shared
// with conversion reports) and per bot (RATE_LIMIT_TURNS_PER_MINUTE_PER_BOT);
// a request over budget is answered 429 before anything is stored or asked.
//
//   if (!handlers::SpendClientTurn(&handlers::ClientTurnLimiter(), r, w)) return;  // 429 sent
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "handlers/settings.hpp"
#include "http/types.hpp"

namespace handlers {

inline constexpr std::size_t kDefaultTurnsPerMinutePerIP = Settings{}.turnsPerMinutePerIP;
inline constexpr std::size_t kDefaultTurnsPerMinutePerBot = Settings{}.turnsPerMinutePerBot;  // off
inline constexpr std::size_t kDefaultRateLimitMaxKeys = Settings{}.rateLimitMaxKeys;

// `perMinute` events per key and minute (0: no limit). A key may spend the
// minute's budget at once and then earns one event back every
// 60 s / perMinute; refused events are not counted. At most `maxKeys` keys are
// remembered: keys that have earned their whole budget back are swept, and
// when the table is full of keys still in debt a new key passes uncounted
// rather than being refused. Thread-safe: one lock and one hash lookup a call.
class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit RateLimiter(std::size_t perMinute, std::size_t maxKeys = kDefaultRateLimitMaxKeys,
                       Clock now = {});

  bool Enabled() const { return perMinute_ > 0; }

  // Counts one event for key. nullopt when it is allowed; otherwise the wait
  // until the next one would be (whole seconds, at least one).
  std::optional<std::chrono::seconds> Take(const std::string& key);

  std::size_t TrackedKeys() const;

 private:
  using Time = std::chrono::steady_clock::time_point;
  void sweep_locked(Time now);

  const std::size_t perMinute_;
  const std::size_t maxKeys_;
  const Clock now_;
  const std::chrono::nanoseconds interval_;   // one event earned back
  const std::chrono::nanoseconds tolerance_;  // how far ahead of now a key may run

  mutable std::mutex mu_;
  // The moment each key will have earned everything back (its debt ends).
  std::unordered_map<std::string, Time> due_;  // guarded by mu_
  Time lastSweep_{};                           // guarded by mu_
};

// The key a client address is counted under: an IPv4 address as written
// (also when IPv4-mapped), an IPv6 address by its /64 network
// (http::ClientNetwork, as the connection cap counts it), any other text as
// is, cut to 64 bytes.
std::string ClientKey(std::string_view ip);

// The process-wide limiters, built at their first use from the settings in
// force (handlers/settings.hpp).
RateLimiter& ClientTurnLimiter();
RateLimiter& BotTurnLimiter();

// Whether a refusal by a turn budget is to be logged: the first one for `key`
// in each minute (a client over budget may send thousands; their count is in
// the turn metrics). Keys of clients and bots must not collide.
bool FirstRefusalThisMinute(const std::string& key);

// The 429 answer: Retry-After in seconds and a plain-text message. CORS
// headers already set stay, and the widget may read Retry-After.
void TooManyRequests(http::ResponseWriter& w, std::chrono::seconds retryAfter);

// How long a client is asked to wait when the bot could not be loaded for a
// database fault: about what the pool needs to find the server again.
inline constexpr std::chrono::seconds kDatabaseRetryAfter{5};

// The 503 answer "Service temporarily unavailable" with Retry-After, for a
// request that could not be served because the database could not be asked.
// CORS headers already set stay, and the widget may read Retry-After.
void TemporarilyUnavailable(http::ResponseWriter& w, std::chrono::seconds retryAfter = kDatabaseRetryAfter);

// Spends one turn of the request's client (null limiter: no budget). False
// when the client is over budget: the 429 is answered then (and logged once
// a minute per client).
bool SpendClientTurn(RateLimiter* limiter, const http::Request& r, http::ResponseWriter& w);

}  // namespace handlers

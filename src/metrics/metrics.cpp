#include "metrics/metrics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "metrics/process.hpp"

namespace metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;

constexpr std::array kOutcomes = {"answered", "origin_refused", "bad_request", "rate_limited", "failed",
                                  "interrupted"};
constexpr std::array kModes = {"automatic", "manual", "direct", "canned", "none"};
constexpr std::array kPeers = {"gemini", "qdrant", "embeddings", "availability", "smtp", "none"};
constexpr std::array kCallOutcomes = {"ok", "error", "timeout", "failed"};
constexpr std::array kGeminiRequests = {"automatic", "tool_answer", "direct"};
constexpr std::array<std::string_view, 7> kTools = {"send_email",     "check_availability",
                                                    "qdrant_products", "qdrant_website",
                                                    "qdrant_text",     "qdrant_files", "other"};
// The conversion types the endpoint accepts (db::kConversionTypes), then "other".
constexpr std::array<std::string_view, 6> kConversionTypes = {
    "phone_number_clicks", "whatsapp_number_clicks", "email_address_clicks",
    "booking_button_clicks", "form_submit", "other"};
constexpr std::array kMailEvents = {"queued", "sent_directly", "attempt", "attempt_failed", "delivered",
                                    "given_up"};
constexpr std::array kChatRoles = {"user", "assistant"};
constexpr std::array kStatusClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
// Seven routes plus the catch-all make 8 rows, so index 7 is "other".
constexpr std::size_t kRouteCount = std::size(kRoutes) + 1;  // + "other"

// Index of `name` in `set`, or the last index ("other").
template <std::size_t N>
std::size_t IndexOr(const std::array<std::string_view, N>& set, std::string_view name) {
  // The loop stops before the last entry, so "other" itself and an unknown name both reach the
  // fallback. With the 7 tools, "qdrant_text" gives 4 and "foo" gives 6.
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (set[i] == name) return i;
  }
  return N - 1;
}

// Compares whole strings, so callers must pass the route pattern and not the request path:
// "/static/" gives 1, but "/static/app.js" gives the "other" index, 7.
std::size_t RouteIndex(std::string_view route) {
  for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
    if (kRoutes[i] == route) return i;
  }
  return std::size(kRoutes);
}

// The inverse of RouteIndex; the constructor labels each row of http with it, so both must agree
// on where "other" sits.
std::string_view RouteName(std::size_t i) { return i < std::size(kRoutes) ? kRoutes[i] : "other"; }

// Upper bounds in seconds, which must ascend; the library adds the +Inf bucket itself. A turn of 4
// s falls in the bucket bounded by 5, and one of 200 s only in +Inf. Changing the bounds changes
// the exported series, so queries on the old bounds stop matching.
const Histogram::BucketBoundaries kTurnBuckets = {0.25, 0.5, 1, 2, 3, 5, 8, 13, 20, 30, 60, 120};
const Histogram::BucketBoundaries kFirstEventBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                        0.5,   1,    2,     3,    5,   10};
const Histogram::BucketBoundaries kCallBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                  1,     2.5,  5,     10,   30,  60,   120};
const Histogram::BucketBoundaries kPoolWaitBuckets = {0.0001, 0.0005, 0.001, 0.005, 0.01,
                                                      0.05,   0.1,    0.5,   1,     5};

// The registry and a pointer to every series, made once; afterwards only the
// series themselves change.
struct Metrics {
  // Owns the families and their series; the raw pointers below stay valid because the registry
  // lives as long as this object.
  prometheus::Registry registry;

  // Indexed [outcome][mode]. Combinations that the constructor skips stay null, so TurnFinished
  // must correct its arguments before it indexes.
  std::array<std::array<Counter*, kModes.size()>, kOutcomes.size()> turns{};
  Histogram* turn_duration = nullptr;
  Histogram* first_event = nullptr;
  Gauge* streams_open = nullptr;

  // Indexed [peer][outcome]. The row for Peer::none stays null, as does its call_duration slot,
  // and CallFinished returns early for that peer.
  std::array<std::array<Counter*, kCallOutcomes.size()>, kPeers.size()> calls{};
  std::array<Histogram*, kPeers.size()> call_duration{};
  std::array<Counter*, kGeminiRequests.size()> retries{};

  std::array<std::array<Counter*, 2>, kTools.size()> tools{};  // [tool][ok?]
  std::array<Counter*, kConversionTypes.size()> conversions{};
  std::array<Counter*, 2> embeddings_cache{};  // [hit?]

  Histogram* pool_wait = nullptr;
  Gauge* pool_open = nullptr;
  Gauge* pool_in_use = nullptr;
  Gauge* pool_waiting = nullptr;
  Counter* pool_exhausted = nullptr;
  std::array<Counter*, kChatRoles.size()> rows_lost{};
  Counter* availability_unknown = nullptr;

  std::array<Counter*, kMailEvents.size()> mail{};
  Gauge* outbox_pending = nullptr;

  std::array<std::array<Counter*, kStatusClasses.size()>, kRouteCount> http{};
  Gauge* connections_open = nullptr;
  Counter* connections_refused = nullptr;
  Counter* log_write_failures = nullptr;

  Metrics() {
    auto& turns_f = BuildCounter()
                        .Name("velto_chat_turns_total")
                        .Help("Chat turns by how they ended and the mode that answered them.")
                        .Register(registry);
    for (std::size_t o = 0; o < kOutcomes.size(); ++o) {
      for (std::size_t m = 0; m < kModes.size(); ++m) {
        // Only answered and interrupted turns have a mode; the others are all "none".
        const bool answered = o == static_cast<std::size_t>(TurnOutcome::answered) ||
                              o == static_cast<std::size_t>(TurnOutcome::interrupted);
        const bool none = m == static_cast<std::size_t>(TurnMode::none);
        if (answered == none) continue;
        turns[o][m] = &turns_f.Add({{"outcome", kOutcomes[o]}, {"mode", kModes[m]}});
      }
    }
    turn_duration = &BuildHistogram()
                         .Name("velto_chat_turn_duration_seconds")
                         .Help("From the chat request to the end of its event stream.")
                         .Register(registry)
                         .Add({}, kTurnBuckets);
    first_event = &BuildHistogram()
                       .Name("velto_chat_first_event_seconds")
                       .Help("From the chat request to the first event on its stream.")
                       .Register(registry)
                       .Add({}, kFirstEventBuckets);
    streams_open = &BuildGauge()
                        .Name("velto_event_streams_open")
                        .Help("Chat event streams being written now.")
                        .Register(registry)
                        .Add({});

    auto& calls_f = BuildCounter()
                        .Name("velto_upstream_requests_total")
                        .Help("Calls to outside services by service and outcome.")
                        .Register(registry);
    auto& call_duration_f = BuildHistogram()
                                .Name("velto_upstream_request_duration_seconds")
                                .Help("Duration of calls to outside services, streams included.")
                                .Register(registry);
    for (std::size_t p = 0; p + 1 < kPeers.size(); ++p) {  // not "none"
      for (std::size_t o = 0; o < kCallOutcomes.size(); ++o) {
        calls[p][o] = &calls_f.Add({{"peer", kPeers[p]}, {"outcome", kCallOutcomes[o]}});
      }
      call_duration[p] = &call_duration_f.Add({{"peer", kPeers[p]}}, kCallBuckets);
    }
    auto& retries_f = BuildCounter()
                          .Name("velto_gemini_retries_total")
                          .Help("Gemini requests attempted again after a failed attempt.")
                          .Register(registry);
    for (std::size_t r = 0; r < kGeminiRequests.size(); ++r) {
      retries[r] = &retries_f.Add({{"request", kGeminiRequests[r]}});
    }

    auto& tools_f = BuildCounter()
                        .Name("velto_tool_runs_total")
                        .Help("Tool runs by tool and outcome.")
                        .Register(registry);
    for (std::size_t t = 0; t < kTools.size(); ++t) {
      tools[t][0] = &tools_f.Add({{"tool", std::string(kTools[t])}, {"outcome", "error"}});
      tools[t][1] = &tools_f.Add({{"tool", std::string(kTools[t])}, {"outcome", "ok"}});
    }
    auto& conversions_f = BuildCounter()
                              .Name("velto_conversions_total")
                              .Help("Conversion events counted, by type.")
                              .Register(registry);
    for (std::size_t c = 0; c < kConversionTypes.size(); ++c) {
      conversions[c] = &conversions_f.Add({{"type", std::string(kConversionTypes[c])}});
    }
    auto& cache_f = BuildCounter()
                        .Name("velto_embeddings_cache_lookups_total")
                        .Help("Embeddings looked up in the database cache, by result.")
                        .Register(registry);
    embeddings_cache[0] = &cache_f.Add({{"result", "miss"}});
    embeddings_cache[1] = &cache_f.Add({{"result", "hit"}});

    pool_wait = &BuildHistogram()
                     .Name("velto_db_pool_wait_seconds")
                     .Help("Time a caller waited for a database connection.")
                     .Register(registry)
                     .Add({}, kPoolWaitBuckets);
    pool_open = &BuildGauge()
                     .Name("velto_db_pool_connections_open")
                     .Help("Database connections open (idle and in use).")
                     .Register(registry)
                     .Add({});
    pool_in_use = &BuildGauge()
                       .Name("velto_db_pool_connections_in_use")
                       .Help("Database connections lent out now.")
                       .Register(registry)
                       .Add({});
    pool_waiting = &BuildGauge()
                        .Name("velto_db_pool_waiting")
                        .Help("Callers waiting for a database connection now.")
                        .Register(registry)
                        .Add({});
    pool_exhausted = &BuildCounter()
                          .Name("velto_db_pool_exhausted_total")
                          .Help("Callers that found no free database connection before the pool's deadline.")
                          .Register(registry)
                          .Add({});
    auto& lost_f = BuildCounter()
                       .Name("velto_chat_rows_lost_total")
                       .Help("Chat turn rows that could not be written, retries included, by role.")
                       .Register(registry);
    for (std::size_t r = 0; r < kChatRoles.size(); ++r) rows_lost[r] = &lost_f.Add({{"role", kChatRoles[r]}});
    availability_unknown = &BuildCounter()
                                .Name("velto_tool_availability_unknown_total")
                                .Help("Turns answered without the knowledge-base check (it failed twice).")
                                .Register(registry)
                                .Add({});

    auto& mail_f = BuildCounter()
                       .Name("velto_contact_mail_events_total")
                       .Help("Contact e-mails queued, sent directly, attempted, failed, delivered, given up.")
                       .Register(registry);
    for (std::size_t e = 0; e < kMailEvents.size(); ++e) mail[e] = &mail_f.Add({{"event", kMailEvents[e]}});
    outbox_pending = &BuildGauge()
                          .Name("velto_contact_outbox_pending")
                          .Help("Contact e-mails in the outbox waiting for delivery.")
                          .Register(registry)
                          .Add({});

    auto& http_f = BuildCounter()
                       .Name("velto_http_requests_total")
                       .Help("HTTP requests by route pattern and status class.")
                       .Register(registry);
    for (std::size_t r = 0; r < kRouteCount; ++r) {
      for (std::size_t c = 0; c < kStatusClasses.size(); ++c) {
        http[r][c] = &http_f.Add({{"route", std::string(RouteName(r))}, {"code", kStatusClasses[c]}});
      }
    }
    connections_open = &BuildGauge()
                            .Name("velto_http_connections_open")
                            .Help("Client connections being served now.")
                            .Register(registry)
                            .Add({});
    connections_refused = &BuildCounter()
                               .Name("velto_http_connections_refused_total")
                               .Help("Client connections turned away because the cap was reached.")
                               .Register(registry)
                               .Add({});
    log_write_failures = &BuildCounter()
                              .Name("velto_log_write_failures_total")
                              .Help("Log lines lost because the log file could not be written.")
                              .Register(registry)
                              .Add({});
  }
};

// The local static is initialised once even when several threads make the first call together; the
// others wait until the constructor is done.
Metrics& M() {
  // Never destroyed: threads may still count while the process exits.
  static Metrics* m = new Metrics();
  return *m;
}

// The innermost open TurnScope of this thread, or null. The scopes form a stack linked through
// outer_.
thread_local TurnScope* t_turn = nullptr;

std::atomic<bool> g_on{true};
// Relaxed order is enough because the flag guards no other data; a thread may see a change
// slightly late.
bool On() { return g_on.load(std::memory_order_relaxed); }

}  // namespace

void TurnFinished(TurnOutcome outcome, TurnMode mode) {
  if (!On()) return;
  const bool hasMode = outcome == TurnOutcome::answered || outcome == TurnOutcome::interrupted;
  if (!hasMode) mode = TurnMode::none;
  if (hasMode && mode == TurnMode::none) outcome = TurnOutcome::failed;
  M().turns[static_cast<std::size_t>(outcome)][static_cast<std::size_t>(mode)]->Increment();
}

void TurnDuration(Seconds d) {
  // Seconds counts in double, so d.count() is already fractional seconds: a 250 ms duration
  // arrives as 0.25.
  if (On()) M().turn_duration->Observe(d.count());
}
void FirstEvent(Seconds d) {
  if (On()) M().first_event->Observe(d.count());
}
void StreamOpened() {
  if (On()) M().streams_open->Increment();
}
void StreamClosed() {
  if (On()) M().streams_open->Decrement();
}

// Saves the enclosing scope so that the destructor can restore it. Scopes must therefore end on
// the thread that opened them, in reverse order of opening.
TurnScope::TurnScope() : outer_(t_turn) { t_turn = this; }

TurnScope::~TurnScope() { t_turn = outer_; }

TurnOutcome TurnScope::Finish(int status) {
  TurnOutcome outcome;
  if (status == 200) {
    outcome = mode_ == TurnMode::none ? TurnOutcome::failed
              : interrupted_            ? TurnOutcome::interrupted
                                        : TurnOutcome::answered;
  } else if (status == 403) {
    outcome = TurnOutcome::origin_refused;
  } else if (status == 429) {
    outcome = TurnOutcome::rate_limited;
  } else if (status >= 400 && status < 500) {
    outcome = TurnOutcome::bad_request;
  } else {
    outcome = TurnOutcome::failed;
  }
  if (!finished_) {
    finished_ = true;
    TurnFinished(outcome, mode_);
  }
  return outcome;
}

void TurnAnswered(TurnMode mode) {
  if (t_turn) {
    t_turn->mode_ = mode;
    t_turn->interrupted_ = false;
  }
}

void TurnInterrupted(TurnMode mode) {
  if (t_turn) {
    t_turn->mode_ = mode;
    t_turn->interrupted_ = true;
  }
}

void CallFinished(Peer peer, CallOutcome outcome, Seconds d) {
  // Peer::none has no series, so it must leave before the indexing below.
  if (peer == Peer::none || !On()) return;
  Metrics& m = M();
  m.calls[static_cast<std::size_t>(peer)][static_cast<std::size_t>(outcome)]->Increment();
  m.call_duration[static_cast<std::size_t>(peer)]->Observe(d.count());
}

// Timeouts and unavailability get their own outcomes; any other code counts as `error`.
// CallTimer::Done relies on this mapping when it is given a failed Status.
CallOutcome OutcomeOf(const common::Error& err) {
  switch (err.code) {
    case common::Code::deadline_exceeded:
      return CallOutcome::timeout;
    case common::Code::unavailable:
      return CallOutcome::failed;
    default:
      return CallOutcome::error;
  }
}

void GeminiRetry(GeminiRequest request) {
  if (!On()) return;
  M().retries[static_cast<std::size_t>(request)]->Increment();
}

void ToolRun(std::string_view tool, bool ok) {
  if (On()) M().tools[IndexOr(kTools, tool)][ok ? 1 : 0]->Increment();
}

void ConversionTracked(std::string_view type) {
  if (!On()) return;
  M().conversions[IndexOr(kConversionTypes, type)]->Increment();
}

void EmbeddingsCache(bool hit) {
  if (On()) M().embeddings_cache[hit ? 1 : 0]->Increment();
}

void PoolWait(Seconds d) {
  if (On()) M().pool_wait->Observe(d.count());
}

// Stores absolute values, so the caller passes the pool's current state and not changes to it.
// Render shows whatever was set last.
void SetPool(int open, int in_use, int waiting) {
  if (!On()) return;
  Metrics& m = M();
  m.pool_open->Set(open);
  m.pool_in_use->Set(in_use);
  m.pool_waiting->Set(waiting);
}

void PoolExhausted() {
  if (On()) M().pool_exhausted->Increment();
}
void ChatRowLost(ChatRole role) {
  if (On()) M().rows_lost[static_cast<std::size_t>(role)]->Increment();
}
void ToolAvailabilityUnknown() {
  if (On()) M().availability_unknown->Increment();
}
void ContactMail(MailEvent event) {
  if (On()) M().mail[static_cast<std::size_t>(event)]->Increment();
}
void SetContactOutboxPending(std::int64_t n) {
  if (On()) M().outbox_pending->Set(static_cast<double>(n));
}

void HTTPRequest(std::string_view route, int status) {
  if (!On()) return;
  const int cls = status / 100;
  // Integer division turns 404 into 4, stored at index 3 ("4xx"). A status below 100 or from 600
  // up has no column and is dropped, which keeps the index within 0 to 4.
  if (cls < 1 || cls > 5) return;
  M().http[RouteIndex(route)][static_cast<std::size_t>(cls - 1)]->Increment();
}

void SetConnectionsOpen(std::size_t n) {
  if (On()) M().connections_open->Set(static_cast<double>(n));
}
void SetLogWriteFailures(std::uint64_t total) {
  if (!On()) return;
  // Two scrapes at once must not both add the same lines.
  static std::mutex mu;
  std::lock_guard lock(mu);
  Counter* c = M().log_write_failures;
  const double seen = c->Value();
  if (static_cast<double>(total) > seen) c->Increment(static_cast<double>(total) - seen);
}

void ConnectionRefused() {
  if (On()) M().connections_refused->Increment();
}

// Turning recording off keeps the values gathered so far, and Render still writes them.
void SetEnabled(bool on) { g_on = on; }

std::string Render() {
  // Collect returns a snapshot, so appending the process families changes only this copy and
  // leaves the registry as it was.
  std::vector<prometheus::MetricFamily> families = M().registry.Collect();
  for (auto& f : ProcessFamilies()) families.push_back(std::move(f));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

double ValueForTest(const std::string& name,
                    std::initializer_list<std::pair<std::string, std::string>> labels) {
  std::vector<prometheus::ClientMetric::Label> want;
  for (const auto& [k, v] : labels) want.push_back({k, v});
  // Both label lists are sorted before comparing, so the caller may give labels in any order. The
  // whole set must match: asking for the outcome alone finds no turn series, since those also
  // carry a mode.
  std::sort(want.begin(), want.end());
  for (const auto& f : M().registry.Collect()) {
    if (f.name != name) continue;
    for (const auto& s : f.metric) {
      auto have = s.label;
      std::sort(have.begin(), have.end());
      if (have != want) continue;
      switch (f.type) {
        case prometheus::MetricType::Counter:
          return s.counter.value;
        case prometheus::MetricType::Gauge:
          return s.gauge.value;
        case prometheus::MetricType::Histogram:
          // A histogram is reported by its number of observations, not by their sum.
          return static_cast<double>(s.histogram.sample_count);
        default:
          return -1;
      }
    }
  }
  return -1;
}

}  // namespace metrics

// metrics/metrics.hpp: the service's Prometheus metrics: one process-wide
// registry (prometheus-cpp underneath, hidden in metrics.cpp), its metric
// families, and one small call per event, so that an instrumented call site
// is one line.
//
// Every label value comes from a fixed set: the enums below, the six tool
// names, the conversion types, the route patterns. A name outside its set is
// counted as "other", so no visitor input, chat id or bot id ever becomes a
// label. Every series exists from the start at zero, so a scrape shows every
// family before its first event. Thread-safe; a call is an atomic add (a
// histogram takes a short lock of its own).
//
//   metrics::ToolRun(call.Name, !res.error);
//   metrics::EmbeddingsCache(/*hit=*/true);
//   w.Header().Set("Content-Type", std::string(metrics::kContentType));
//   w.Write(metrics::Render());   // text format 0.0.4, process_* included
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace metrics {

// How a chat turn ended for the visitor; `interrupted`: the answer broke off
// after part of it was shown (that part is recorded).
enum class TurnOutcome { answered, origin_refused, bad_request, rate_limited, failed, interrupted };
// Where the answer came from; `none` for turns without an answer.
enum class TurnMode { automatic, manual, direct, canned, none };
// The outside services the service calls.
enum class Peer { gemini, qdrant, embeddings, availability, smtp, none };
// ok: the peer answered with success; error: it answered with a failure
// (non-2xx, a refused mail); timeout: a time limit ran out; failed: no
// usable answer (unreachable, connection broken).
enum class CallOutcome { ok, error, timeout, failed };
// The requests whose attempts are retried.
enum class GeminiRequest { automatic, tool_answer, direct };
// What happened to a contact e-mail: taken into the outbox, sent at once
// because the outbox could not take it, one delivery attempt begun, one that
// failed, accepted by the mail server, given up (retry window over, or
// refused for good).
enum class MailEvent { queued, sent_directly, attempt, attempt_failed, delivered, given_up };
// A chat turn's row: the visitor's or the bot's.
enum class ChatRole { user, assistant };

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Seconds = std::chrono::duration<double>;

// Chat turns.
void TurnFinished(TurnOutcome outcome, TurnMode mode);
void TurnDuration(Seconds d);
void FirstEvent(Seconds d);
void StreamOpened();
void StreamClosed();

// The turn served on the calling thread: while a TurnScope lives on a
// thread, TurnAnswered (called on that thread) records the mode that
// answered it (TurnInterrupted: an answer cut short), and Finish counts the
// turn by its status: 200 with an answer -> answered (or interrupted), 200
// without -> failed, 403 -> origin_refused, 429 -> rate_limited, other 4xx
// -> bad_request, anything else -> failed.
class TurnScope {
 public:
  TurnScope();
  ~TurnScope();
  TurnScope(const TurnScope&) = delete;
  TurnScope& operator=(const TurnScope&) = delete;
  // Counts the turn once (later calls do nothing) and returns its outcome.
  TurnOutcome Finish(int status);

 private:
  TurnScope* outer_;
  TurnMode mode_ = TurnMode::none;
  bool interrupted_ = false;
  bool finished_ = false;
  friend void TurnAnswered(TurnMode mode);
  friend void TurnInterrupted(TurnMode mode);
};
// No-op when no TurnScope is open on this thread.
void TurnAnswered(TurnMode mode);
void TurnInterrupted(TurnMode mode);

// Outgoing calls, with their duration.
void CallFinished(Peer peer, CallOutcome outcome, Seconds d);
// The outcome for a call that ended with `err` before the peer answered.
CallOutcome OutcomeOf(const common::Error& err);
void GeminiRetry(GeminiRequest request);

// Tools ("other" for a name that is not one of the six).
void ToolRun(std::string_view tool, bool ok);
// Conversions counted, by their type ("other" for an unknown one).
void ConversionTracked(std::string_view type);
void EmbeddingsCache(bool hit);

// The database pool: how long a caller waited for a connection, and its
// state at scrape time.
void PoolWait(Seconds d);
void SetPool(int open, int in_use, int waiting);
// A caller gave up waiting for a free connection (the pool's deadline passed).
void PoolExhausted();
// A chat turn's row that could not be written, retries included.
void ChatRowLost(ChatRole role);
// A turn answered without knowing the bot's knowledge bases (the check failed twice).
void ToolAvailabilityUnknown();

// The contact outbox: one count per event, and the messages waiting (set by
// the sender at each look at the table).
void ContactMail(MailEvent event);
void SetContactOutboxPending(std::int64_t n);

// HTTP: requests by route pattern ("other" for an unknown one) and status
// class; connections open (set at scrape time) and turned away by the cap.
void HTTPRequest(std::string_view route, int status);
void SetConnectionsOpen(std::size_t n);
void ConnectionRefused();

// Log lines lost to failed writes (the logger's own count, set at scrape time).
void SetLogWriteFailures(std::uint64_t total);

// The routes HTTPRequest knows.
inline constexpr std::string_view kRoutes[] = {
    "/", "/testbot", "/static/", "/iframe", "/api/ai-chat/message", "/api/ai-chat/track-conversion",
    "/healthz", "/readyz"};

// Off: every recording call above does nothing (metrics turned off with an
// empty METRICS_ADDR). On by default.
void SetEnabled(bool on);

// Everything in the text exposition format 0.0.4, the process_* metrics of
// this process included.
std::string Render();

// The value of one sample as Render() shows it, e.g.
// Value("velto_chat_turns_total", {{"outcome","answered"},{"mode","manual"}});
// -1 when there is no such series. For tests.
double ValueForTest(const std::string& name,
                    std::initializer_list<std::pair<std::string, std::string>> labels = {});

// Starts a clock at construction; Seconds() is the time since.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  Seconds Elapsed() const { return std::chrono::steady_clock::now() - start_; }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Times an outgoing call from construction to Done(outcome); destroyed
// without Done, it counts nothing.
class CallTimer {
 public:
  explicit CallTimer(Peer peer) : peer_(peer) {}
  void Done(CallOutcome outcome) const { CallFinished(peer_, outcome, watch_.Elapsed()); }
  // Done(ok) for a success, else Done(OutcomeOf(error)).
  void Done(const common::Status& st) const { Done(st ? CallOutcome::ok : OutcomeOf(st.error())); }

 private:
  Peer peer_;
  Stopwatch watch_;
};

}  // namespace metrics

// The metrics registry: every family is there from the start, labels stay in
// their fixed sets, turns are counted by status and answering mode, and the
// exposition passes promtool's own check.
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <string>

namespace {

using metrics::CallOutcome;
using metrics::TurnMode;
using metrics::TurnOutcome;

// Each family by the name of one of its samples.
const char* kFamilies[] = {
    "velto_chat_turns_total",
    "velto_chat_turn_duration_seconds_count",
    "velto_chat_first_event_seconds_count",
    "velto_event_streams_open",
    "velto_upstream_requests_total",
    "velto_upstream_request_duration_seconds_count",
    "velto_gemini_retries_total",
    "velto_tool_runs_total",
    "velto_conversions_total",
    "velto_embeddings_cache_lookups_total",
    "velto_db_pool_wait_seconds_count",
    "velto_db_pool_connections_open",
    "velto_db_pool_connections_in_use",
    "velto_db_pool_waiting",
    "velto_db_pool_exhausted_total",
    "velto_chat_rows_lost_total",
    "velto_tool_availability_unknown_total",
    "velto_contact_mail_events_total",
    "velto_contact_outbox_pending",
    "velto_http_requests_total",
    "velto_http_connections_open",
    "velto_http_connections_refused_total",
    "velto_log_write_failures_total",
    "process_cpu_seconds_total",
    "process_resident_memory_bytes",
    "process_virtual_memory_bytes",
    "process_open_fds",
    "process_max_fds",
    "process_start_time_seconds",
};

// The line feed in front of the name ties the match to the start of a line, so a family known only
// from its # HELP or # TYPE comment does not count. Matching a prefix lets labels follow the name.
TEST(MetricsTest, EveryFamilyIsExposedBeforeItsFirstEvent) {
  const std::string text = metrics::Render();
  for (const char* f : kFamilies) {
    EXPECT_NE(text.find(std::string("\n") + f), std::string::npos) << f << " missing from:\n" << text;
  }
}

// The counters belong to the whole process and other tests may have raised them, so values are
// read first and compared as differences. The same holds for the other counter tests here.
TEST(MetricsTest, UnknownNamesAreCountedAsOther) {
  const double other_tool = metrics::ValueForTest("velto_tool_runs_total", {{"tool", "other"}, {"outcome", "ok"}});
  const double other_type = metrics::ValueForTest("velto_conversions_total", {{"type", "other"}});
  const double other_route =
      metrics::ValueForTest("velto_http_requests_total", {{"route", "other"}, {"code", "2xx"}});
  metrics::ToolRun("drop_table_bots", true);
  metrics::ConversionTracked("<script>");
  metrics::HTTPRequest("/chat/12345", 200);
  EXPECT_EQ(metrics::ValueForTest("velto_tool_runs_total", {{"tool", "other"}, {"outcome", "ok"}}), other_tool + 1);
  EXPECT_EQ(metrics::ValueForTest("velto_conversions_total", {{"type", "other"}}), other_type + 1);
  EXPECT_EQ(metrics::ValueForTest("velto_http_requests_total", {{"route", "other"}, {"code", "2xx"}}),
            other_route + 1);
  const std::string text = metrics::Render();
  // A raw name used as a label would open a new series for each distinct input, so none of the
  // three may appear anywhere in the output.
  for (const char* leaked : {"drop_table_bots", "<script>", "/chat/12345"}) {
    EXPECT_EQ(text.find(leaked), std::string::npos) << leaked;
  }
}

struct TurnCase {
  const char* name;
  int status;
  bool answered;  // TurnAnswered(manual) ran inside the scope
  TurnOutcome outcome;
  const char* mode;
  bool cut = false;  // TurnInterrupted(manual) instead
};

class TurnScopeTest : public testing::TestWithParam<TurnCase> {};

const char* OutcomeName(TurnOutcome o) {
  switch (o) {
    case TurnOutcome::answered: return "answered";
    case TurnOutcome::origin_refused: return "origin_refused";
    case TurnOutcome::bad_request: return "bad_request";
    case TurnOutcome::rate_limited: return "rate_limited";
    case TurnOutcome::failed: return "failed";
    case TurnOutcome::interrupted: return "interrupted";
  }
  return "";
}

TEST_P(TurnScopeTest, CountsTheTurnByStatusAndMode) {
  const TurnCase& c = GetParam();
  const auto value = [&] {
    return metrics::ValueForTest("velto_chat_turns_total", {{"outcome", OutcomeName(c.outcome)}, {"mode", c.mode}});
  };
  const double before = value();
  {
    metrics::TurnScope turn;
    if (c.answered && c.cut) metrics::TurnInterrupted(TurnMode::manual);
    if (c.answered && !c.cut) metrics::TurnAnswered(TurnMode::manual);
    EXPECT_EQ(turn.Finish(c.status), c.outcome);
    turn.Finish(c.status);  // once only
  }
  EXPECT_EQ(value(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, TurnScopeTest,
    testing::Values(TurnCase{"AnsweredStream", 200, true, TurnOutcome::answered, "manual"},
                    TurnCase{"StreamWithoutAnswer", 200, false, TurnOutcome::failed, "none"},
                    // Part of the answer shown, then the stream broke: counted with its mode.
                    TurnCase{"InterruptedAnswer", 200, true, TurnOutcome::interrupted, "manual", true},
                    TurnCase{"ErrorAfterInterruptedAnswer", 500, true, TurnOutcome::failed, "none", true},
                    TurnCase{"OriginRefused", 403, false, TurnOutcome::origin_refused, "none"},
                    TurnCase{"RateLimited", 429, false, TurnOutcome::rate_limited, "none"},
                    TurnCase{"BadBody", 400, false, TurnOutcome::bad_request, "none"},
                    TurnCase{"TooLarge", 413, false, TurnOutcome::bad_request, "none"},
                    TurnCase{"WrongMethod", 405, false, TurnOutcome::bad_request, "none"},
                    TurnCase{"DatabaseDown", 500, false, TurnOutcome::failed, "none"},
                    // An answer recorded before an error status still failed the visitor.
                    TurnCase{"ErrorAfterAnswer", 500, true, TurnOutcome::failed, "none"}),
    [](const testing::TestParamInfo<TurnCase>& i) { return std::string(i.param.name); });

// An answer belongs to the innermost open scope. If it leaked outwards, the outer turn would
// finish with 200 as answered too, and direct would rise by two instead of one.
TEST(TurnScopeNestingTest, AnsweredOutsideAScopeCountsNothingAndScopesNest) {
  const auto answered = [](const char* mode) {
    return metrics::ValueForTest("velto_chat_turns_total", {{"outcome", "answered"}, {"mode", mode}});
  };
  const double canned = answered("canned"), direct = answered("direct");
  metrics::TurnAnswered(TurnMode::canned);  // no turn on this thread
  {
    metrics::TurnScope outer;
    {
      metrics::TurnScope inner;
      metrics::TurnAnswered(TurnMode::direct);
      inner.Finish(200);
    }
    outer.Finish(200);  // its own turn had no answer
  }
  EXPECT_EQ(answered("canned"), canned);
  EXPECT_EQ(answered("direct"), direct + 1);
}

TEST(MetricsTest, AnAnsweredTurnWithoutModeIsAFailure) {
  const double failed = metrics::ValueForTest("velto_chat_turns_total", {{"outcome", "failed"}, {"mode", "none"}});
  // Passes a contradictory pair straight to the counter, past TurnScope. It is counted as failed
  // with mode none, so no answered series without a mode arises from it.
  metrics::TurnFinished(TurnOutcome::answered, TurnMode::none);
  EXPECT_EQ(metrics::ValueForTest("velto_chat_turns_total", {{"outcome", "failed"}, {"mode", "none"}}), failed + 1);
}

struct ErrorCase {
  const char* name;
  common::Code code;
  CallOutcome outcome;
};
class OutcomeOfTest : public testing::TestWithParam<ErrorCase> {};
TEST_P(OutcomeOfTest, Maps) {
  EXPECT_EQ(metrics::OutcomeOf(common::Error{GetParam().code, "x"}), GetParam().outcome);
}
// A passed deadline is a timeout and an unavailable peer is failed; the other two codes tested
// here fall under error.
INSTANTIATE_TEST_SUITE_P(Codes, OutcomeOfTest,
                         testing::Values(ErrorCase{"Deadline", common::Code::deadline_exceeded, CallOutcome::timeout},
                                         ErrorCase{"Unavailable", common::Code::unavailable, CallOutcome::failed},
                                         ErrorCase{"Internal", common::Code::internal, CallOutcome::error},
                                         ErrorCase{"Invalid", common::Code::invalid_argument, CallOutcome::error}),
                         [](const testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

TEST(MetricsTest, CallTimerCountsOutcomeAndDuration) {
  const double ok = metrics::ValueForTest("velto_upstream_requests_total", {{"peer", "smtp"}, {"outcome", "ok"}});
  const double timeout =
      metrics::ValueForTest("velto_upstream_requests_total", {{"peer", "smtp"}, {"outcome", "timeout"}});
  // For a duration histogram the lookup yields the number of observations, not seconds, which is
  // why two finished calls must raise it by exactly two.
  const double timed = metrics::ValueForTest("velto_upstream_request_duration_seconds", {{"peer", "smtp"}});
  {
    const metrics::CallTimer t(metrics::Peer::smtp);
    t.Done(common::Ok());
  }
  {
    // A failed call still adds a duration, so both finished timers count in the histogram while
    // each raises its own outcome.
    const metrics::CallTimer t(metrics::Peer::smtp);
    t.Done(common::Status(std::unexpected(common::Error{common::Code::deadline_exceeded, "slow"})));
  }
  { const metrics::CallTimer unused(metrics::Peer::smtp); }  // no Done: nothing
  EXPECT_EQ(metrics::ValueForTest("velto_upstream_requests_total", {{"peer", "smtp"}, {"outcome", "ok"}}), ok + 1);
  EXPECT_EQ(metrics::ValueForTest("velto_upstream_requests_total", {{"peer", "smtp"}, {"outcome", "timeout"}}),
            timeout + 1);
  EXPECT_EQ(metrics::ValueForTest("velto_upstream_request_duration_seconds", {{"peer", "smtp"}}), timed + 2);
}

// The logger's own total, handed over at each scrape: the counter follows it
// and never counts a total twice.
TEST(MetricsTest, LogWriteFailuresFollowTheLoggersTotal) {
  const double before = metrics::ValueForTest("velto_log_write_failures_total", {});
  const auto base = static_cast<std::uint64_t>(before);
  metrics::SetLogWriteFailures(base + 3);
  metrics::SetLogWriteFailures(base + 3);
  EXPECT_EQ(metrics::ValueForTest("velto_log_write_failures_total", {}), before + 3);
  metrics::SetLogWriteFailures(base + 5);
  EXPECT_EQ(metrics::ValueForTest("velto_log_write_failures_total", {}), before + 5);
}

TEST(MetricsTest, ProcessMetricsDescribeThisProcess) {
  const std::string text = metrics::Render();
  // Finds a sample without labels by its full name at the start of a line. The offset skips the
  // leading line feed, the name and one space, so strtod starts at the number. A missing sample
  // gives -1, which fails each of the checks below, even the one that accepts zero.
  auto sample = [&](const std::string& name) {
    const std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return -1.0;
    return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
  };
  // 1 << 20 is one mebibyte, a floor that a value given in kilobytes or pages by mistake would be
  // likely to miss.
  EXPECT_GT(sample("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(sample("process_open_fds"), 2);  // at least the standard streams
  // The value must count from the Unix epoch: seconds since boot would stay far below 1.6e9.
  EXPECT_GT(sample("process_start_time_seconds"), 1.6e9);
  EXPECT_GE(sample("process_cpu_seconds_total"), 0);
}

TEST(MetricsTest, ExpositionPassesPromtool) {
  // A missing tool fails the test instead of skipping it, so the format check cannot drop out
  // unnoticed.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_FAIL() << "promtool is missing (scripts/install-deps installs the prometheus package)";
  }
  // Puts an observation into a histogram before rendering. The stream is opened and closed again
  // so that the gauge ends where it began.
  metrics::FirstEvent(metrics::Seconds(0.02));
  metrics::StreamOpened();
  metrics::StreamClosed();
  // mkstemp writes the chosen name over the X characters, so this must be a writable array. The
  // descriptor is closed at once because the file is then opened by name.
  char path[] = "/tmp/metrics_test_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // promtool reads it.
  std::ofstream(path) << metrics::Render();
  const std::string cmd = std::string("promtool check metrics < ") + path + " > " + path + ".out 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream out(std::string(path) + ".out");
  // The extra parentheses stop the compiler from reading this as a function declaration.
  const std::string said((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  // An EXPECT, not an ASSERT, so both temporary files are still removed after a failure.
  EXPECT_EQ(rc, 0) << said;
  std::remove(path);
  std::remove((std::string(path) + ".out").c_str());
}

}  // namespace

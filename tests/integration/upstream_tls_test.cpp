// The model's answers streaming over TLS, as they do from the real API, with
// the whole system CA bundle in SSL_CERT_FILE: what each open stream costs
// the service, read from its process. A client that reads the bundle again
// for every new upstream connection pays about 1 MiB and tens of
// milliseconds of CPU per stream; one shared certificate store pays neither.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fakes/tls_front.hpp"
#include "integration/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;

// Under a sanitizer CPU costs a few times more, and resident memory says
// little (freed memory is held in quarantine): only the CPU bound is checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kSanitizerFactor = 4;
constexpr bool kMemoryIsMeasured = false;
#else
constexpr long kSanitizerFactor = 1;
constexpr bool kMemoryIsMeasured = true;
#endif

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// User plus system CPU of the process so far.
double CpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));  // the name may hold spaces
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(UpstreamTLSTest, OpenStreamsShareOneCertificateStore) {
  itest::MariaDB& mdb = itest::SharedMariaDB();
  ITEST_REQUIRE_DB(mdb);
  itest::Upstreams up;
  fakes::TLSFront tls(up.Gemini().Port());
  ASSERT_TRUE(tls.Ok()) << tls.Error();
  const std::string bundle = fakes::TLSFront::BundleWithSystemCAs();
  ASSERT_FALSE(bundle.empty()) << "no system CA bundle to append the test certificate to";
  // Every answer stays open for about two seconds.
  up.EditBrain([](itest::Brain& b) {
    b.stream_reply = [](const fakes::GeminiRequest&) -> std::optional<fakes::GeminiReply> {
      auto r = fakes::GeminiReply::Texts({"Happy ", "to ", "help."});
      r.delay = 1s;
      return r;
    };
  });
  itest::ServiceProcess svc(mdb, up, {{"GOOGLE_GEMINI_BASE_URL", tls.BaseURL()}, {"SSL_CERT_FILE", bundle}});
  ASSERT_TRUE(svc.Start());
  const auto bot = itest::SeedBot(mdb.Pool(), {});

  // The bot cached and the service's one-time costs (the bundle read once) paid.
  const auto warm = itest::PostTurn(svc.Port(), itest::TurnBody(bot, "tls-warm", "Hi"));
  ASSERT_EQ(warm.LastAnswer(), "Happy to help.") << warm.Describe();

  constexpr int kStreams = 24;
  const long rss_before = RssKiB(svc.Pid());
  const double cpu_before = CpuMs(svc.Pid());
  std::atomic<long> rss_peak{rss_before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      rss_peak = std::max(rss_peak.load(), RssKiB(svc.Pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<itest::TurnResult> turns(kStreams);
  std::vector<std::thread> visitors;
  for (int i = 0; i < kStreams; ++i) {
    visitors.emplace_back([&, i] {
      turns[i] = itest::PostTurn(svc.Port(), itest::TurnBody(bot, "tls-" + std::to_string(i), "Hi"), 60s);
    });
  }
  for (auto& v : visitors) v.join();
  done = true;
  sampler.join();
  const double cpu_per_stream = (CpuMs(svc.Pid()) - cpu_before) / kStreams;
  const long kib_per_stream = (rss_peak - rss_before) / kStreams;

  for (const auto& t : turns) ASSERT_EQ(t.LastAnswer(), "Happy to help.") << t.Describe();
  if (kMemoryIsMeasured) {
    EXPECT_LE(kib_per_stream, 400)
        << "resident memory per open TLS stream (from " << rss_before << " KiB to " << rss_peak << " KiB)";
  }
  EXPECT_LE(cpu_per_stream, 20.0 * kSanitizerFactor) << "CPU milliseconds per TLS stream";
  RecordProperty("kib_per_stream", std::to_string(kib_per_stream));
  RecordProperty("cpu_ms_per_stream", std::to_string(cpu_per_stream));
  std::printf("per open TLS stream: %ld KiB, %.1f ms CPU\n", kib_per_stream, cpu_per_stream);
}

}  // namespace

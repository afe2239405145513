/*
 * Builds the process-level metric families from /proc, sysconf and getrlimit, afresh on each call
 * apart from the boot time, which is read once. ProcessFamilies drives it: ReadStat supplies raw
 * kernel figures, which are scaled to seconds and bytes, and One wraps each result as a family
 * with a single unlabelled sample. A source that cannot be read drops its families or yields 0
 * instead of failing the scrape.
 */
#include "metrics/process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace metrics {
namespace {

prometheus::MetricFamily One(const char* name, const char* help, prometheus::MetricType type,
                             double value) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  prometheus::ClientMetric m;
  // The serializer reads the member that matches the family's type, so the value must go into the
  // right one.
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(m);
  return f;
}

// /proc/self/stat fields after the command name: (3) state ... (14) utime
// (15) stime ... (20) num_threads ... (22) starttime (23) vsize (24) rss.
struct Stat {
  // Raw kernel units: utime, stime and starttime are in clock ticks, vsize in bytes and rss in
  // pages.
  double utime = 0, stime = 0, threads = 0, starttime = 0, vsize = 0, rss = 0;
  bool ok = false;
};

Stat ReadStat() {
  Stat s;
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; fields start after the last ')'.
  const std::size_t close = all.rfind(')');
  if (close == std::string::npos) return s;
  // Skips the ")" and the blank after it, so the first token is field 3, where the counter below
  // starts. For "7 (a (b)) S 1" that token is "S".
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  for (int i = 3; fields >> f; ++i) {
    const double v = std::strtod(f.c_str(), nullptr);
    switch (i) {
      case 14: s.utime = v; break;
      case 15: s.stime = v; break;
      case 20: s.threads = v; break;
      case 22: s.starttime = v; break;
      case 23: s.vsize = v; break;
      // ok is set only at the last field needed, so a truncated line leaves it false and the
      // figures go unused.
      case 24: s.rss = v; s.ok = true; break;
      default: break;
    }
    if (i == 24) break;
  }
  return s;
}

double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    // Drops the rest of the line, so the next read gets the first word of a new line and not one
    // of this line's numbers.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

double OpenFDs() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and ".."; the other entries are one per descriptor.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // With 0, 1 and 2 open, the listing also shows the one opendir made: 4 entries, so 3 is
  // returned.
  return n - 1;  // the directory stream's own descriptor
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessFamilies() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  const Stat s = ReadStat();
  if (s.ok) {
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    // Read once and kept, so the reported start time stays the same from scrape to scrape.
    static const double boot = BootTime();
    // Ticks divided by ticks per second: 250 user and 50 system ticks at 100 per second give 3 s.
    out.push_back(One("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                      MetricType::Counter, (s.utime + s.stime) / ticks));
    out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.",
                      MetricType::Gauge, s.rss * page));
    out.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                      MetricType::Gauge, s.vsize));
    out.push_back(One("process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                      boot + s.starttime / ticks));
    out.push_back(One("process_threads", "Number of OS threads in the process.", MetricType::Gauge,
                      s.threads));
  }
  out.push_back(One("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, OpenFDs()));
  rlimit lim{};
  // Reports the soft limit, with -1 for unlimited. If the call fails, the family is left out.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    out.push_back(One("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                      lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(lim.rlim_cur)));
  }
  return out;
}

}  // namespace metrics

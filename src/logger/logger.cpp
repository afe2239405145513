#include "logger/logger.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "common/env.hpp"
#include "logger/sanitize.hpp"

namespace logger {
namespace {

struct LevelLogger {
  std::mutex mu;  // one line at a time, console copy then file copy
  std::shared_ptr<spdlog::logger> out;
};

struct Loggers {
  bool initialised = false;
  bool dev = true;
  LevelLogger info, error, debug;
};

Loggers& State() {
  static Loggers s;
  return s;
}

std::mutex& CaptureMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<LogCapture*>& Captures() {  // guarded by CaptureMutex()
  static std::vector<LogCapture*> list;
  return list;
}

std::string LocalStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Writes a line to standard error, after the local date and time: where the
// log file's own troubles go (under a service manager, to its journal).
void TellStderr(std::string_view text) {
  std::fprintf(stderr, "%s %.*s\n", LocalStamp().c_str(), static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

std::time_t SystemClock() { return std::time(nullptr); }
std::atomic<std::time_t (*)()> g_clock{&SystemClock};
std::atomic<bool> g_test_clock{false};  // lines take their time from g_clock, not their own
std::atomic<std::uint64_t> g_write_failures{0};
std::atomic<bool> g_resume_note{false};  // some LogFile holds a note to log

std::string DayName(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The local midnight `days` days after the one that began t's day (mktime
// takes care of month ends and daylight-saving days).
std::time_t Midnight(std::time_t t, int days) {
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday += days;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// "2025-05-02.log" and what a rotation made of it ("2025-05-02.log.1",
// "2025-05-02.log.2.gz"): the day, else "".
std::string DayOfLogName(const std::string& name) {
  if (name.size() < 14 || name.compare(10, 4, ".log") != 0 || (name.size() > 14 && name[14] != '.')) return "";
  for (int i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? name[i] != '-' : !std::isdigit(static_cast<unsigned char>(name[i]))) return "";
  }
  return name.substr(0, 10);
}

// The day's log file, shared by the three level loggers. Each line is one
// write on a file opened in append mode. The file changes at local midnight
// (the first line of a new day opens that day's file and removes the files
// older than the retention) and on Reopen (after logrotate moved it away).
// A write that fails is dropped and counted; the first of a run of failures
// is told on standard error, and a partly written line is cut off again, so
// that writing resumes with whole lines.
class LogFile {
 public:
  LogFile(std::string dir, int retention_days) : dir_(std::move(dir)), retention_days_(retention_days) {}
  ~LogFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens today's file; on failure returns the cause ("open logs/...: ...").
  std::string Open() {
    std::lock_guard lock(mu_);
    const std::time_t now = g_clock.load()();
    const std::string day = DayName(now);
    const int fd = OpenDay(day);
    if (fd < 0) return "open " + PathOf(day) + ": " + ErrnoText(errno);
    Switch(fd, day, now);
    return "";
  }

  // `now`: the line's own time.
  void Write(std::string_view line, std::time_t now) {
    std::lock_guard lock(mu_);
    if (now >= next_day_ || now < day_start_) Roll(now);
    if (torn_ && WriteAll("\n").error == 0) torn_ = false;
    const Written w = WriteAll(line);
    if (w.error == 0) {
      if (failing_) {
        failing_ = false;
        resume_note_ = fmt::format("Writing the log file resumed; {} lines were lost ({})", lost_, reason_);
        TellStderr(resume_note_);
        g_resume_note.store(true, std::memory_order_relaxed);
      }
      return;
    }
    if (w.done > 0) CutOff(w.done);
    g_write_failures.fetch_add(1, std::memory_order_relaxed);
    if (!failing_) {
      failing_ = true;
      lost_ = 0;
      reason_ = ErrnoText(w.error);
      TellStderr("Could not write log file " + PathOf(day_) + ": " + reason_ +
                 "; lines are lost until writing works again");
    }
    ++lost_;
  }

  // After writing resumed: the note for the log itself (once), else "".
  std::string TakeResumeNote() {
    std::lock_guard lock(mu_);
    g_resume_note.store(false, std::memory_order_relaxed);
    return std::exchange(resume_note_, std::string());
  }

  void Reopen() {
    std::lock_guard lock(mu_);
    const std::time_t now = g_clock.load()();
    const std::string day = DayName(now);
    const int fd = OpenDay(day);
    if (fd < 0) {
      TellStderr("Could not reopen log file " + PathOf(day) + ": " + ErrnoText(errno) +
                 "; writing on to the file open before");
      return;
    }
    Switch(fd, day, now);
  }

 private:
  struct Written {
    std::size_t done = 0;
    int error = 0;
  };

  std::string PathOf(const std::string& day) const { return dir_ + "/" + day + ".log"; }

  int OpenDay(const std::string& day) const {
    return ::open(PathOf(day).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }

  void Switch(int fd, const std::string& day, std::time_t now) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    torn_ = false;  // a new file begins with a whole line
    const bool new_day = day != day_;
    day_ = day;
    day_start_ = Midnight(now, 0);
    next_day_ = Midnight(now, 1);
    if (new_day) RemoveOld();
  }

  void Roll(std::time_t now) {
    const std::string day = DayName(now);
    const int fd = OpenDay(day);
    if (fd < 0) {
      // Lines go on into the old day's file; the next try is a minute on.
      TellStderr("Could not open log file " + PathOf(day) + ": " + ErrnoText(errno) +
                 "; writing on to " + PathOf(day_));
      day_start_ = now;
      next_day_ = now + 60;
      return;
    }
    Switch(fd, day, now);
  }

  // Removes the files of days before the retention (0 keeps them all).
  void RemoveOld() {
    if (retention_days_ <= 0) return;
    const std::string oldest_kept = DayName(Midnight(day_start_, -retention_days_));
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      const std::string day = DayOfLogName(e.path().filename().string());
      if (day.empty() || day >= oldest_kept) continue;
      std::error_code rm;
      if (!std::filesystem::remove(e.path(), rm) && rm) {
        TellStderr("Could not remove old log file " + e.path().string() + ": " + ErrnoText(rm.value()));
      }
    }
  }

  Written WriteAll(std::string_view text) {
    Written w;
    while (w.done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + w.done, text.size() - w.done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        w.error = n < 0 ? errno : EIO;
        return w;
      }
      w.done += static_cast<std::size_t>(n);
    }
    return w;
  }

  // Takes back the first `done` bytes of a line that did not fit; when the
  // file cannot be cut, the next line starts on a line of its own.
  void CutOff(std::size_t done) {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < static_cast<off_t>(done) || ::ftruncate(fd_, end - static_cast<off_t>(done)) != 0) torn_ = true;
  }

  std::mutex mu_;
  const std::string dir_;
  const int retention_days_;
  int fd_ = -1;             // guarded by mu_, as is everything below
  std::string day_;         // "YYYY-MM-DD" of the open file
  std::time_t day_start_ = 0, next_day_ = 0;
  bool torn_ = false;       // the file ends inside a line
  bool failing_ = false;    // the last write failed
  std::uint64_t lost_ = 0;  // lines lost in the current run of failures
  std::string reason_;
  std::string resume_note_;
};

std::mutex& FileMutex() {
  static std::mutex mu;
  return mu;
}
// The file of the last InitLogger (an earlier one lives on in the loggers
// that still hold it). Guarded by FileMutex().
std::shared_ptr<LogFile>& CurrentFile() {
  static std::shared_ptr<LogFile> file;
  return file;
}

// Hands each formatted line to the day's file.
class DayFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DayFileSink(std::shared_ptr<LogFile> file) : file_(std::move(file)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const std::time_t now = g_test_clock.load(std::memory_order_relaxed)
                                ? g_clock.load()()
                                : std::chrono::system_clock::to_time_t(msg.time);
    file_->Write(std::string_view(line.data(), line.size()), now);
  }
  void flush_() override {}

 private:
  std::shared_ptr<LogFile> file_;
};

[[noreturn]] void StartupFailure(std::string_view what, std::string_view cause) {
  std::fprintf(stderr, "%s %.*s%.*s\n", LocalStamp().c_str(), static_cast<int>(what.size()),
               what.data(), static_cast<int>(cause.size()), cause.data());
  std::exit(1);
}

std::shared_ptr<spdlog::logger> MakeLogger(const char* name, const char* prefix, bool dev,
                                           const std::shared_ptr<LogFile>& file) {
  // The date and time are local; development lines name the calling file and line.
  const std::string pattern =
      std::string(prefix) + (dev ? "%Y/%m/%d %H:%M:%S %s:%#: %v" : "%Y/%m/%d %H:%M:%S %v");
  std::vector<spdlog::sink_ptr> sinks;
  if (dev) {
    auto console = std::make_shared<spdlog::sinks::stdout_sink_st>();
    console->set_pattern(pattern);
    sinks.push_back(console);
  }
  sinks.push_back(std::make_shared<DayFileSink>(file));
  auto l = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  l->set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  l->set_level(spdlog::level::trace);
  l->flush_on(spdlog::level::trace);  // the console copy is not left in a buffer
  return l;
}

LevelLogger& For(Level level) {
  auto& s = State();
  switch (level) {
    case Level::info: return s.info;
    case Level::error: return s.error;
    case Level::debug: return s.debug;
  }
  return s.info;
}

void Emit(LevelLogger& l, std::string_view message, const Where& where) {
  if (!l.out) return;
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::lock_guard lock(l.mu);
  try {
    l.out->log(spdlog::source_loc{where.file, static_cast<int>(where.line), ""},
               spdlog::level::info, message);
  } catch (...) {
    // A closed console or a full disk never reaches the caller.
  }
}

// LOG_RETENTION_DAYS: a whole number of days, 0 to 100000; unset or empty
// is 30. Anything else stops start-up (-1: nothing to use).
int RetentionDays() {
  const std::string v = common::Getenv("LOG_RETENTION_DAYS");
  if (v.empty()) return 30;
  int n = -1;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0 || n > 100000) return -1;
  return n;
}

}  // namespace

void InitLogger() {
  const int retention = RetentionDays();
  if (retention < 0) {
    StartupFailure("Invalid LOG_RETENTION_DAYS:",
                   " \"" + common::Getenv("LOG_RETENTION_DAYS") + "\" (a whole number of days; 0 keeps every file)");
  }
  LogSettings settings{.retentionDays = static_cast<std::size_t>(retention)};
  if (std::string dir = common::Getenv("LOG_DIR"); !dir.empty()) settings.dir = std::move(dir);
  InitLogger(settings);
}

void InitLogger(const LogSettings& settings) {
  auto& s = State();
  s.dev = common::Getenv("APP_ENV") != "production";

  const int retention = static_cast<int>(std::min<std::size_t>(settings.retentionDays, 100000));
  std::string dir = settings.dir.empty() ? "logs" : settings.dir;
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();

  std::error_code ec;
  const bool created = std::filesystem::create_directories(dir, ec);
  if (ec) StartupFailure("Could not create logs directory:", "mkdir " + dir + ": " + ErrnoText(ec.value()));
  // A new directory gets 0755; an existing one keeps the permissions its
  // operator gave it.
  if (created) ::chmod(dir.c_str(), 0755);

  auto file = std::make_shared<LogFile>(dir, retention);
  if (const std::string err = file->Open(); !err.empty()) StartupFailure("Could not open log file:", err);
  // A re-init in tests replaces the loggers; the old ones keep their file.
  s.info.out = MakeLogger("info", "INFO: ", s.dev, file);
  s.error.out = MakeLogger("error", "ERROR: ", s.dev, file);
  s.debug.out = MakeLogger("debug", "DEBUG: ", s.dev, file);
  {
    std::lock_guard lock(FileMutex());
    CurrentFile() = std::move(file);
  }
  s.initialised = true;
}

void ReopenLogFile() {
  std::shared_ptr<LogFile> file;
  {
    std::lock_guard lock(FileMutex());
    file = CurrentFile();
  }
  if (file) file->Reopen();
}

std::uint64_t LogWriteFailures() { return g_write_failures.load(std::memory_order_relaxed); }

void SetClockForTesting(std::time_t (*now)()) {
  g_clock.store(now ? now : &SystemClock);
  g_test_clock.store(now != nullptr);
}

bool IsDev() { return State().dev; }

void Write(Level level, std::string_view message, const Where& where) {
  // Whatever a caller formatted in, a line holds no raw control bytes or
  // broken UTF-8 (line feeds stay: see sanitize.hpp).
  std::string escaped;
  if (HasLineControls(message)) {
    escaped = EscapeLineControls(message);
    message = escaped;
  }
  {
    std::lock_guard lock(CaptureMutex());
    for (auto* c : Captures()) c->Add(level, message);
  }
  Emit(For(level), message, where);
  // The note that lines were lost goes into the log too, once writing works
  // again (not from inside the file's own lock).
  if (g_resume_note.load(std::memory_order_relaxed)) {
    std::shared_ptr<LogFile> file;
    {
      std::lock_guard lock(FileMutex());
      file = CurrentFile();
    }
    if (file) {
      if (const std::string note = file->TakeResumeNote(); !note.empty()) Emit(For(Level::error), note, where);
    }
  }
}

void WriteFatal(std::string_view message, const Where& where) {
  Write(Level::error, message, where);
  std::fflush(stdout);
  // Also on standard error, in both modes: a service manager or container
  // runtime shows that stream, whatever the log file holds.
  std::string line = "ERROR: " + LocalStamp() + " " +
                     (HasLineControls(message) ? EscapeLineControls(message) : std::string(message));
  if (line.back() != '\n') line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

struct LogCapture::State {
  mutable std::mutex mu;
  std::vector<Line> lines;  // guarded by mu
};

LogCapture::LogCapture() : state_(new State) {
  std::lock_guard lock(CaptureMutex());
  Captures().push_back(this);
}

LogCapture::~LogCapture() {
  {
    std::lock_guard lock(CaptureMutex());
    auto& list = Captures();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  delete state_;
}

void LogCapture::Add(Level level, std::string_view message) {
  std::lock_guard lock(state_->mu);
  state_->lines.push_back({level, std::string(message)});
}

std::vector<LogCapture::Line> LogCapture::Lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

bool LogCapture::Has(Level level, std::string_view message) const {
  std::lock_guard lock(state_->mu);
  return std::any_of(state_->lines.begin(), state_->lines.end(),
                     [&](const Line& l) { return l.level == level && l.message == message; });
}

bool LogCapture::Contains(Level level, std::string_view part) const {
  std::lock_guard lock(state_->mu);
  return std::any_of(state_->lines.begin(), state_->lines.end(), [&](const Line& l) {
    return l.level == level && l.message.find(part) != std::string::npos;
  });
}

std::string LogCapture::Dump() const {
  std::lock_guard lock(state_->mu);
  std::string out;
  for (const auto& l : state_->lines) {
    out += l.level == Level::info ? "INFO: " : l.level == Level::error ? "ERROR: " : "DEBUG: ";
    out += l.message;
    out += '\n';
  }
  return out;
}

}  // namespace logger

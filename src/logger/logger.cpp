#include "logger/logger.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Appends each formatted line to the log file with one write call, so lines
// of the three level loggers never split each other.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(int fd) : fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;  // a full disk is not the caller's problem
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

std::string LocalStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

[[noreturn]] void StartupFailure(std::string_view what, std::string_view cause) {
  std::fprintf(stderr, "%s %.*s%.*s\n", LocalStamp().c_str(), static_cast<int>(what.size()),
               what.data(), static_cast<int>(cause.size()), cause.data());
  std::exit(1);
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::shared_ptr<spdlog::logger> MakeLogger(const char* name, const char* prefix, bool dev, int fd) {
  // The date and time are local; development lines name the calling file and line.
  const std::string pattern =
      std::string(prefix) + (dev ? "%Y/%m/%d %H:%M:%S %s:%#: %v" : "%Y/%m/%d %H:%M:%S %v");
  std::vector<spdlog::sink_ptr> sinks;
  if (dev) {
    auto console = std::make_shared<spdlog::sinks::stdout_sink_st>();
    console->set_pattern(pattern);
    sinks.push_back(console);
  }
  sinks.push_back(std::make_shared<AppendFileSink>(fd));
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

}  // namespace

void InitLogger() {
  auto& s = State();
  s.dev = common::Getenv("APP_ENV") != "production";

  std::error_code ec;
  const bool created = std::filesystem::create_directories("logs", ec);
  if (ec) StartupFailure("Could not create logs directory:", "mkdir logs: " + ErrnoText(ec.value()));
  // A new directory gets 0755; an existing one keeps the permissions its
  // operator gave it.
  if (created) ::chmod("logs", 0755);

  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char name[32];
  std::strftime(name, sizeof name, "logs/%Y-%m-%d.log", &tm);

  const int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) StartupFailure("Could not open log file:", std::string("open ") + name + ": " + ErrnoText(errno));
  // The file stays open for the life of the process (a re-init in tests
  // replaces the loggers; their old descriptor is simply left open).
  s.info.out = MakeLogger("info", "INFO: ", s.dev, fd);
  s.error.out = MakeLogger("error", "ERROR: ", s.dev, fd);
  s.debug.out = MakeLogger("debug", "DEBUG: ", s.dev, fd);
  s.initialised = true;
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

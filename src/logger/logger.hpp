// logger/logger.hpp: the process-wide log with three levels and a fatal call.
//
// InitLogger() runs once at start-up after APP_ENV is set. In development every
// line goes to standard output and to the day's file LOG_DIR/YYYY-MM-DD.log
// (LOG_DIR: "logs"); in production to the file only, and Debug does nothing
// (its arguments are not even formatted). The first line after local
// midnight opens the new day's file and removes the files of days older
// than LOG_RETENTION_DAYS (30; 0 keeps them all). ReopenLogFile() opens the
// day's file anew (after logrotate moved it). A line that cannot be written
// is lost and counted (LogWriteFailures); the first of a run of failures is
// told on standard error with its reason, and writing resumes with whole
// lines and a line saying how many were lost.
// Lines look like
//   production:  INFO: 2025/05/02 14:03:07 Server starting on :8080...
//   development: INFO: 2025/05/02 14:03:07 main.cpp:42: Server starting on :8080...
// Each level serialises its own lines; a line is one write. Thread-safe.
//
//   logger::Info("Bot ID: %d", bot.ID);
//   logger::Error("Error fetching bot with ID %s: %v", id, err);
//
// Before InitLogger (unit tests) lines go nowhere except to a LogCapture.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "logger/format.hpp"

namespace logger {

enum class Level { info, error, debug };

// Where a logging call stands in the source. (Not std::source_location: the
// clang used for fuzzing does not have it.)
struct Where {
  const char* file = "";
  unsigned line = 0;
  static constexpr Where current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return Where{file, line};
  }
};

// A format text together with the place it was written, so development lines
// can name the calling file and line.
struct FormatAt {
  std::string_view text;
  Where where;
  FormatAt(const char* t, Where w = Where::current())
      : text(t), where(w) {}
  FormatAt(std::string_view t, Where w = Where::current())
      : text(t), where(w) {}
  FormatAt(const std::string& t, Where w = Where::current())
      : text(t), where(w) {}
};

// Where the day's files go and how long they stay (start-up's record).
struct LogSettings {
  std::string dir = "logs";        // LOG_DIR
  std::size_t retentionDays = 30;  // LOG_RETENTION_DAYS (0 keeps every file)
};

// Reads APP_ENV, creates the directory and the day's file, builds the level
// loggers. On failure writes one line to standard error and exits with
// status 1.
void InitLogger(const LogSettings& settings);
// The same with LOG_DIR and LOG_RETENTION_DAYS as the environment holds them
// now (tests; a retention that is not a whole number of days exits with 1).
void InitLogger();

// Closes the log file and opens the day's file by its name again, for
// SIGHUP. When that fails the old file stays in use (told on standard error).
void ReopenLogFile();

// Lines lost to failed writes since the process started.
std::uint64_t LogWriteFailures();

// Where the log file takes the time that names the day's file; nullptr
// restores the system clock. For tests.
void SetClockForTesting(std::time_t (*now)());

// True unless APP_ENV was exactly "production" when InitLogger ran (and true
// before InitLogger, so tests see debug lines).
bool IsDev();

void Write(Level level, std::string_view message, const Where& where);
[[noreturn]] void WriteFatal(std::string_view message, const Where& where);

template <class... A>
void Info(FormatAt f, const A&... args) {
  Write(Level::info, Sprintf(f.text, args...), f.where);
}
template <class... A>
void Error(FormatAt f, const A&... args) {
  Write(Level::error, Sprintf(f.text, args...), f.where);
}
template <class... A>
void Debug(FormatAt f, const A&... args) {
  if (!IsDev()) return;
  Write(Level::debug, Sprintf(f.text, args...), f.where);
}
// Writes through the error logger and, as a production line, to standard
// error; then ends the process at once with status 1.
template <class... A>
[[noreturn]] void Fatal(FormatAt f, const A&... args) {
  WriteFatal(Sprintf(f.text, args...), f.where);
}

// Records every message (without prefix or header) logged while it lives, on
// any thread. For tests; several captures may be alive at once.
class LogCapture {
 public:
  struct Line {
    Level level;
    std::string message;
  };
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const;
  // True when some line of that level equals message exactly.
  bool Has(Level level, std::string_view message) const;
  // True when some line of that level contains part.
  bool Contains(Level level, std::string_view part) const;
  // All messages joined by '\n', for failure output.
  std::string Dump() const;

 private:
  friend void Write(Level, std::string_view, const Where&);
  void Add(Level level, std::string_view message);
  struct State;
  State* state_;
};

}  // namespace logger

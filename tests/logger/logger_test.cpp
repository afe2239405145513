#include "logger/logger.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <optional>
#include <vector>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh working directory, as the service runs in its own.
class LoggerFileTest : public testing::Test {
 protected:
  // The old directory is saved before the change so that TearDown can return to it. The process id
  // and test name keep parallel runs apart, and remove_all clears what an earlier run with the
  // same id may have left. create_directories is needed because a parameterised test's name
  // contains a slash, which makes the path two levels deep.
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("logger-test-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  // The order matters: InitLogger runs while the temporary directory is still current, so its logs
  // directory lands there and is deleted with it. The process then leaves the directory before it
  // is removed.
  void TearDown() override {
    ::setenv("APP_ENV", "development", 1);
    logger::InitLogger();  // leave the process in development mode for later tests
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Builds the relative name from the local date, as in logs/2025-01-31.log. That is 19 characters
  // and a terminator, which fits the 32-byte buffer.
  std::string TodayFile() const {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char name[32];
    std::strftime(name, sizeof name, "logs/%Y-%m-%d.log", &tm);
    return name;
  }
  // A missing log file gives an empty string, not an error, so a test that expects text fails on
  // the comparison.
  std::string ReadLog() const {
    std::ifstream in(dir_ / TodayFile());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path old_, dir_;
};

TEST_F(LoggerFileTest, ProductionWritesFileOnlyAndDropsDebug) {
  ::setenv("APP_ENV", "production", 1);
  // Capturing starts before InitLogger so that console output during set-up would be noticed too.
  testing::internal::CaptureStdout();
  logger::InitLogger();
  logger::Info("Server starting on :%s...", "8080");
  logger::Debug("never %s", "seen");
  // The message brings its own line feed. The pattern below allows just one, so the logger must
  // not add a second.
  logger::Error("already ends\n");
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(logger::IsDev());
  EXPECT_EQ(console, "");
  const std::string log = ReadLog();
  // regex_match has to cover the entire file, so it also proves that the Debug line is absent and
  // that no blank line slipped in.
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(INFO: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d Server starting on :8080\.\.\.
ERROR: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d already ends
)"))) << log;
  EXPECT_EQ((fs::status(dir_ / "logs").permissions() & fs::perms::all), fs::perms(0755));
}

TEST_F(LoggerFileTest, DevelopmentWritesConsoleAndFileWithLocation) {
  ::setenv("APP_ENV", "Production", 1);  // not exactly "production": development
  testing::internal::CaptureStdout();
  logger::InitLogger();
  logger::Info("hello %d", 1);
  logger::Debug("dbg");
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(logger::IsDev());
  // The location is the base name of this source file and the line of the logging call. The line
  // number is matched loosely so that edits above do not break the test.
  const std::regex want(R"(INFO: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d logger_test\.cpp:\d+: hello 1
DEBUG: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d logger_test\.cpp:\d+: dbg
)");
  EXPECT_TRUE(std::regex_match(console, want)) << console;
  EXPECT_TRUE(std::regex_match(ReadLog(), want)) << ReadLog();
}

// The second InitLogger stands in for a restart. Opening the file with truncation would lose
// "first".
TEST_F(LoggerFileTest, RestartOnTheSameDayAppends) {
  ::setenv("APP_ENV", "production", 1);
  logger::InitLogger();
  logger::Info("first");
  logger::InitLogger();
  logger::Info("second");
  const std::string log = ReadLog();
  EXPECT_NE(log.find("first"), std::string::npos);
  EXPECT_NE(log.find("second"), std::string::npos);
}

// Counts how often it is formatted.
struct Counted {
  int* formatted;
};
std::string FormatValue(const Counted& c, bool) {
  ++*c.formatted;
  return "counted";
}

TEST_F(LoggerFileTest, ProductionDebugDoesNotFormatItsArguments) {
  ::setenv("APP_ENV", "production", 1);
  logger::InitLogger();
  int formatted = 0;
  logger::Debug("%v", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  // The Info call shows that the counter works, so the zero above means something. Only a rise is
  // required, not an exact number of formatting calls.
  logger::Info("%v", Counted{&formatted});
  EXPECT_GT(formatted, 0);
  EXPECT_EQ(ReadLog().find("DEBUG"), std::string::npos) << ReadLog();
}

TEST_F(LoggerFileTest, ExistingDirectoryKeepsItsPermissions) {
  fs::create_directory(dir_ / "logs");
  // 0700 differs from the 0755 that a newly made directory gets in the production test, so a reset
  // of the mode would show.
  fs::permissions(dir_ / "logs", fs::perms(0700));
  ::setenv("APP_ENV", "production", 1);
  logger::InitLogger();
  EXPECT_EQ((fs::status(dir_ / "logs").permissions() & fs::perms::all), fs::perms(0700));
}

TEST_F(LoggerFileTest, FatalWritesThroughTheErrorLoggerAndExitsWithOne) {
  ::setenv("APP_ENV", "production", 1);
  EXPECT_EXIT(
      {
        logger::InitLogger();
        logger::Fatal("Server error: %v", "listen tcp :1: bind: boom");
        logger::Info("after the fatal call");
      },
      // In production too the line reaches standard error, where a service
      // manager looks, and nothing follows it.
      testing::ExitedWithCode(1),
      R"(^ERROR: [0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] Server error: listen tcp :1: bind: boom
$)");
  EXPECT_TRUE(std::regex_match(ReadLog(), std::regex(R"(ERROR: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d Server error: listen tcp :1: bind: boom
)"))) << ReadLog();
}

// The start-up failures: one line on standard error (date and time, the text,
// the cause right after the colon), exit status 1, nothing in a log file.
struct StartupFailureCase {
  const char* name;
  bool logs_is_file;  // else today's log file is a directory
  // Used as a regular expression, so a case can match the changing date in the file name.
  const char* line;   // after the date and time
};

class LoggerStartupTest : public LoggerFileTest,
                          public testing::WithParamInterface<StartupFailureCase> {};

// Puts an obstacle in the logger's way and expects a start-up failure. Either logs is a plain
// file, or today's log name is already a directory, which create_directories makes together with
// its parent logs.
TEST_P(LoggerStartupTest, EndsTheProcess) {
  const StartupFailureCase& c = GetParam();
  if (c.logs_is_file) {
    std::ofstream("logs") << "a file where the directory should be";
  } else {
    fs::create_directories(TodayFile());
  }
  // The pattern spells out [0-9] because the POSIX expressions googletest uses for death tests
  // have no \d.
  EXPECT_EXIT(logger::InitLogger(), testing::ExitedWithCode(1),
              std::string("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ") + c.line);
  // With the obstacle still there, InitLogger in TearDown would exit and take the whole test
  // process with it.
  fs::remove_all(dir_ / "logs");  // TearDown starts the logger again here
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LoggerStartupTest,
    testing::Values(StartupFailureCase{"LogsIsAFile", true,
                                       "Could not create logs directory:mkdir logs: not a directory"},
                    StartupFailureCase{"LogFileIsADirectory", false,
                                       "Could not open log file:open logs/[0-9-]+\\.log: is a directory"}),
    [](const testing::TestParamInfo<StartupFailureCase>& i) { return std::string(i.param.name); });

// The day's file under a clock the test sets, in UTC.
class LogDaysTest : public LoggerFileTest {
 protected:
  void SetUp() override {
    LoggerFileTest::SetUp();
    const char* tz = std::getenv("TZ");
    old_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::setenv("APP_ENV", "production", 1);
    now_ = kMarch1Late;
    logger::SetClockForTesting([] { return now_; });
  }
  void TearDown() override {
    logger::SetClockForTesting(nullptr);
    ::unsetenv("LOG_RETENTION_DAYS");
    ::unsetenv("LOG_DIR");
    if (old_tz_) ::setenv("TZ", old_tz_->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
    LoggerFileTest::TearDown();
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<std::string> Names(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static constexpr std::time_t kMarch1Late = 1772409599;  // 2026-03-01 23:59:59 UTC
  static inline std::time_t now_ = kMarch1Late;
  std::optional<std::string> old_tz_;
};

TEST_F(LogDaysTest, TheFirstLineAfterMidnightGoesToTheNewDaysFile) {
  now_ = kMarch1Late;
  logger::InitLogger();
  logger::Info("late on the first");
  now_ = kMarch1Late + 1;
  logger::Info("just after midnight");
  logger::Error("and on");
  EXPECT_EQ(Names(dir_ / "logs"), (std::vector<std::string>{"2026-03-01.log", "2026-03-02.log"}));
  const std::string first = Read(dir_ / "logs/2026-03-01.log");
  const std::string second = Read(dir_ / "logs/2026-03-02.log");
  EXPECT_NE(first.find("late on the first"), std::string::npos) << first;
  EXPECT_EQ(first.find("midnight"), std::string::npos) << first;
  EXPECT_NE(second.find("INFO: "), std::string::npos) << second;
  EXPECT_NE(second.find("just after midnight"), std::string::npos) << second;
  EXPECT_NE(second.find("ERROR: "), std::string::npos) << second;
}

TEST_F(LogDaysTest, FilesOlderThanTheRetentionAreRemovedAtStartAndAtMidnight) {
  fs::create_directories(dir_ / "logs");
  for (const char* name : {"2026-01-29.log", "2026-01-30.log", "2026-01-30.log.1", "2026-01-31.log",
                           "2026-01-31.log.2.gz", "notes.txt", "2026-01-01.txt", "2026-1-01.log"}) {
    std::ofstream(dir_ / "logs" / name) << "old\n";
  }
  ::setenv("LOG_RETENTION_DAYS", "30", 1);
  now_ = kMarch1Late;  // keeps 2026-01-30 and later
  logger::InitLogger();
  logger::Info("first");
  EXPECT_EQ(Names(dir_ / "logs"),
            (std::vector<std::string>{"2026-01-01.txt", "2026-01-30.log",
                                      "2026-01-30.log.1", "2026-01-31.log", "2026-01-31.log.2.gz",
                                      "2026-03-01.log", "2026-1-01.log", "notes.txt"}));
  now_ = kMarch1Late + 1;  // a new day: 2026-01-30 is now too old
  logger::Info("second");
  EXPECT_EQ(Names(dir_ / "logs"),
            (std::vector<std::string>{"2026-01-01.txt", "2026-01-31.log", "2026-01-31.log.2.gz",
                                      "2026-03-01.log", "2026-03-02.log", "2026-1-01.log", "notes.txt"}));
}

TEST_F(LogDaysTest, ZeroRetentionKeepsEveryFile) {
  fs::create_directories(dir_ / "logs");
  std::ofstream(dir_ / "logs/2020-01-01.log") << "old\n";
  ::setenv("LOG_RETENTION_DAYS", "0", 1);
  logger::InitLogger();
  logger::Info("now");
  EXPECT_TRUE(fs::exists(dir_ / "logs/2020-01-01.log"));
}

TEST_F(LogDaysTest, ARetentionThatIsNotAWholeNumberOfDaysStopsStartUp) {
  for (const char* bad : {"x", "-1", "3.5", " 7", "30d", "100001"}) {
    ::setenv("LOG_RETENTION_DAYS", bad, 1);
    EXPECT_EXIT(logger::InitLogger(), testing::ExitedWithCode(1),
                std::string("Invalid LOG_RETENTION_DAYS: \"") + (bad[0] == ' ' ? "" : bad))
        << bad;
  }
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
}

TEST_F(LogDaysTest, LogDirNamesTheDirectory) {
  ::setenv("LOG_DIR", (dir_ / "var/log/velto").c_str(), 1);
  logger::InitLogger();
  logger::Info("elsewhere");
  EXPECT_NE(Read(dir_ / "var/log/velto/2026-03-01.log").find("elsewhere"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
}

TEST_F(LogDaysTest, ReopenStartsTheFileAgainAfterItWasMovedAway) {
  logger::InitLogger();
  logger::Info("before the move");
  fs::rename(dir_ / "logs/2026-03-01.log", dir_ / "logs/2026-03-01.log.1");
  logger::Info("still into the moved file");
  logger::ReopenLogFile();
  logger::Info("after the reopen");
  const std::string moved = Read(dir_ / "logs/2026-03-01.log.1");
  const std::string fresh = Read(dir_ / "logs/2026-03-01.log");
  EXPECT_NE(moved.find("before the move"), std::string::npos);
  EXPECT_NE(moved.find("still into the moved file"), std::string::npos);
  EXPECT_EQ(moved.find("after the reopen"), std::string::npos);
  EXPECT_NE(fresh.find("after the reopen"), std::string::npos) << fresh;
}

// A file that cannot grow (RLIMIT_FSIZE stands in for a full disk: both cut
// a write short, then refuse the next one), then can again. Runs in a child
// so the limit touches nothing else; the child reports through files.
TEST_F(LoggerFileTest, AFullFileLosesWholeLinesTellsStderrOnceAndResumes) {
  ::setenv("APP_ENV", "production", 1);
  const fs::path err = dir_ / "stderr.txt", count = dir_ / "count.txt";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    std::signal(SIGXFSZ, SIG_IGN);  // else the first refused write ends the child
    logger::InitLogger();
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    const rlimit small{1000, lim.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    const std::uint64_t before = logger::LogWriteFailures();
    for (int i = 0; i < 40; ++i) logger::Info("line %02d %s", i, std::string(40, 'x'));
    const std::uint64_t failed = logger::LogWriteFailures() - before;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    logger::Info("line after the disk has room again");
    std::ofstream(count) << failed << "\n";
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string log = ReadLog();
  std::istringstream lines(log);
  std::string line;
  int whole = 0;
  std::size_t line_size = 0;
  const std::regex shape(R"((INFO|ERROR): \d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, shape)) << "torn line: " << line;
    if (line.find("line ") != std::string::npos && line.find("xxxx") != std::string::npos) {
      ++whole;
      line_size = line.size() + 1;
    }
  }
  ASSERT_GT(line_size, 0u) << log;
  EXPECT_EQ(log.back(), '\n');
  // The line that no longer fit was cut short by the limit and taken back.
  const int fit = static_cast<int>(1000 / line_size);
  ASSERT_LT(fit, 40);
  EXPECT_EQ(whole, fit) << log;
  EXPECT_NE(log.find("line after the disk has room again"), std::string::npos) << log;
  EXPECT_NE(log.find("Writing the log file resumed; " + std::to_string(40 - fit) +
                     " lines were lost (file too large)"),
            std::string::npos)
      << log;
  std::ifstream c(count);
  int failed = 0;
  c >> failed;
  EXPECT_EQ(failed, 40 - fit);
  std::ifstream e(err);
  const std::string stderr_text{std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(std::regex_search(
      stderr_text, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Could not write log file logs/[0-9-]+\.log: )"
                              R"(file too large; lines are lost until writing works again\n)")))
      << stderr_text;
  size_t told = 0;
  for (size_t at = 0; (at = stderr_text.find("Could not write", at)) != std::string::npos; ++at) ++told;
  EXPECT_EQ(told, 1u) << stderr_text;
}

}  // namespace

#include "logger/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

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
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("logger-test-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    ::setenv("APP_ENV", "development", 1);
    logger::InitLogger();  // leave the process in development mode for later tests
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  std::string TodayFile() const {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char name[32];
    std::strftime(name, sizeof name, "logs/%Y-%m-%d.log", &tm);
    return name;
  }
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
  testing::internal::CaptureStdout();
  logger::InitLogger();
  logger::Info("Server starting on :%s...", "8080");
  logger::Debug("never %s", "seen");
  logger::Error("already ends\n");
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(logger::IsDev());
  EXPECT_EQ(console, "");
  const std::string log = ReadLog();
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
  const std::regex want(R"(INFO: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d logger_test\.cpp:\d+: hello 1
DEBUG: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d logger_test\.cpp:\d+: dbg
)");
  EXPECT_TRUE(std::regex_match(console, want)) << console;
  EXPECT_TRUE(std::regex_match(ReadLog(), want)) << ReadLog();
}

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
  logger::Info("%v", Counted{&formatted});
  EXPECT_GT(formatted, 0);
  EXPECT_EQ(ReadLog().find("DEBUG"), std::string::npos) << ReadLog();
}

TEST_F(LoggerFileTest, ExistingDirectoryKeepsItsPermissions) {
  fs::create_directory(dir_ / "logs");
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
  const char* line;   // after the date and time
};

class LoggerStartupTest : public LoggerFileTest,
                          public testing::WithParamInterface<StartupFailureCase> {};

TEST_P(LoggerStartupTest, EndsTheProcess) {
  const StartupFailureCase& c = GetParam();
  if (c.logs_is_file) {
    std::ofstream("logs") << "a file where the directory should be";
  } else {
    fs::create_directories(TodayFile());
  }
  EXPECT_EXIT(logger::InitLogger(), testing::ExitedWithCode(1),
              std::string("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ") + c.line);
  fs::remove_all(dir_ / "logs");  // TearDown starts the logger again here
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LoggerStartupTest,
    testing::Values(StartupFailureCase{"LogsIsAFile", true,
                                       "Could not create logs directory:mkdir logs: not a directory"},
                    StartupFailureCase{"LogFileIsADirectory", false,
                                       "Could not open log file:open logs/[0-9-]+\\.log: is a directory"}),
    [](const testing::TestParamInfo<StartupFailureCase>& i) { return std::string(i.param.name); });

}  // namespace

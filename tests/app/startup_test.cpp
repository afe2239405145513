/*
 * Checks how the program settles its environment at start: which mode the .env files imply, which
 * values end up in the process environment, and how the port and HTTP server options are read from
 * it. Each test that touches the environment first builds an EnvGuard, then sets its variables,
 * then calls the app function, as the guard clears whatever it is given. The file-based tests work
 * in a scratch directory of their own. Most groups are tables of cases whose name field becomes
 * the test's name.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.hpp"

namespace {

// Sets or clears environment variables for one test and restores them after.
class EnvGuard {
 public:
  // Clears every listed variable, so a test starts from unset whatever the shell exported; values
  // must be set after this. Each name may be listed only once: a second entry would be saved as
  // unset, and the destructor, going in list order, would then remove the value it had just
  // restored.
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      // Copied into a string before unsetenv, since the pointer from getenv need not outlive a
      // change to the environment. A variable set to empty text is kept apart from an unset one.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n.c_str());
    }
  }
  // Puts back the state from before the test, also when a failed ASSERT leaves the test early.
  ~EnvGuard() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) {
        setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      } else {
        unsetenv(names_[i].c_str());
      }
    }
  }

 private:
  // names_ and saved_ run in parallel: saved_[i] is the former value of names_[i], nullopt when it
  // was unset.
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

// Turns an unset variable into a visible marker, so that a comparison can tell it from one set to
// empty text.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

// The two flags say which of the files exist; mode and file are the expected decision.
struct DecideCase {
  const char* name;
  bool dev, prod;
  std::string mode, file;
};

class DecideModeTest : public testing::TestWithParam<DecideCase> {};

TEST_P(DecideModeTest, Decides) {
  const auto d = app::DecideMode(GetParam().dev, GetParam().prod);
  EXPECT_EQ(d.mode, GetParam().mode);
  EXPECT_EQ(d.file, GetParam().file);
}

// Development wins when both files exist, and it is also the mode when neither does, then with no
// file to load.
INSTANTIATE_TEST_SUITE_P(
    Files, DecideModeTest,
    testing::Values(DecideCase{"Both", true, true, "development", ".env.development"},
                    DecideCase{"OnlyDevelopment", true, false, "development", ".env.development"},
                    DecideCase{"OnlyProduction", false, true, "production", ".env.production"},
                    DecideCase{"None", false, false, "development", ""}),
    [](const testing::TestParamInfo<DecideCase>& i) { return std::string(i.param.name); });

// ConfigureEnvironment in a scratch directory with the files of each case.
struct ConfigureCase {
  const char* name;
  std::optional<std::string> dev_file, prod_file;  // contents; nullopt = absent
  std::optional<std::string> os_app_env, os_var;   // preset in the environment
  std::string mode;
  std::string var;  // VELTO_STARTUP_VAR afterwards
};

class ConfigureEnvironmentTest : public testing::TestWithParam<ConfigureCase> {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/startup_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_P(ConfigureEnvironmentTest, DecidesLoadsAndPublishes) {
  const ConfigureCase& c = GetParam();
  // Comes before the setenv calls below, which it would otherwise undo. It also lists the
  // variables the files define, as loading a file can leave them set for later tests.
  EnvGuard guard({"APP_ENV", "VELTO_STARTUP_VAR", "VELTO_STARTUP_OTHER"});
  // The stream is a temporary, closed and so flushed at the end of the statement, which puts the
  // text on disk before ConfigureEnvironment reads it.
  if (c.dev_file) std::ofstream(dir_ / ".env.development") << *c.dev_file;
  if (c.prod_file) std::ofstream(dir_ / ".env.production") << *c.prod_file;
  if (c.os_app_env) setenv("APP_ENV", c.os_app_env->c_str(), 1);
  if (c.os_var) setenv("VELTO_STARTUP_VAR", c.os_var->c_str(), 1);

  EXPECT_EQ(app::ConfigureEnvironment(dir_.string()), c.mode);
  // The mode must be published in APP_ENV as well as returned.
  EXPECT_EQ(Env("APP_ENV"), c.mode);
  EXPECT_EQ(Env("VELTO_STARTUP_VAR"), c.var);
}

// The mode comes from the files alone: a preset APP_ENV=production gives way to development when
// there is no file, and an APP_ENV line inside a file changes nothing. For other variables a
// preset value beats the file. A malformed file loads nothing at all: VELTO_STARTUP_VAR=x stands
// before the broken line and still ends up unset.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigureEnvironmentTest,
    testing::Values(
        ConfigureCase{"BothFilesLoadsDevelopmentOnly", "VELTO_STARTUP_VAR=dev\n",
                      "VELTO_STARTUP_VAR=prod\nVELTO_STARTUP_OTHER=p\n", std::nullopt, std::nullopt,
                      "development", "dev"},
        ConfigureCase{"OnlyProduction", std::nullopt, "VELTO_STARTUP_VAR=prod\n", std::nullopt,
                      std::nullopt, "production", "prod"},
        ConfigureCase{"NoFileOverridesOSProduction", std::nullopt, std::nullopt, "production",
                      std::nullopt, "development", "<unset>"},
        ConfigureCase{"FileCannotSetAppEnv", "APP_ENV=production\nVELTO_STARTUP_VAR=d\n",
                      std::nullopt, std::nullopt, std::nullopt, "development", "d"},
        ConfigureCase{"ProductionModeReplacesOSAppEnv", std::nullopt, "VELTO_STARTUP_VAR=p\n",
                      "development", std::nullopt, "production", "p"},
        ConfigureCase{"OSVariableWins", "VELTO_STARTUP_VAR=file\n", std::nullopt, std::nullopt,
                      "os", "development", "os"},
        ConfigureCase{"MalformedFileStillDecidesMode", std::nullopt,
                      "VELTO_STARTUP_VAR=x\nbroken line\n", std::nullopt, std::nullopt,
                      "production", "<unset>"}),
    [](const testing::TestParamInfo<ConfigureCase>& i) { return std::string(i.param.name); });

TEST(ConfigureEnvironmentDirTest, UnreadableDevelopmentFileStillMeansDevelopment) {
  char tmpl[] = "/tmp/startup_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  EnvGuard guard({"APP_ENV"});
  // A directory under the file's name exists but can't be read as a file, so this separates the
  // decision, made on presence, from the loading. Falling back to production because loading
  // failed would be wrong.
  std::filesystem::create_directory(dir / ".env.development");  // present, not loadable
  std::ofstream(dir / ".env.production") << "X=1\n";
  EXPECT_EQ(app::ConfigureEnvironment(dir.string()), "development");
  std::filesystem::remove_all(dir);
}

struct PortCase {
  const char* name;
  std::optional<std::string> value;
  std::string port;
};

class ListenPortTest : public testing::TestWithParam<PortCase> {};

TEST_P(ListenPortTest, Reads) {
  EnvGuard guard({"PORT"});
  // A nullopt case leaves PORT as the guard left it, unset; the empty case sets it, and both must
  // give 8080.
  if (GetParam().value) setenv("PORT", GetParam().value->c_str(), 1);
  EXPECT_EQ(app::LoadSettings().port, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(Values, ListenPortTest,
                         testing::Values(PortCase{"Unset", std::nullopt, "8080"},
                                         PortCase{"Empty", "", "8080"},
                                         PortCase{"Set", "9091", "9091"}),
                         [](const testing::TestParamInfo<PortCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(ServerOptionsFromEnvTest, ReadsSettingsAndKeepsDefaultsForBadValues) {
  EnvGuard guard({"HTTP_MAX_CONNECTIONS", "HTTP_THREAD_STACK_KIB"});
  const http::ServerOptions defaults;
  // With both variables cleared by the guard this is the plain default case.
  auto o = app::ServerOptionsFromEnv();
  EXPECT_EQ(o.max_connections, defaults.max_connections);
  EXPECT_EQ(o.thread_stack_bytes, defaults.thread_stack_bytes);

  setenv("HTTP_MAX_CONNECTIONS", "20000", 1);
  setenv("HTTP_THREAD_STACK_KIB", "128", 1);
  o = app::ServerOptionsFromEnv();
  EXPECT_EQ(o.max_connections, 20000u);
  // The variable counts KiB and the option bytes: 128 becomes 131072.
  EXPECT_EQ(o.thread_stack_bytes, 128u * 1024);

  // Text and a negative number are both refused, and the result is the default, not the 20000 and
  // 128 KiB read a moment ago.
  setenv("HTTP_MAX_CONNECTIONS", "lots", 1);
  setenv("HTTP_THREAD_STACK_KIB", "-5", 1);
  o = app::ServerOptionsFromEnv();
  EXPECT_EQ(o.max_connections, defaults.max_connections);
  EXPECT_EQ(o.thread_stack_bytes, defaults.thread_stack_bytes);
}

TEST(ServerOptionsFromEnvTest, ReadsTheConnectionLimits) {
  EnvGuard guard({"HTTP_MAX_CONNECTIONS_PER_IP", "HTTP_MAX_HEADER_FIELDS", "HTTP_HEADER_TIMEOUT_SECONDS",
                  "HTTP_BODY_TIMEOUT_SECONDS", "HTTP_IDLE_TIMEOUT_SECONDS", "HTTP_WRITE_TIMEOUT_SECONDS",
                  "TRUSTED_PROXIES"});
  auto o = app::ServerOptionsFromEnv();
  EXPECT_EQ(o.max_connections_per_ip, 256u);
  EXPECT_EQ(o.max_header_fields, 100u);
  EXPECT_EQ(o.timeouts.header, std::chrono::seconds(10));
  EXPECT_EQ(o.timeouts.body, std::chrono::seconds(30));
  EXPECT_EQ(o.timeouts.idle, std::chrono::seconds(75));
  EXPECT_EQ(o.timeouts.write, std::chrono::seconds(60));
  EXPECT_TRUE(o.trusted_proxies.Empty());

  setenv("HTTP_MAX_CONNECTIONS_PER_IP", "16", 1);
  setenv("HTTP_MAX_HEADER_FIELDS", "50", 1);
  setenv("HTTP_HEADER_TIMEOUT_SECONDS", "2", 1);
  setenv("HTTP_BODY_TIMEOUT_SECONDS", "3", 1);
  setenv("HTTP_IDLE_TIMEOUT_SECONDS", "0", 1);  // not a time limit: the default stays
  setenv("HTTP_WRITE_TIMEOUT_SECONDS", "5", 1);
  // The list takes blanks after the comma and mixes single addresses with ranges.
  setenv("TRUSTED_PROXIES", "127.0.0.1, 10.0.0.0/8", 1);
  o = app::ServerOptionsFromEnv();
  EXPECT_EQ(o.max_connections_per_ip, 16u);
  EXPECT_EQ(o.max_header_fields, 50u);
  EXPECT_EQ(o.timeouts.header, std::chrono::seconds(2));
  EXPECT_EQ(o.timeouts.body, std::chrono::seconds(3));
  EXPECT_EQ(o.timeouts.idle, std::chrono::seconds(75));
  EXPECT_EQ(o.timeouts.write, std::chrono::seconds(5));
  EXPECT_TRUE(o.trusted_proxies.Contains(*http::IPAddress::Parse("10.1.2.3")));
  EXPECT_FALSE(o.trusted_proxies.Contains(*http::IPAddress::Parse("127.0.0.2")));
}

TEST(ServerOptionsFromEnvDeathTest, UnreadableTrustedProxiesStopTheStart) {
  EnvGuard guard({"TRUSTED_PROXIES"});
  setenv("TRUSTED_PROXIES", "127.0.0.1, nginx", 1);
  // The call runs in a child process, so its exit with code 1 doesn't end the test program. Unlike
  // a bad number, a bad entry in this list has no fallback to a default.
  EXPECT_EXIT(app::ServerOptionsFromEnv(), testing::ExitedWithCode(1), "");
}

}  // namespace

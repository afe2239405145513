#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>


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

}  // namespace

// common/env.hpp: the one reader of the process environment.
//
// Its callers: app::LoadSettings(), which reads every setting once at
// start-up into one record; the run mode APP_ENV, which start-up writes and
// the logger and the origin check read back; and the template function
// `getenv`. No other module reads the environment.
#pragma once

#include <optional>
#include <string>

namespace common {

// The variable's value; the empty text when it is unset.
std::string Getenv(const std::string& name);
// The value, or nothing when the variable is unset (for the few settings
// where set-but-empty means something of its own).
std::optional<std::string> LookupEnv(const std::string& name);

}  // namespace common

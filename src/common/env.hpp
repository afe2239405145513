// common/env.hpp: the one reader of the process environment.
//
// Settings read once at start-up are gathered by app::LoadSettings() into one
// record; the few that are read anew at every use (the run mode at each origin
// check, the model name, the automatic mode, the mail settings, the
// availability proxy) call Getenv where they are used.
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

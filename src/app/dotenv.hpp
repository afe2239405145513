// app/dotenv.hpp: the reader of the environment files (.env.development,
// .env.production).
//
// Accepted lines, one variable each:
//   NAME=value              value up to an unquoted " #" comment, trimmed
//   export NAME=value       the export prefix is ignored
//   NAME='raw value'        single quotes: taken literally, may span lines
//   NAME="a\nb \"q\""       double quotes: \n \r \t \\ \" \$ escapes, may span lines
//   # comment, blank lines  ignored
// NAME is a letter or underscore followed by letters, digits, underscores or
// dots. No variable expansion. When a name repeats, the last value counts.
// Anything else makes the whole file malformed, and then nothing is set.
//
// Loading never replaces a variable already present in the process
// environment (values from the operating system win). Not thread-safe
// (setenv); call it during start-up only.
//
//   auto vars = app::ParseDotenv("A=1\nexport B='x y'\n");  // {{A,1},{B,x y}}
//   app::LoadDotenv(".env.development");                     // silent on failure
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace app {

using DotenvVars = std::vector<std::pair<std::string, std::string>>;

// The variables in file order (a repeated name keeps its first position and
// its last value). Error "line N: ..." for a malformed file.
common::Result<DotenvVars> ParseDotenv(std::string_view text);

// Reads and parses the file, then sets each variable that is not present in
// the environment yet. An unreadable or malformed file sets nothing; the
// error is returned for callers that care (start-up does not).
common::Status LoadDotenv(const std::string& path);

}  // namespace app

// common/deployment.hpp: values fixed for this deployment rather than read
// from the environment.
#pragma once

#include <string_view>

namespace common {

// The operator's home domain: it and every subdomain may always use any bot.
inline constexpr std::string_view kHomeDomain = "velto.chat";

// Where a request for the bare root is sent.
inline constexpr std::string_view kProductPageURL = "https://velto.chat/";

// Stored in chatSystemLang of every row this service inserts.
inline constexpr std::string_view kWriterTag = "vc";

}  // namespace common

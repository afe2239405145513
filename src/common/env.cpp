/*
 * Copies variables out of the process environment: Getenv turns unset into empty text, while
 * LookupEnv keeps unset and empty apart.
 */
#include "common/env.hpp"

#include <cstdlib>

namespace common {

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace common

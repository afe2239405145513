/*
 * Turns environment text into the start-up settings record: the macro table fills the plain
 * values, then the module readers fill their groups.
 */
#include "app/settings.hpp"

#include <cstdlib>

#include "app/startup.hpp"
#include "common/env.hpp"

namespace app {

std::size_t read::PositiveCountOr(const std::string& v, std::size_t fallback) {
  if (v.empty()) return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps the value, hence the test for a leading '-'. "12x"
  // stops at the x and gives the fallback.
  if (end == v.c_str() || *end != '\0' || n == 0 || v.front() == '-') return fallback;
  return static_cast<std::size_t>(n);
}

Settings LoadSettings() {
  Settings s;
#define VELTO_SETTING_READ(member, type, variable, reading) s.member = (reading)(common::Getenv(variable));
  VELTO_STARTUP_SETTINGS(VELTO_SETTING_READ)
#undef VELTO_SETTING_READ
  s.metricsAddress = MetricsAddress();
  s.shutdownGrace = ShutdownGrace();
  s.database = db::SettingsFromEnv();
  s.server = ServerOptionsFromEnv();
  s.embeddings = rag::EmbeddingsSettingsFromEnv();
  s.qdrant = rag::QdrantSettingsFromEnv();
  return s;
}

}  // namespace app

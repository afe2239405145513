#include "app/settings.hpp"

#include "app/startup.hpp"

namespace app {

Settings LoadSettings() {
  Settings s;
  s.port = ListenPort();
  s.database = db::SettingsFromEnv();
  s.server = ServerOptionsFromEnv();
  s.embeddings = rag::EmbeddingsSettingsFromEnv();
  s.qdrant = rag::QdrantSettingsFromEnv();
  return s;
}

}  // namespace app

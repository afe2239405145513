#include "handlers/settings.hpp"

#include <utility>

#include "common/configured.hpp"

namespace handlers {
namespace {
common::Configured<Settings> g_settings;
}  // namespace

void Configure(Settings settings) { g_settings.Set(std::move(settings)); }

std::shared_ptr<const Settings> CurrentSettings() { return g_settings.Get(); }

}  // namespace handlers

// support/scoped_settings.hpp: changes a module's settings in force for the
// life of the object, restoring the previous ones afterwards.
//
//   auto gemini = support::GeminiSettings([&](auto& s) { s.baseURL = fake.BaseURL(); });
//   gemini.Change([](auto& s) { s.apiKey.clear(); });   // later in the test
#pragma once

#include <functional>
#include <utility>

#include "email/email.hpp"
#include "geminiutil/gemini_client.hpp"
#include "handlers/settings.hpp"
#include "http/client.hpp"
#include "http/trust.hpp"
#include "tools/nightsbridge.hpp"

namespace support {

template <class S>
class ScopedSettings {
 public:
  using Set = void (*)(S);
  ScopedSettings(S current, Set set, const std::function<void(S&)>& change)
      : old_(current), now_(std::move(current)), set_(set) {
    Change(change);
  }
  ~ScopedSettings() { set_(old_); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

  void Change(const std::function<void(S&)>& change) {
    if (change) change(now_);
    set_(now_);
  }

 private:
  S old_;
  S now_;
  Set set_;
};

// The model settings; the shared client is rebuilt from them at its next use.
class GeminiSettings {
 public:
  explicit GeminiSettings(const std::function<void(geminiutil::Settings&)>& change = {})
      : s_(*geminiutil::CurrentSettings(), &geminiutil::Configure, change) {
    geminiutil::ResetGeminiClientForTest();
  }
  ~GeminiSettings() { geminiutil::ResetGeminiClientForTest(); }
  void Change(const std::function<void(geminiutil::Settings&)>& change) {
    s_.Change(change);
    geminiutil::ResetGeminiClientForTest();
  }

 private:
  ScopedSettings<geminiutil::Settings> s_;
};

inline ScopedSettings<handlers::Settings> ChatSettings(const std::function<void(handlers::Settings&)>& change) {
  return {*handlers::CurrentSettings(), &handlers::Configure, change};
}

inline ScopedSettings<email::SMTPConfig> MailSettings(const std::function<void(email::SMTPConfig&)>& change) {
  return {email::LoadSMTPConfig(), &email::Configure, change};
}

inline ScopedSettings<tools::NightsbridgeSettings> AvailabilitySettings(
    const std::function<void(tools::NightsbridgeSettings&)>& change) {
  return {*tools::CurrentNightsbridgeSettings(), &tools::ConfigureNightsbridge, change};
}

// The CA bundle of outgoing TLS ("" = the system's).
inline ScopedSettings<http::ClientSettings> CABundle(const std::string& path) {
  http::ClientSettings now{.caBundle = http::CABundle().value_or("")};
  return {now, &http::ConfigureClient, [&path](http::ClientSettings& s) { s.caBundle = path; }};
}

}  // namespace support

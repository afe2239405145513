// common/configured.hpp: a module's settings record, put in force once at
// start-up and read wherever the module needs it.
//
// Start-up hands each module its record (app::LoadSettings reads them all);
// before that, and in tests that never set one, the record's own defaults
// hold. Thread-safe: a reader gets the record in force when it asked, whole;
// tests may replace it between cases while old threads still read the last.
//
//   common::Configured<Settings> g_settings;
//   void Configure(Settings s) { g_settings.Set(std::move(s)); }
//   const Settings& s = *g_settings.Get();
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace common {

template <class T>
class Configured {
 public:
  void Set(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mu_);
    value_ = std::move(next);
  }
  std::shared_ptr<const T> Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_ = std::make_shared<const T>();  // guarded by mu_
};

}  // namespace common

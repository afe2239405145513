// Helpers shared by the fuzz targets (header only; not a target itself).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string_view>

// A broken property: names the line, then stops like a crash so libFuzzer
// keeps the input.
#define FUZZ_FAIL()                                                              \
  do {                                                                           \
    std::fprintf(stderr, "fuzz property failed at %s:%d\n", __FILE__, __LINE__); \
    __builtin_trap();                                                            \
  } while (0)

namespace fuzzsupport {

// Connection threads of the service run on a 256 KiB stack; decoding that
// recurses on outside input has to fit there, so the targets run it there.
inline constexpr std::size_t kServiceStackBytes = 256 * 1024;

inline void RunOnServiceStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kServiceStackBytes);
  pthread_t t;
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  if (pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn)) != 0) {
    fn();  // no thread to be had: run here rather than skip the input
  } else {
    pthread_join(t, nullptr);
  }
  pthread_attr_destroy(&attr);
}

// Well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
inline bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t r = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char cc = s[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      r = (r << 6) | (cc & 0x3f);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace fuzzsupport
